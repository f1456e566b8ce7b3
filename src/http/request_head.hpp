#pragma once

// The head of an HTTP/1.1 request (request line and header fields), parsed
// without I/O:
//
//   HeadScanner scan;                       // one per request
//   switch (scan.feed(bytes)) { ... }       // bytes: everything received so far
//   auto head = parseRequestHead(bytes.substr(0, scan.headSize()));
//
// Strict where framing and smuggling are at stake (line endings, field syntax,
// Host, Content-Length, Transfer-Encoding), lenient where the service must
// accept what browsers and proxies send: header values are kept as the text
// they are, so a `Connection` or `Upgrade` value that is not a clean token
// list reaches the handlers unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "http/context.hpp"

namespace cg::http {

// Finds the end of a request head in bytes that arrive in pieces, scanning
// each byte once.
class HeadScanner {
public:
    enum class State { Incomplete, Complete, Malformed };

    // `received` is every byte of the request received so far (it only grows
    // between calls).
    State feed(std::string_view received);
    // Bytes of the head, blank line included; valid once Complete.
    std::size_t headSize() const { return end_; }

private:
    std::size_t scanned_ = 0;
    std::size_t end_ = 0;
    std::size_t lineStart_ = 0;
    bool inLeadingBlankLines_ = true;
};

// How the body that follows the head is framed.
enum class BodyFraming { None, Length, Chunked };

struct RequestHead {
    BeastRequest request;  // method, target, version and fields; no body
    bool keepAlive = true;
    BodyFraming framing = BodyFraming::None;
    std::uint64_t contentLength = 0;
};

// A head that cannot be served: the status to answer before closing
// (400, 413, 431 for a header line of 64 KiB or more, 501 or 505).
struct HeadRefusal {
    int status;
};

// Parses a complete head (as delimited by HeadScanner, leading blank lines
// allowed). Bodies larger than `maxBody` are refused with 413.
Result<RequestHead, HeadRefusal> parseRequestHead(std::string_view head, std::uint64_t maxBody);

// Skips a chunked body without keeping it: only its size is counted.
class ChunkedBodySkipper {
public:
    enum class State { NeedMore, Done, Malformed, TooLarge };
    struct Step {
        std::size_t used;  // bytes of the input consumed
        State state;
    };

    explicit ChunkedBodySkipper(std::uint64_t maxBody) : maxBody_(maxBody) {}
    // Consumes what it can of `data`. A line (chunk size, trailer field) is
    // only consumed once it is whole, so NeedMore may leave bytes unused.
    Step feed(std::string_view data);

private:
    enum class Phase { SizeLine, Data, DataEnd, Trailer, Done };
    Phase phase_ = Phase::SizeLine;
    std::uint64_t remaining_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t maxBody_;
    std::size_t trailerBytes_ = 0;
};

}  // namespace cg::http
