#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.hpp"

namespace cg::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using BeastRequest = beast::http::request<beast::http::string_body>;

class Context;
// A route handler or a middleware; a middleware runs the rest of the chain with ctx.next().
using Handler = std::function<asio::awaitable<void>(Context&)>;

// The connection a WebSocket upgrade takes over, with the bytes the client
// already sent beyond its request.
struct HijackedConnection {
    net::Stream stream;
    std::string buffered;
};

// One request and its answer, as handlers and middleware see them. An answer is
// written on the connection as soon as a handler writes it; a handler that
// writes nothing leaves the front to complete it with the current status and an
// empty body.
class Context {
public:
    Context(net::Stream& stream, beast::flat_buffer& buffer, BeastRequest& request, std::string path,
            tcp::endpoint peer, tcp::endpoint local);

    // --- the request ---
    const BeastRequest& request() const { return request_; }
    std::string_view method() const { return request_.method_string(); }
    const std::string& path() const { return path_; }
    std::string_view rawQuery() const;
    // The first value of a query parameter after form decoding; nullopt when absent.
    std::optional<std::string> queryValue(std::string_view name) const;
    // The same, with an absent parameter as the empty text.
    std::string query(std::string_view name) const { return queryValue(name).value_or(""); }
    // The first value of a request header, or the empty text.
    std::string_view header(std::string_view name) const;
    // Every value of a request header, in the order received.
    std::vector<std::string_view> headerValues(std::string_view name) const;
    const tcp::endpoint& peer() const { return peer_; }
    // Whether the connection stays open after this request (the front decides
    // from the request's version and Connection header).
    bool keepAlive() const { return keepAlive_; }
    void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
    std::string clientIp() const;

    // --- the answer ---
    int status() const { return status_; }
    void setStatus(int status) {
        if (!written_) status_ = status;
    }
    // Adds a header to the answer that has not been written yet.
    void setHeader(std::string_view name, std::string_view value);
    bool written() const { return written_; }
    // Body bytes written; 0 before anything was written.
    std::size_t size() const { return size_; }

    // Writes the whole answer now. The content type is used unless a handler
    // already set one; statuses 1xx, 204 and 304 carry no body. The answer
    // owns its texts: an awaitable runs only when awaited, and one made from
    // a temporary would otherwise read it after it is gone.
    asio::awaitable<void> respond(int status, std::string contentType, std::string body);
    asio::awaitable<void> text(int status, std::string body) {
        return respond(status, "text/plain; charset=utf-8", std::move(body));
    }
    asio::awaitable<void> json(int status, std::string body) {
        return respond(status, "application/json; charset=utf-8", std::move(body));
    }
    // Writes the current status with no body.
    asio::awaitable<void> writeHeaderNow();
    // Writes `status` with no body and stops the chain.
    asio::awaitable<void> abortWithStatus(int status);

    // --- the chain ---
    asio::awaitable<void> next();
    void abort();
    bool aborted() const;
    void setChain(std::span<const Handler> chain) {
        chain_ = chain;
        index_ = kBeforeFirst;
    }

    // --- errors of the request (the request log lists them) ---
    void addError(std::string text) { errors_.push_back(std::move(text)); }
    const std::vector<std::string>& errors() const { return errors_; }

    // --- the client's side of the connection ---
    // Completes once the client has closed or reset its connection; never while
    // it is merely waiting for its answer. For work done on the client's behalf
    // that nobody would use once it left: race it against the work and cancel
    // the loser. Bytes the client sends meanwhile stay for whoever reads next (a
    // WebSocket upgrade sees them); after any, the connection is not watched.
    asio::awaitable<void> untilClientLeaves();

    // --- hand-over ---
    bool canHijack() const { return !written_ && !hijacked_; }
    // Takes the connection over. The request's head is given back with it (a
    // session may hold the connection for hours): read what you need first.
    HijackedConnection hijack();
    bool hijacked() const { return hijacked_; }
    // True when the connection cannot carry another request (a failed write).
    bool connectionBroken() const { return broken_; }

private:
    static constexpr std::size_t kBeforeFirst = static_cast<std::size_t>(-1);
    static constexpr std::size_t kAborted = static_cast<std::size_t>(1) << 40;

    std::string writeErrorText(const boost::system::error_code& ec) const;

    net::Stream& stream_;
    beast::flat_buffer& buffer_;
    BeastRequest& request_;
    std::string path_;
    tcp::endpoint peer_;
    tcp::endpoint local_;
    bool keepAlive_;

    int status_ = 200;
    beast::http::fields responseHeaders_;
    bool written_ = false;
    std::size_t size_ = 0;
    bool hijacked_ = false;
    bool broken_ = false;

    std::span<const Handler> chain_;
    std::size_t index_ = kBeforeFirst;
    std::vector<std::string> errors_;
};

// The standard reason phrase of an HTTP status ("Bad Request").
std::string_view reasonPhrase(int status);

// Current time in the form of the HTTP Date header.
std::string httpDate();

}  // namespace cg::http
