// Arbitrary bytes through the framing reader of the local API: a head, and the chunks of a body
// after it. Whatever comes, the chunks read in pieces (cut where the first byte says) end as
// they do read at once, take no byte past their end, and a head's framing is told or refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_framing.h"

namespace {

void Check(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 16 + 1;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    using zelvor::ChunkedBody;

    const size_t headEnd = zelvor::HeadEnd(bytes);
    if (headEnd != std::string::npos) {
        const zelvor::BodyHeaders body = zelvor::ReadBodyHeaders(bytes.substr(0, headEnd));
        // A length beside chunks is never read one way.
        if (!body.bad) Check(!(body.chunked && body.hasLength));
    }

    constexpr uint64_t limit = 1 << 20;
    ChunkedBody whole(limit);
    const size_t takenWhole = whole.Take(bytes.data(), bytes.size());
    Check(takenWhole <= bytes.size());
    Check(whole.state() != ChunkedBody::State::kMore || takenWhole == bytes.size());
    Check(zelvor::ChunksEnd(bytes, 0, limit) == whole.state());

    ChunkedBody pieces(limit);
    size_t taken = 0;
    for (size_t at = 0; at < bytes.size() && pieces.state() == ChunkedBody::State::kMore;
         at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        taken += pieces.Take(bytes.data() + at, n);
    }
    Check(pieces.state() == whole.state());
    if (whole.state() != ChunkedBody::State::kBad) Check(taken == takenWhole);
    return 0;
}
