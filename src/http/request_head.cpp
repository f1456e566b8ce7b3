/*
 * Delimits and parses an HTTP/1 request head, then steps over a chunked body, working only on
 * bytes the caller hands in. HeadScanner finds where the head ends, parseRequestHead checks it and
 * decides how the body is framed, and ChunkedBodySkipper walks a body framed as Chunked. Scanner
 * and skipper keep their place between calls, so each object serves one request. Their inputs
 * differ: the scanner wants the whole request from its first byte every time, the skipper only the
 * bytes it has not yet reported as used.
 */
#include "http/request_head.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/ascii.hpp"

namespace cg::http {

namespace {

// Bounds a line whose end has not arrived; without it a sender that never ends the line would make
// the caller buffer more and more.
constexpr std::size_t kMaxChunkLine = 4096;
// The longest header line taken: Beast keeps a field's name and value with
// 16-bit sizes and raises beyond them.
constexpr std::size_t kMaxFieldLine = 65535;
constexpr std::size_t kMaxTrailer = std::size_t{64} * 1024;

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
    // strchr also finds the terminating NUL of its string, so a zero byte must be ruled out first.
    return isAsciiAlnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view s) {
    // Without this an empty method or field name would pass, as the loop finds nothing wrong in
    // it.
    if (s.empty()) return false;
    for (const char c : s)
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// Field values may hold visible ASCII, blanks, tabs and bytes of other
// encodings; control characters (CR and NUL among them) never.
bool isValidFieldValue(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool isValidTarget(std::string_view s) {
    if (s.empty()) return false;
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative and would be refused as blanks
        // without the cast. They are allowed here.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// 1*DIGIT without overflow; false otherwise.
bool parseDecimal(std::string_view s, std::uint64_t& out) {
    // The largest 19-digit number, just under 10^19, fits in 64 bits (about 1.8 * 10^19), so the
    // sum below cannot overflow. Leading zeros count towards the 19. On failure `out` keeps its
    // old value.
    if (s.empty() || s.size() > 19) return false;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// Takes the next line off `rest` and returns it without its CRLF. If no CRLF is left, the whole
// remainder is the line and `rest` becomes empty.
std::string_view nextLine(std::string_view& rest) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    return line;
}

}  // namespace

// For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15 and the next line starts at 16. The
// second newline is at 17 with its CR at 16, so that line is empty and the head size is 18.
HeadScanner::State HeadScanner::feed(std::string_view received) {
    const char* data = received.data();
    const std::size_t size = received.size();
    while (scanned_ < size) {
        const void* found = std::memchr(data + scanned_, '\n', size - scanned_);
        if (!found) {
            // lineStart_ stays at the start of the unfinished line: when its newline comes in a
            // later call, the CR and empty-line tests look back at bytes from this one.
            scanned_ = size;
            return State::Incomplete;
        }
        const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        // Every line ends in CRLF; a bare LF is refused rather than guessed at.
        if (nl == 0 || data[nl - 1] != '\r' || nl - 1 < lineStart_) return State::Malformed;
        const bool empty = nl - 1 == lineStart_;
        scanned_ = lineStart_ = nl + 1;
        if (empty && !inLeadingBlankLines_) {
            end_ = nl + 1;
            return State::Complete;
        }
        // The first line with content clears the flag for good, so blank lines before the request
        // line are skipped and the next one after it ends the head. The skipped ones still count
        // in end_.
        inLeadingBlankLines_ = inLeadingBlankLines_ && empty;
    }
    return State::Incomplete;
}

Result<RequestHead, HeadRefusal> parseRequestHead(std::string_view head, std::uint64_t maxBody) {
    const HeadRefusal bad{400};
    std::string_view rest = head;
    while (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);

    // request-line = method SP request-target SP HTTP-version
    const std::string_view line = nextLine(rest);
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return bad;
    // A surplus space ends up in the version: "GET /a b HTTP/1.1" yields the version "b HTTP/1.1",
    // which fails the length check. Two spaces in a row yield an empty target.
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return bad;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method) || !isValidTarget(target)) return bad;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9')
        return bad;
    // Reached only by a well-formed version, so "HTTP/2.0" gets 505 while "HTTP/1.10" has already
    // got 400.
    if (version[5] != '1') return HeadRefusal{505};
    // A later 1.x is answered as the highest minor version we speak.
    const unsigned versionNumber = version[7] == '0' ? 10 : 11;

    RequestHead out;
    auto& request = out.request;
    request.method_string(method);
    request.target(target);
    request.version(versionNumber);

    // These gather what the fields say; the verdict on framing falls after the loop, so the order
    // of the fields does not matter.
    int hosts = 0;
    bool hasLength = false;
    bool lengthConflict = false;
    std::uint64_t length = 0;
    bool hasCoding = false;
    int codings = 0;
    bool onlyChunked = true;
    bool close = false;
    bool keepAlive = false;

    while (!rest.empty()) {
        const std::string_view field = nextLine(rest);
        if (field.empty()) break;
        if (field.size() > kMaxFieldLine) return HeadRefusal{431};
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) return bad;
        // No blank may stand before the colon, and a line may not continue the
        // previous one (obsolete folding): both fail the token check.
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = trimBlanks(field.substr(colon + 1));
        if (!isToken(name) || !isValidFieldValue(value)) return bad;
        // insert, unlike set, keeps earlier fields of the same name, so repeated headers all reach
        // the handlers.
        request.insert(name, value);

        if (equalsIgnoringAsciiCase(name, "host")) {
            ++hosts;
        } else if (equalsIgnoringAsciiCase(name, "content-length")) {
            // A list of identical values counts as one (RFC 9110, 8.6).
            bool any = false;
            forEachListElement(value, [&](std::string_view element) {
                std::uint64_t n = 0;
                any = true;
                // hasLength and length outlive the field, so repeated Content-Length lines are
                // compared just like one list: "5, 5" gives 5, "5, 6" is a conflict.
                if (!parseDecimal(element, n) || (hasLength && n != length)) lengthConflict = true;
                hasLength = true;
                length = n;
            });
            // A Content-Length without any element is an error, not a request without a body.
            if (!any) lengthConflict = true;
        } else if (equalsIgnoringAsciiCase(name, "transfer-encoding")) {
            hasCoding = true;
            forEachListElement(value, [&](std::string_view element) {
                ++codings;
                if (!equalsIgnoringAsciiCase(element, "chunked")) onlyChunked = false;
            });
        } else if (equalsIgnoringAsciiCase(name, "connection")) {
            // Read as text: a value that is not a clean token list is no error here.
            forEachListElement(value, [&](std::string_view element) {
                if (equalsIgnoringAsciiCase(element, "close")) close = true;
                if (equalsIgnoringAsciiCase(element, "keep-alive")) keepAlive = true;
            });
        }
    }

