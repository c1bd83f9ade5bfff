// How a request to the local API is framed: where its head ends, what the head says about the
// body after it, and where a chunked body ends. Three readers frame a request: the server's
// front, the route and the HTTP library. Each reading here is the strictest of the three, so
// that whatever it accepts every reader reads alike, and the server refuses (400, and the
// connection ends) whatever it does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvor {

// Where the head ends (after its empty line), or npos while it is not complete.
size_t HeadEnd(const std::string &bytes);

// A Content-Length value: digits only, at most 19 of them. False for anything else (a sign, a
// space inside, a number past 64 bits), which no request of ours sends.
bool ReadBodyLength(const std::string &text, uint64_t &length);

// What a head says about the body after it. The HTTP library skips lines that do not end in
// CRLF, keeps the spaces before a colon in the name, URL-decodes values, takes the first of a
// repeated header and reads chunks only when the coding is "chunked" alone. So a head that any
// reader could read otherwise is `bad`: a bare LF, a folded line, white space in a header name,
// a '%' in either framing header, a length that is not digits, lengths that differ, a length
// beside chunks, and any coding but "chunked" alone (RFC 9112 sections 5.1, 5.2, 6.1 and 6.3;
// coding names are case-insensitive).
struct BodyHeaders {
    bool bad = false;
    bool hasLength = false;
    uint64_t length = 0;
    bool chunked = false;
    bool expectContinue = false;
};
BodyHeaders ReadBodyHeaders(const std::string &head);

// A chunked body read as its bytes come, in any pieces. The library takes a chunk size as far
// as its hex digits go, ends a line at a bare LF, takes a line after a chunk's data that is not
// empty for the end of the chunks, and refuses every trailer field without ending the
// connection; so what is read here is only what it reads the one way: a size of hex digits (at
// most `maxBytes`), perhaps extensions after a ';', CRLF, the data, CRLF, and after the last
// chunk (size 0) CRLF alone. Anything else is kBad, at the first byte that differs.
class ChunkedBody {
  public:
    enum class State { kMore, kEnd, kBad };

    explicit ChunkedBody(uint64_t maxBytes) : maxBytes_(maxBytes) {}

    // Reads on: how many of the `size` bytes it took (fewer than `size` only once it ended or
    // turned bad; what follows its end is not its own).
    size_t Take(const char *bytes, size_t size);
    State state() const { return state_; }

  private:
    enum class Step {
        kSize,       // hex digits of a chunk size
        kExtension,  // after ';' up to the end of the size line
        kSizeLf,     // the size line's CR was read
        kData,       // `left_` bytes of data
        kDataCr,     // the CR after the data
        kDataLf,
        kLastCr,  // the CR of the empty line after the last chunk
        kLastLf,
    };

    const uint64_t maxBytes_;
    State state_ = State::kMore;
    Step step_ = Step::kSize;
    uint64_t size_ = 0;
    size_t digits_ = 0;
    uint64_t left_ = 0;
};

// How the chunks that begin at `from` within `bytes` stand once all of them are read.
ChunkedBody::State ChunksEnd(const std::string &bytes, size_t from, uint64_t maxBytes);

}  // namespace zelvor
