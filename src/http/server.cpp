#include "http/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace cg::http {

namespace bhttp = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;  // like common servers: 1 MiB of request headers
constexpr std::size_t kBodyLimit = 1 << 20;

// The answer to a request that cannot be parsed; the connection is closed after it.
asio::awaitable<void> rejectRequest(net::Stream& stream, int status) {
    const std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
    const std::string answer = "HTTP/1.1 " + text +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    co_await asio::async_write(stream, asio::buffer(answer), as_tuple(use_awaitable));
}

// A request that arrived but cannot be parsed, as opposed to a connection that ended.
bool isMalformedRequest(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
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

}  // namespace

TlsLoadResult loadServerTls(const std::string& certFile, const std::string& keyFile) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Idle connections keep no TLS record buffers.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(certFile, ec);
    if (ec) return {nullptr, "tls: failed to load certificate " + certFile + ": " + ec.message()};
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return {nullptr, "tls: failed to load private key " + keyFile + ": " + ec.message()};
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return {nullptr, "tls: private key does not match public key"};
    return {ctx, ""};
}

Server::Server(asio::io_context& io, const Router& router, std::shared_ptr<asio::ssl::context> tls)
    : io_(io), router_(router), tls_(std::move(tls)) {}

std::optional<std::string> Server::listen(unsigned short port) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io_);
    auto open = [&](const tcp& protocol) {
        ec = {};
        acceptor.open(protocol, ec);
        if (ec) return;
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.bind(tcp::endpoint(protocol, port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) acceptor.close();
    };
    open(tcp::v6());
    if (ec == asio::error::address_family_not_supported) open(tcp::v4());
    if (ec) return "listen tcp :" + std::to_string(port) + ": " + ec.message();
    acceptor_.emplace(std::move(acceptor));
    return std::nullopt;
}

void Server::start() { asio::co_spawn(io_, acceptLoop(), asio::detached); }

asio::awaitable<void> Server::acceptLoop() {
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
        auto strand = asio::make_strand(io_);
        auto [ec, socket] = co_await acceptor_->async_accept(strand, as_tuple(use_awaitable));
        if (ec) {
            // Out of descriptors or memory: wait a little and try again, as long-running servers do.
            asio::steady_timer timer(io_, delay);
            co_await timer.async_wait(as_tuple(use_awaitable));
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        socket.set_option(tcp::no_delay(true), ec);
        if (tls_) {
            asio::co_spawn(strand, serveConnection(net::Stream(net::TlsSocket(std::move(socket), *tls_)), router_),
                           asio::detached);
        } else {
            asio::co_spawn(strand, serveConnection(net::Stream(std::move(socket)), router_), asio::detached);
        }
    }
}

asio::awaitable<void> serveConnection(net::Stream stream, const Router& router) {
    boost::system::error_code ec;
    const tcp::endpoint peer = stream.socket().remote_endpoint(ec);
    if (ec) co_return;
    const tcp::endpoint local = stream.socket().local_endpoint(ec);
    if (auto* tls = stream.tls()) {
        std::tie(ec) = co_await tls->async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
        if (ec) {
            stream.close();
            co_return;
        }
    }

    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, as_tuple(use_awaitable));
        if (ec) {
            if (ec == bhttp::error::header_limit)
                co_await rejectRequest(stream, 431);
            else if (ec == bhttp::error::body_limit)
                co_await rejectRequest(stream, 413);
            else if (isMalformedRequest(ec))
                co_await rejectRequest(stream, 400);
            break;
        }
        BeastRequest request = parser.release();
        auto path = decodedPath(request.target());
        if (!path || (request.version() >= 11 && request.find(bhttp::field::host) == request.end())) {
            co_await rejectRequest(stream, 400);
            break;
        }

        Context ctx(stream, buffer, request, std::move(*path), peer, local);
        co_await router.dispatch(ctx);
        if (ctx.hijacked()) co_return;  // the connection now belongs to the WebSocket session
        if (!ctx.written()) co_await ctx.writeHeaderNow();
        if (ctx.connectionBroken() || !request.keep_alive()) break;
        if (buffer.size() == 0) buffer.shrink_to_fit();  // an idle keep-alive connection holds no buffer
    }
    stream.close();
}

}  // namespace cg::http