    if (lengthConflict) return bad;
    // HTTP/1.0 may leave Host out; 1.1 must send exactly one.
    if (hosts > 1 || (versionNumber >= 11 && hosts == 0)) return bad;
    if (hasCoding) {
        // Both framings at once is how requests are smuggled past proxies.
        if (versionNumber < 11 || hasLength || codings == 0) return bad;
        // "gzip, chunked" counts two codings and is refused with 501, as only plain chunked can be
        // skipped.
        if (codings != 1 || !onlyChunked) return HeadRefusal{501};
        out.framing = BodyFraming::Chunked;
    } else if (hasLength && length > 0) {
        // Content-Length: 0 never gets here and keeps the framing None.
        if (length > maxBody) return HeadRefusal{413};
        out.framing = BodyFraming::Length;
        out.contentLength = length;
    }
    // HTTP/1.1 stays open unless told to close, 1.0 closes unless asked to stay open; "close" wins
    // over "keep-alive" in both.
    out.keepAlive = versionNumber >= 11 ? !close : keepAlive && !close;
    return out;
}

// Runs from phase to phase until it needs more input or reaches a verdict. The caller drops `used`
// bytes and passes the rest again with new bytes behind them. "5\r\nhello\r\n0\r\n\r\n" passes
// through SizeLine, Data, DataEnd, SizeLine and Trailer to Done, with 15 bytes used.
ChunkedBodySkipper::Step ChunkedBodySkipper::feed(std::string_view data) {
    std::size_t pos = 0;
    for (;;) {
        switch (phase_) {
            case Phase::SizeLine:
            case Phase::Trailer: {
                const auto nl = data.find('\n', pos);
                if (nl == std::string_view::npos) {
                    const std::size_t pending = data.size() - pos;
                    if (pending > kMaxChunkLine || trailerBytes_ + pending > kMaxTrailer)
                        return {pos, State::Malformed};
                    return {pos, State::NeedMore};
                }
                // The first test keeps data[nl - 1] from reading before this line, or before the
                // buffer when pos is 0.
                if (nl == pos || data[nl - 1] != '\r') return {pos, State::Malformed};
                const std::string_view line = data.substr(pos, nl - 1 - pos);
                pos = nl + 1;
                if (phase_ == Phase::Trailer) {
                    if (line.empty()) {
                        phase_ = Phase::Done;
                        return {pos, State::Done};
                    }
                    // The 2 is the line's CRLF, so that many short lines reach the limit too.
                    trailerBytes_ += line.size() + 2;
                    if (trailerBytes_ > kMaxTrailer || !isValidFieldValue(line)) return {pos, State::Malformed};
                    break;
                }
                // chunk-size [ chunk-ext ]
                std::size_t i = 0;
                std::uint64_t size = 0;
                for (; i < line.size(); ++i) {
                    const int digit = hexDigitValue(line[i]);
                    if (digit < 0) break;
                    size = size << 4 | static_cast<std::uint64_t>(digit);
                    // Checked after every digit, so size never exceeds maxBody_ before the next
                    // shift; this keeps the shift from overflowing as long as the limit is below
                    // 2^60. With a limit of 100, "ffff" stops at its second digit, at 255.
                    if (size > maxBody_) return {pos, State::TooLarge};
                }
                if (i == 0) return {pos, State::Malformed};
                const std::string_view extension = trimBlanks(line.substr(i));
                if (!extension.empty() && (extension.front() != ';' || !isValidFieldValue(extension)))
                    return {pos, State::Malformed};
                if (size == 0) {
                    phase_ = Phase::Trailer;
                    break;
                }
                total_ += size;
                if (total_ > maxBody_) return {pos, State::TooLarge};
                remaining_ = size;
                phase_ = Phase::Data;
                break;
            }
            case Phase::Data: {
                // The minimum is taken in 64 bits and is at most the bytes at hand, so narrowing
                // it loses nothing.
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - pos));
                pos += take;
                remaining_ -= take;
                if (remaining_ > 0) return {pos, State::NeedMore};
                phase_ = Phase::DataEnd;
                break;
            }
            case Phase::DataEnd:
                // A lone CR is left unused and comes back with the next call.
                if (data.size() - pos < 2) return {pos, State::NeedMore};
                if (data.substr(pos, 2) != "\r\n") return {pos, State::Malformed};
                pos += 2;
                phase_ = Phase::SizeLine;
                break;
            case Phase::Done:
                // Further calls use nothing, so bytes of a following request stay with the caller.
                return {pos, State::Done};
        }
    }
}

}  // namespace cg::http
