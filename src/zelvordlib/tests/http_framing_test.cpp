// The framing of local API requests as the server's front reads it: heads, lengths and chunks.
#include "http_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zelvor {
namespace {

TEST(HttpFraming, TheHeadEndsAtItsEmptyLine) {
    struct Row {
        const char *bytes;
        size_t end;
    } rows[] = {
        {"POST / HTTP/1.1\r\nA: b\r\n\r\nbody", 25},
        {"POST / HTTP/1.1\r\nA: b\n\nbody", 23},  // a bare LF ends it too: its framing is refused
        {"POST / HTTP/1.1\r\nA: b\r\n", std::string::npos},
    };
    for (const Row &row : rows) EXPECT_EQ(HeadEnd(row.bytes), row.end) << row.bytes;
}

// The whole text must be digits: a sign, a space after the number or a hex prefix refuses it, and
// so does an empty text. Nineteen nines still fit in 64 unsigned bits, whose greatest value is
// 18446744073709551615, but twenty do not, and that is a refusal, not a wrapped number.
TEST(HttpFraming, ALengthIsDigitsOnly) {
    struct Row {
        const char *text;
        bool read;
        uint64_t length;
    } rows[] = {
        {"0", true, 0},   {"4", true, 4},     {"9999999999999999999", true, 9999999999999999999u},
        {"", false, 0},   {"+4", false, 0},   {"-1", false, 0},
        {"4 ", false, 0}, {"0x10", false, 0}, {"99999999999999999999", false, 0},  // past 64 bits
    };
    for (const Row &row : rows) {
        // A start value that no row expects shows that an accepted text really sets the length,
        // above all the row whose length is 0.
        uint64_t length = 7;
        EXPECT_EQ(ReadBodyLength(row.text, length), row.read) << row.text;
        if (row.read) {
            EXPECT_EQ(length, row.length) << row.text;
        }
    }
}

// Puts the given lines between a valid start and the empty line that ends the head. Each line in a
// row must bring its own line end; a row without one would change where the head ends.
BodyHeaders Read(const std::string &headers) {
    return ReadBodyHeaders("POST /zelvor/x HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
}

// Two equal lengths agree and pass, while lengths that differ, or a length beside chunks, leave
// two ways to find the end of the body and are bad.
TEST(HttpFraming, HeadsThatAnyReaderCouldFrameOtherwiseAreBad) {
    struct Row {
        const char *name;
        std::string headers;
        bool bad;
        bool chunked;
        bool hasLength;
    } rows[] = {
        {"no body", "", false, false, false},
        {"a length", "Content-Length: 4\r\n", false, false, true},
        {"one length twice", "Content-Length: 4\r\ncontent-length: 4\r\n", false, false, true},
        {"chunks in any case", "Transfer-Encoding: ChUnKeD\r\n", false, true, false},
        {"a line without a colon", "Oops\r\nContent-Length: 4\r\n", false, false, true},
        {"lengths that differ", "Content-Length: 4\r\nContent-Length: 5\r\n", true, false, true},
        {"a length beside chunks", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", true,
         true, true},
        {"another coding", "Transfer-Encoding: gzip\r\n", true, false, false},
        {"chunks not alone", "Transfer-Encoding: gzip, chunked\r\n", true, true, false},
        {"chunks twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, true,
         false},
        {"white space in a name", "Content-Length : 4\r\n", true, false, false},
        {"a folded line", "Content-Length: 4\r\n X: y\r\n", true, false, true},
        {"a bare LF", "Content-Length: 4\nX: y\r\n", true, false, false},
        {"an encoded length", "Content-Length: %34\r\n", true, false, false},
    };
    for (const Row &row : rows) {
        const BodyHeaders body = Read(row.headers);
        EXPECT_EQ(body.bad, row.bad) << row.name;
        // Once a head is bad its other results do not count, so the last two columns of the bad
        // rows are never compared.
        if (row.bad) continue;
        EXPECT_EQ(body.chunked, row.chunked) << row.name;
        EXPECT_EQ(body.hasLength, row.hasLength) << row.name;
    }
    EXPECT_EQ(Read("Content-Length: 4\r\n").length, 4u);
    // The value of Expect is matched whatever its case, like the chunked coding above.
    EXPECT_TRUE(Read("Expect: 100-Continue\r\nContent-Length: 4\r\n").expectContinue);
}

using State = ChunkedBody::State;

// Chunks that follow the one framing end where it says, whatever the pieces they come in;
// anything else is refused at once, however it goes on.
TEST(HttpFraming, ChunksAreReadOneWay) {
    constexpr uint64_t limit = 1024;
    struct Row {
        const char *name;
        std::string bytes;
        State state;
    } rows[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", State::kEnd},
        {"no chunk", "0\r\n\r\n", State::kEnd},
        {"two chunks", "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", State::kEnd},
        {"upper and lower hex", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", State::kEnd},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", State::kEnd},
        {"extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", State::kEnd},
        {"a line end in the data", "2\r\n\r\n\r\n0\r\n\r\n", State::kEnd},
        {"not yet ended", "5\r\nhel", State::kMore},
        {"no last chunk yet", "5\r\nhello\r\n", State::kMore},
        {"no empty line yet", "5\r\nhello\r\n0\r\n", State::kMore},
        {"data then a bare LF", "5\r\nhello\n0\r\n\r\n", State::kBad},
        {"data then more data", "5\r\nhelloXY\r\n0\r\n\r\n", State::kBad},
        {"a size line ended by a bare LF", "5\nhello\r\n0\r\n\r\n", State::kBad},
        {"a trailer field", "5\r\nhello\r\n0\r\nContent-Length: 40\r\n\r\n", State::kBad},
        {"a trailer line ended by a bare LF", "5\r\nhello\r\n0\r\nX: y\n\r\n", State::kBad},
        {"the last line ended by a bare LF", "5\r\nhello\r\n0\r\n\n", State::kBad},
        {"a size past 64 bits", "fffffffffffffffff2\r\nhello\r\n0\r\n\r\n", State::kBad},
        {"a size above the limit", "401\r\n", State::kBad},
        {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", State::kBad},
        {"no size", "\r\nhello\r\n0\r\n\r\n", State::kBad},
        {"a space after the size", "5 \r\nhello\r\n0\r\n\r\n", State::kBad},
        {"a sign", "+5\r\nhello\r\n0\r\n\r\n", State::kBad},
        {"a bare LF in an extension", "5;a\nb\r\nhello\r\n0\r\n\r\n", State::kBad},
        {"a CR alone", "5\rhello\r\n0\r\n\r\n", State::kBad},
    };
    // The fixed seed gives the same pieces on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random(48);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The four bytes of "head" stand for a request head, and the offset 4 tells ChunksEnd
        // where the chunks begin.
        EXPECT_EQ(ChunksEnd("head" + row.bytes, 4, limit), row.state);
        // The same bytes in pieces of any size, one at a time and at random.
        for (int pass = 0; pass < 4; ++pass) {
            ChunkedBody body(limit);
            size_t taken = 0;
            // Feeding stops as soon as the state leaves kMore, so a bad row is judged without its
            // remaining bytes having to arrive.
            for (size_t at = 0; at < row.bytes.size() && body.state() == State::kMore;) {
                const size_t piece =
                    pass == 0 ? 1 : std::uniform_int_distribution<size_t>(1, 7)(random);
                // The last piece is cut to what is left, or Take would read past the end of the
                // row.
                const size_t n = std::min(piece, row.bytes.size() - at);
                taken += body.Take(row.bytes.data() + at, n);
                // This moves on by the bytes offered, not by those taken. A row that is not bad
                // has nothing after its chunks, so the two sums must be equal at the end.
                at += n;
            }
            EXPECT_EQ(body.state(), row.state) << pass;
            // How many bytes a refused body took is left open; only its state counts.
            if (row.state != State::kBad) {
                EXPECT_EQ(taken, row.bytes.size()) << pass;
            }
        }
    }
}

// What follows the end of the chunks is not theirs: the next request on the connection.
TEST(HttpFraming, ChunksTakeNothingPastTheirEnd) {
    // These are 15 bytes: 3 for the size line, 7 for the data with its line end, 3 for the last
    // chunk and 2 for the empty line. Take must return 15 although it is offered the next request
    // too.
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::string next = "POST /next HTTP/1.1\r\n";
    ChunkedBody body(1024);
    EXPECT_EQ(body.Take((chunks + next).data(), chunks.size() + next.size()), chunks.size());
    EXPECT_EQ(body.state(), State::kEnd);
    // A body that has ended takes nothing more and returns 0, so a caller can hand the rest to the
    // next request.
    EXPECT_EQ(body.Take(next.data(), next.size()), 0u);
    EXPECT_EQ(ChunksEnd("head" + chunks + next, 4, 1024), State::kEnd);
}

}  // namespace
}  // namespace zelvor
