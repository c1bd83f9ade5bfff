/*
 * Checks the 16-bit length-prefixed frames and the gatherer that rebuilds them from a byte stream
 * cut at arbitrary points. Expected bytes are assembled by hand in frame_bytes, independently of
 * the library's own constructors. Chunks go through Gatherer::feed into a context that keeps an
 * unfinished frame between calls, and each completed frame reaches Collector through the context's
 * arg pointer. The tests then compare the collected frames with those sent, and the context's
 * gathered count with zero where nothing should be left over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vyn_payload16.h"

namespace {

// The size field is big-endian and counts its own 4-byte header: "hello" with type 4 and sub 0
// becomes 00 09 04 00 and five letters. Data may be at most 65531 bytes, or the size no longer
// fits the two bytes.
std::string frame_bytes(uint8_t type, uint8_t sub, const std::string &data) {
    const size_t size = data.size() + 4;
    std::string f;
    f += static_cast<char>(size >> 8);
    f += static_cast<char>(size & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(sub);
    return f + data;
}

// Copies each frame by the length in its header, so zero bytes inside the data are kept.
struct Collector {
    std::vector<std::string> frames;
    static void cb(vyn_payload16 *p, void *arg) {
        static_cast<Collector *>(arg)->frames.emplace_back(reinterpret_cast<const char *>(p),
                                                           vyn_payload16_size(p));
    }
};

// The context points at this object's own got member and is freed by it, so a Gatherer must stay
// where it was built and not be copied.
struct Gatherer {
    explicit Gatherer(uint32_t capacity) : ctx(vyn_payload16_ctx_init(capacity)) {
        ctx->arg = &got;
    }
    ~Gatherer() { vyn_payload16_ctx_free(ctx); }
    int feed(const std::string &chunk) {
        return vyn_payload16_handle(chunk.data(), chunk.size(), ctx, Collector::cb);
    }
    vyn_payload16_ctx *ctx;
    Collector got;
};

}  // namespace

TEST(Payload16, BuildAndReadFrames) {
    vyn_payload16 *p = vyn_payload16_create(4, "hello", 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 9), frame_bytes(4, 0, "hello"));
    EXPECT_EQ(vyn_payload16_size(p), 9);
    EXPECT_EQ(vyn_payload16_data_len(p), 5);

    vyn_payload16 *copy = vyn_payload16_dup(p);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, p, 9), 0);
    // 300 data bytes plus the header make 304, or 0x0130. The copy is still a 9-byte frame in
    // memory, so only its size field is read from here on.
    vyn_payload16_set_data_len(copy, 300);
    EXPECT_EQ(copy->size[0], 0x01);
    EXPECT_EQ(copy->size[1], 0x30);  // 304, big-endian
    vyn_payload16_free(copy);
    vyn_payload16_free(p);

    // 65531 + 4 = 65535, the largest value the size field can hold.
    vyn_payload16 *largest = vyn_payload16_init(8, 65531);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(vyn_payload16_size(largest), 65535);
    EXPECT_EQ(largest->type, 8);
    EXPECT_EQ(largest->data[65530], 0);
    vyn_payload16_free(largest);
    EXPECT_EQ(vyn_payload16_init(8, 65532), nullptr);  // the size field cannot hold it
}

TEST(Payload16, GathererSplitsAndJoinsFrames) {
    const std::string a = frame_bytes(6, 1, std::string(100, 'a'));
    const std::string b = frame_bytes(8, 2, std::string(50, 'b'));
    Gatherer g(2048);

    // One and a half frames, then the rest of the second.
    ASSERT_EQ(g.feed(a + b.substr(0, 20)), 0);
    // The 20 bytes of b are its header and 16 of its 50 data bytes, so it must be held back until
    // the other 34 arrive.
    ASSERT_EQ(g.got.frames.size(), 1u);
    EXPECT_EQ(g.got.frames[0], a);
    ASSERT_EQ(g.feed(b.substr(20)), 0);
    ASSERT_EQ(g.got.frames.size(), 2u);
    EXPECT_EQ(g.got.frames[1], b);

    // A boundary inside the size field.
    ASSERT_EQ(g.feed(a.substr(0, 1)), 0);
    ASSERT_EQ(g.feed(a.substr(1, 1)), 0);
    ASSERT_EQ(g.feed(a.substr(2)), 0);
    ASSERT_EQ(g.got.frames.size(), 3u);
    EXPECT_EQ(g.got.frames[2], a);

    // A header-only frame.
    ASSERT_EQ(g.feed(frame_bytes(9, 3, "")), 0);
    EXPECT_EQ(g.got.frames.back(), frame_bytes(9, 3, ""));
}

TEST(Payload16, GathererRebuildsAnyCutOfAStream) {
    // A fixed seed makes the frames and cuts the same on each run.
    std::mt19937 rng(1234);
    std::vector<std::string> sent;
    std::string stream;
    for (int i = 0; i < 300; i++) {
        // Lengths 0 to 599 give frames of at most 603 bytes, under the capacity of 1024. Chunks of
        // 1 to 700 bytes can therefore end inside a header or carry several frames at once.
        std::string data(rng() % 600, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        sent.push_back(frame_bytes(static_cast<uint8_t>(rng()), static_cast<uint8_t>(i), data));
        stream += sent.back();
    }
    Gatherer g(1024);
    for (size_t at = 0; at < stream.size();) {
        size_t n = 1 + rng() % 700;
        if (at + n > stream.size()) n = stream.size() - at;
        ASSERT_EQ(g.feed(stream.substr(at, n)), 0);
        at += n;
    }
    EXPECT_EQ(g.got.frames, sent);
    EXPECT_EQ(g.ctx->gathered, 0);
}

TEST(Payload16, GathererRefusesBadSizesAndResumesWithTheNextFrame) {
    // Each case: a valid frame, chunks ending in a bad size field (only the last one fails),
    // then another valid frame, which must arrive whole.
    const std::string before = frame_bytes(6, 1, std::string(100, 'a'));
    const std::string after = frame_bytes(8, 2, std::string(20, 'b'));
    // Explicit string lengths keep the zero bytes, at which a plain literal would end. Sizes below
    // 4 cannot cover the header; a lone first byte decides nothing, so it must be accepted.
    struct {
        std::vector<std::string> chunks;
        int rc;
    } cases[] = {
        {{std::string("\x00\x00\x04\x00\x01", 5)}, VYN_PAYLOAD16_BAD_SIZE},
        {{std::string("\x00\x03\x04", 3)}, VYN_PAYLOAD16_BAD_SIZE},
        {{std::string("\x00", 1), std::string("\x02", 1)}, VYN_PAYLOAD16_BAD_SIZE},
        {{std::string("\x01\x00", 2)}, VYN_PAYLOAD16_TOO_LARGE},  // 256 > capacity
        {{std::string("\x01", 1), std::string("\x00\x04", 2)}, VYN_PAYLOAD16_TOO_LARGE},
        {{frame_bytes(4, 0, std::string(252, 'x'))}, VYN_PAYLOAD16_TOO_LARGE},  // whole, too large
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.chunks));
        // Capacity 128 admits the valid frames of 104 and 24 bytes but not one of 256.
        Gatherer g(128);
        ASSERT_EQ(g.feed(before), 0);
        for (size_t i = 0; i + 1 < c.chunks.size(); ++i) ASSERT_EQ(g.feed(c.chunks[i]), 0);
        EXPECT_EQ(g.feed(c.chunks.back()), c.rc);
        EXPECT_EQ(g.got.frames, std::vector<std::string>{before});
        // A refusal drops what was gathered along with the rest of the failing chunk; leftover
        // bytes would be taken as the start of the next frame.
        EXPECT_EQ(g.ctx->gathered, 0);
        ASSERT_EQ(g.feed(after), 0);
        EXPECT_EQ(g.got.frames, (std::vector<std::string>{before, after}));
    }
}
