#include "http/request_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "http/url.hpp"
#include "log/logger.hpp"

namespace cg::http {

namespace {

using asio::as_tuple;
using asio::use_awaitable;

constexpr std::size_t kReadChunk = 4096;
// A head's first read: enough for most, small for a client that stalls.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kBodyRead = 16384;

std::string_view bufferedText(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The capacity the buffer will have after prepare(want).
std::size_t capacityAfterPrepare(const beast::flat_buffer& buffer, std::size_t want) {
    const std::size_t len = buffer.size();
    if (want <= buffer.capacity() - len) return buffer.capacity();
    return std::min(buffer.max_size(), std::max(2 * len, len + want));
}

// The decoded path of an origin-form or absolute-form request target.
std::optional<std::string> decodedPath(std::string_view target) {
    if (target.empty()) return std::nullopt;
    if (target.front() != '/') {
        // absolute-form: scheme://authority/path
        const auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return target == "*" ? std::optional<std::string>("*") : std::nullopt;
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const auto q = target.find('?');
    return unescapePath(target.substr(0, q));
}

// Parses a whole head; whatever a library raises on the way is a refusal
// too, never a connection left without an answer.
Result<RequestHead, HeadRefusal> parseHead(std::string_view head) {
    std::string failure;
    try {
        return parseRequestHead(head, kBodyLimit);
    } catch (const std::length_error& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        log::error("Failed parsing a request head: ", e.what());
        return HeadRefusal{400};
    }
    // Something in the head was longer than a library takes.
    log::error("Failed parsing a request head: ", failure);
    return HeadRefusal{431};
}

}  // namespace

RequestReader::RequestReader(net::Stream& stream, HeadBudget& budget, std::chrono::seconds timeout,
                             IdleConnections* idle)
    : stream_(stream), share_(budget), timeout_(timeout), idle_(idle), timer_(stream.get_executor()) {
    buffer_.max_size(kHeadLimit + kReadChunk);
}

asio::awaitable<std::optional<RequestReader::Request>> RequestReader::next() {
    if (armed_) timer_.cancel();  // the last request's deadline is over
    armed_ = false;
    // Whether the first read may have to wait for the client.
    bool mayWait = true;
    const bool tlsHoldsInput = stream_.tls() && stream_.tls()->holdsInput();
    if (buffer_.size() == 0 && !tlsHoldsInput) {
        buffer_.shrink_to_fit();  // an idle connection holds no buffer
        const bool arrived = co_await waitForRequest();
        if (!arrived) co_return std::nullopt;
        // Right after the socket became readable a plain read cannot wait, so
        // a request that arrives in one piece never sets the timer. A TLS
        // record may still be on its way.
        mayWait = stream_.isTls();
    } else if (buffer_.capacity() > 2 * kReadChunk) {
        // The next request has begun already. Keep its bytes, not the buffer
        // that an earlier, larger request grew.
        buffer_.shrink_to_fit();
    }
    deadlineAt_ = std::chrono::steady_clock::now() + timeout_;

    const auto headSize = co_await readHead(mayWait);
    if (!headSize) {
        // The connection is done: its buffer goes before its share does, so
        // that the last share given back (which returns a burst's memory to
        // the system) finds this buffer's memory free already.
        buffer_ = beast::flat_buffer();
        share_.clear();
        co_return std::nullopt;
    }
    share_.clear();
    auto parsed = parseHead(bufferedText(buffer_).substr(0, *headSize));
    buffer_.consume(*headSize);
    if (!parsed) {
        co_await refuse(parsed.failure().status);
        co_return std::nullopt;
    }
    RequestHead& head = parsed.value();
    auto path = decodedPath(head.request.target());
    if (!path) {
        co_await refuse(400);
        co_return std::nullopt;
    }
    const bool skipped = co_await skipBody(head);
    if (!skipped) co_return std::nullopt;
    co_return Request{std::move(head), std::move(*path)};
}

asio::awaitable<bool> RequestReader::waitForRequest() {
    std::shared_ptr<IdleConnections::Entry> entry;
    if (idle_) {
        entry = idle_->enter(stream_.get_executor(), stream_);
        if (!entry) co_return false;  // draining
    }
    // Nothing was read before a first request; after one, its answer went out
    // since, and would have failed on a reset that came in with the request:
    // the wait need not look at the socket first.
    auto [error] = co_await stream_.async_wait_input(as_tuple(use_awaitable));
    if (entry) idle_->leave(entry);
    co_return !error;
}

// Reads until the buffer holds a whole head; its size, or nullopt when the
// connection is done.
asio::awaitable<std::optional<std::size_t>> RequestReader::readHead(bool mayWait) {
    HeadScanner scanner;
    for (;;) {
        switch (scanner.feed(bufferedText(buffer_))) {
            case HeadScanner::State::Complete:
                co_return scanner.headSize();
            case HeadScanner::State::Malformed:
                co_await refuse(400);
                co_return std::nullopt;
            case HeadScanner::State::Incomplete:
                break;
        }
        if (buffer_.size() >= kHeadLimit) {
            co_await refuse(431);
            co_return std::nullopt;
        }
        const std::size_t want = std::min(std::clamp(buffer_.size(), kFirstRead, kReadChunk), kHeadLimit);
        if (!share_.resize(capacityAfterPrepare(buffer_, want))) {
            co_await refuse(431);
            co_return std::nullopt;
        }
        const Step step = co_await readSome(want, mayWait);
        if (step != Step::Data) co_return std::nullopt;
        mayWait = true;
    }
}

// Reads and drops the body that follows a head: no route takes a body, but
// the next request on the connection starts after it.
asio::awaitable<bool> RequestReader::skipBody(const RequestHead& head) {
    if (head.framing == BodyFraming::Length) {
        std::uint64_t remaining = head.contentLength;
        for (;;) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_.size()));
            buffer_.consume(take);
            remaining -= take;
            if (remaining == 0) co_return true;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBodyRead));
            const Step step = co_await readSome(want, true);
            if (step != Step::Data) co_return false;
        }
    }
    if (head.framing == BodyFraming::Chunked) {
        ChunkedBodySkipper skipper(kBodyLimit);
        for (;;) {
            const auto step = skipper.feed(bufferedText(buffer_));
            buffer_.consume(step.used);
            switch (step.state) {
                case ChunkedBodySkipper::State::Done:
                    co_return true;
                case ChunkedBodySkipper::State::Malformed:
                    co_await refuse(400);
                    co_return false;
                case ChunkedBodySkipper::State::TooLarge:
                    co_await refuse(413);
                    co_return false;
                case ChunkedBodySkipper::State::NeedMore:
                    break;
            }
            const Step read = co_await readSome(kBodyRead, true);
            if (read != Step::Data) co_return false;
        }
    }
    co_return true;
}

