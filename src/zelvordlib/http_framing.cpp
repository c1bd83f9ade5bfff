/*
 * Decides from raw request bytes where the head stops and how the body after it is delimited.
 * HeadEnd comes first, because ReadBodyHeaders expects a head that is already complete. What
 * ReadBodyHeaders finds then tells a caller whether to count bytes by length or to feed a
 * ChunkedBody. ChunkedBody keeps its position between calls, while ChunksEnd runs a fresh one over
 * bytes already gathered.
 */
#include "http_framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelvor {

namespace {

// Strips spaces and tabs only, so a stray CR stays in the value and fails the later checks. Text
// that is all blanks gives "".
std::string Trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Only `a` is lowered, so `b` has to be passed in lower case. The cast matters because tolower is
// undefined for negative char values.
bool SameName(const std::string &a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// Returns -1 for anything that is no hex digit, which ends the size in ChunkedBody::Take.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk size of more digits than this is no size of ours (16 hex digits make 64 bits).
constexpr size_t kMaxSizeDigits = 16;

}  // namespace

// The CR before the first LF is not needed for a match, so both "\r\n\r\n" and bare "\n\n" end a
// head; ReadBodyHeaders turns the bare LF down later. In "GET\r\n\r\n" the match starts at 4 and
// the result is 7, the first body byte. npos is the largest size_t, so min picks whichever end was
// found.
size_t HeadEnd(const std::string &bytes) {
    const size_t crlf = bytes.find("\n\r\n");
    const size_t lf = bytes.find("\n\n");
    const size_t a = crlf == std::string::npos ? std::string::npos : crlf + 3;
    const size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
    return std::min(a, b);
}

// Nineteen digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot throw
// here. On false `length` keeps its old value.
bool ReadBodyLength(const std::string &text, uint64_t &length) {
    // Digits only: a sign, a space inside or a number past 64 bits is no length at all.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    length = std::stoull(text);
    return true;
}

BodyHeaders ReadBodyHeaders(const std::string &head) {
    BodyHeaders found;
    for (size_t i = 0; i < head.size(); ++i)
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            found.bad = true;
            return found;
        }
    bool hasCoding = false;
    size_t codings = 0;
    size_t pos = head.find("\r\n");  // past the request line
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const size_t end = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, (end == std::string::npos ? head.size() : end) - pos - 2);
        // The next round starts at the CRLF that closed this line; npos here ends the loop after
        // the last line.
        pos = end;
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            found.bad = true;  // a folded line
            return found;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;  // every reader skips it
        const std::string name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) {
            found.bad = true;
            return found;
        }
        const std::string value = Trim(line.substr(colon + 1));
        const bool length = SameName(name, "content-length");
        const bool coding = SameName(name, "transfer-encoding");
        if ((length || coding) && value.find('%') != std::string::npos) {
            found.bad = true;
            return found;
        }
        if (length) {
            uint64_t n = 0;
            // A repeated length passes as long as it gives the same number.
            if (!ReadBodyLength(value, n) || (found.hasLength && n != found.length)) {
                found.bad = true;
                return found;
            }
            found.hasLength = true;
            found.length = n;
        } else if (coding) {
            hasCoding = true;
            size_t from = 0;
            for (;;) {
                const size_t comma = value.find(',', from);
                // Each comma-separated piece counts as a coding, even an empty one: "chunked,"
                // gives two, the last not chunked, and is refused below. `codings` also runs on
                // across repeated headers.
                const std::string name =
                    Trim(value.substr(from, comma == std::string::npos ? comma : comma - from));
                ++codings;
                found.chunked = SameName(name, "chunked");
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (SameName(name, "expect")) {
            found.expectContinue = found.expectContinue || SameName(value, "100-continue");
        }
    }
    // Judged after all lines, since a length may stand before or after the coding.
    found.bad = hasCoding && (!found.chunked || codings != 1 || found.hasLength);
    return found;
}

// Handles one byte per round except in kData, which takes a run. For "3\r\nabc\r\n0\r\n\r\n" it
// takes 13 bytes and ends in kEnd. A byte that turns the state bad is counted as taken.
size_t ChunkedBody::Take(const char *bytes, size_t size) {
    size_t i = 0;
    while (i < size && state_ == State::kMore) {
        const char c = bytes[i];
        switch (step_) {
            case Step::kSize: {
                const int digit = HexDigit(c);
                if (digit >= 0) {
                    // "1a" gives 1, then 1 * 16 + 10 = 26. Checking after each digit stops the
                    // number before it can wrap; leading zeros count as digits too.
                    size_ = size_ * 16 + static_cast<uint64_t>(digit);
                    if (++digits_ > kMaxSizeDigits || size_ > maxBytes_) state_ = State::kBad;
                } else if (digits_ > 0 && (c == ';' || c == '\r')) {
                    step_ = c == ';' ? Step::kExtension : Step::kSizeLf;
                } else {
                    state_ = State::kBad;
                }
                ++i;
                break;
            }
            case Step::kExtension:
                // Its text is nobody's concern, but a line end inside it would be read two ways.
                if (c == '\r')
                    step_ = Step::kSizeLf;
                else if (c == '\n')
                    state_ = State::kBad;
                ++i;
                break;
            case Step::kSizeLf:
                if (c != '\n') {
                    state_ = State::kBad;
                } else if (size_ == 0) {
                    step_ = Step::kLastCr;
                } else {
                    left_ = size_;
                    step_ = Step::kData;
                }
                ++i;
                break;
            case Step::kData: {
                // `left_` is above 0 here, as size 0 goes to kLastCr, so each round moves on. A
                // 5-byte chunk with 3 bytes at hand leaves `left_` at 2 for the next call.
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size - i));
                left_ -= n;
                i += n;
                if (left_ == 0) step_ = Step::kDataCr;
                break;
            }
            case Step::kDataCr:
            case Step::kLastCr:
                if (c != '\r') state_ = State::kBad;
                step_ = step_ == Step::kDataCr ? Step::kDataLf : Step::kLastLf;
                ++i;
                break;
            case Step::kDataLf:
                if (c != '\n') state_ = State::kBad;
                step_ = Step::kSize;
                // Without this reset the next chunk's digits would be added onto the old size.
                size_ = 0;
                digits_ = 0;
                ++i;
                break;
            case Step::kLastLf:
                state_ = c == '\n' ? State::kEnd : State::kBad;
                ++i;
                break;
        }
    }
    return i;
}

ChunkedBody::State ChunksEnd(const std::string &bytes, size_t from, uint64_t maxBytes) {
    ChunkedBody body(maxBytes);
    // The test keeps the subtraction from wrapping when `from` lies past the end; with nothing to
    // read the state stays kMore.
    if (from < bytes.size()) body.Take(bytes.data() + from, bytes.size() - from);
    return body.state();
}

}  // namespace zelvor