// Reads what the client has sent (`want` bytes at most). A read that may wait
// gives up at the request's deadline: the deadline's timer is set once per
// request and cancels whatever read is waiting when it passes, so a read costs
// no timer of its own (a client that sends its head a byte at a time makes
// one read per byte).
asio::awaitable<RequestReader::Step> RequestReader::readSome(std::size_t want, bool mayWait) {
    const auto space = buffer_.prepare(std::min(want, buffer_.max_size() - buffer_.size()));
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!mayWait) {
        std::tie(ec, n) = co_await stream_.async_read_some(space, as_tuple(use_awaitable));
    } else {
        if (!armed_) armDeadline();
        if (deadline_->expired) co_return Step::TimedOut;
        std::tie(ec, n) = co_await stream_.async_read_some(
            space, asio::bind_cancellation_slot(deadline_->cancel.slot(), as_tuple(use_awaitable)));
        if (deadline_->expired) co_return Step::TimedOut;
    }
    buffer_.commit(n);
    co_return ec || n == 0 ? Step::Ended : Step::Data;
}

void RequestReader::armDeadline() {
    armed_ = true;
    deadline_->expired = false;
    const std::uint64_t request = ++deadline_->request;
    timer_.expires_at(deadlineAt_);
    // The state is shared: the wait may end after this reader is gone. An
    // expiry meant for an earlier request (already queued when the next one
    // re-armed the timer) is told apart by its number.
    timer_.async_wait([state = deadline_, request](const boost::system::error_code& ec) {
        if (ec || state->request != request) return;
        state->expired = true;
        state->cancel.emit(asio::cancellation_type::terminal);
    });
}

// The answer to a request that cannot be served; the connection is closed after it.
asio::awaitable<void> RequestReader::refuse(int status) {
    share_.clear();
    const std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
    const std::string answer =
        "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    co_await asio::async_write(stream_, asio::buffer(answer), as_tuple(use_awaitable));
}

}  // namespace cg::http
