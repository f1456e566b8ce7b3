#include "http/server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/proxy_header.hpp"
#include "http/request_reader.hpp"
#include "log/logger.hpp"
#include "net/deadline.hpp"

namespace cg::http {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Opens a TLS connection; false when the handshake fails or `deadline`
// passes first (it ends the handshake): a client that never finishes one is
// no client.
asio::awaitable<bool> handshake(net::TlsSocket& tls, const net::SocketDeadline& deadline) {
    auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    co_return !error && !deadline.expired();
}

// The requests of an open connection, until it closes or is handed over.
asio::awaitable<void> serveRequests(net::Stream& stream, const ConnectionSettings& settings, const tcp::endpoint& peer,
                                    const tcp::endpoint& local) {
    RequestReader reader(stream, settings.headBudget, settings.headTimeout, settings.idle);
    for (;;) {
        auto request = co_await reader.next();
        if (!request) break;
        Context ctx(stream, reader.buffer(), request->head.request, std::move(request->path), peer, local);
        // A draining server answers what it was asked and then closes.
        const bool keepAlive = request->head.keepAlive && !(settings.idle && settings.idle->closing());
        ctx.setKeepAlive(keepAlive);
        co_await settings.router.dispatch(ctx);
        if (ctx.hijacked()) co_return;  // the connection now belongs to the WebSocket session
        if (!ctx.written()) co_await ctx.writeHeaderNow();
        if (ctx.connectionBroken() || !keepAlive) break;
    }
    stream.close();
}

// A connection as accepted: the PROXY header first when one is expected,
// then TLS with the context in force at accept, then its requests.
//
// From accept to the end of the TLS handshake the connection has the head
// timeout, kept by a deadline that shuts the socket down rather than by a
// race of two operations: of a crowd of clients that never say hello, each
// then holds its socket, this coroutine and one timer, a few KiB, and its
// TLS state (tens of KiB once a handshake begins) is only made when it
// speaks. What such a crowd held was not all given back, because memory that
// stays (the reactor's state of each socket) sat among it.
asio::awaitable<void> serveAcceptedRaising(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                           ConnectionSettings settings, bool proxyProtocol) {
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    const tcp::endpoint local = socket.local_endpoint(ec);
    std::optional<net::Stream> stream;
    {
        net::SocketDeadline opening(socket.get_executor(), socket.native_handle(), settings.headTimeout);
        if (proxyProtocol) {
            const ProxyHeader header = co_await readProxyHeader(socket);
            if (header.state != ProxyHeader::State::Complete || opening.expired()) co_return;
            if (header.source) peer = *header.source;
        }
        if (tls) {
            // A TLS client speaks first.
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
            if (waitError || opening.expired()) co_return;
            stream.emplace(net::TlsSocket(std::move(socket), *tls));
            const bool opened = co_await handshake(*stream->tls(), opening);
            if (!opened) co_return;
        } else {
            stream.emplace(std::move(socket));
        }
    }
    co_await serveRequests(*stream, settings, peer, local);
}

// Runs a connection's coroutine so that nothing it raises goes unseen: the
// failure is logged once, and its connection, owned by the coroutine, closes
// as the coroutine ends.
asio::awaitable<void> logFailure(asio::awaitable<void> connection) {
    std::string failure;
    try {
        co_await std::move(connection);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "an exception of unknown type";
    }
    if (!failure.empty()) log::error("Connection closed after an unexpected failure: ", failure);
}

HeadBudget& processHeadBudget() {
    // Created on first use and shared by the connections that are served without a Server.
    static HeadBudget budget(FrontLimits{}.headMemory);
    return budget;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> loadServerTls(const std::string& certFile, const std::string& keyFile) {
    using R = Result<std::shared_ptr<asio::ssl::context>>;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // With these versions off, TLS 1.2 is the oldest one left.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Idle connections keep no TLS record buffers.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(certFile, ec);
    if (ec) return R::fail(ErrorKind::Unavailable, "tls: failed to load certificate " + certFile + ": " + ec.message());
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return R::fail(ErrorKind::Unavailable, "tls: failed to load private key " + keyFile + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return R::fail(ErrorKind::Invalid, "tls: private key does not match public key");
    return ctx;
}

// `contexts` must hold at least one entry: the first runs the accept loop, and the rotation takes
// its index modulo their number.
Server::Server(std::vector<asio::io_context*> contexts, const Router& router, std::shared_ptr<asio::ssl::context> tls,
               FrontLimits limits)
    : contexts_(std::move(contexts)),
      router_(router),
      tls_(std::move(tls)),
      limits_(limits),
      headBudget_(limits.headMemory) {}

Status Server::listen(unsigned short port, bool sharedPort) {
    boost::system::error_code ec;
    // Kept local until it is listening, so a failed attempt leaves acceptor_ untouched.
    tcp::acceptor acceptor(*contexts_.front());
    // Reports through the captured `ec` and closes the acceptor on failure, so that it can be
    // opened again for another protocol.
    auto open = [&](const tcp& protocol) {
        ec = {};
        acceptor.open(protocol, ec);
        if (ec) return;
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (sharedPort) {
            // Lets several sockets listen on the same port; it has to be set before bind to take
            // effect.
            const int on = 1;
            ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        }
        // With v6_only off the one socket takes IPv4 clients too, as IPv4-mapped addresses. This
        // must also come before bind.
        if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.bind(tcp::endpoint(protocol, port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) acceptor.close();
    };
    open(tcp::v6());
    // Falls back to IPv4 only on a host without IPv6. Other errors, a port in use for example, are
    // reported as they are.
    if (ec == asio::error::address_family_not_supported) open(tcp::v4());
    if (ec) return Status::fail(ErrorKind::Unavailable, "listen tcp :" + std::to_string(port) + ": " + ec.message());
    acceptor_.emplace(std::move(acceptor));
    return {};
}

void Server::start(bool drainable) {
    // Must be set before the loop is spawned, which reads it once to decide whether connections
    // get the idle registry.
    drainable_ = drainable;
    asio::co_spawn(*contexts_.front(), acceptLoop(), asio::detached);
}

void Server::drain() {
    // The acceptor belongs to the accept loop's executor: close it there.
    asio::post(acceptor_->get_executor(), [this] {
        boost::system::error_code ignored;
        // Closing ends the pending accept, and the loop then finds the acceptor closed and
        // returns.
        acceptor_->close(ignored);
    });
    // Deals with the connections that are waiting for a request. One busy with a request finishes
    // its answer first and checks closing() itself.
    idle_.closeAll();
}

void Server::replaceTls(std::shared_ptr<asio::ssl::context> tls) {
    // Read only by the accept loop: swap it on the loop's own thread.
    asio::post(*contexts_.front(), [this, tls = std::move(tls)]() mutable {
        if (tls_) tls_ = std::move(tls);
    });
}

asio::awaitable<void> Server::acceptLoop() {
    using Clock = std::chrono::steady_clock;
    auto delay = std::chrono::milliseconds(5);
    const ConnectionSettings settings{router_, headBudget_, limits_.headTimeout, drainable_ ? &idle_ : nullptr};
    // Failures are said once a second at most: a starved loop fails hundreds of times.
    std::optional<Clock::time_point> lastReport;
    unsigned unreported = 0;
    auto report = [&](const std::string& text) {
        ++unreported;
        const auto now = Clock::now();
        if (lastReport && now - *lastReport < std::chrono::seconds(1)) return;
        const std::string repeated =
            unreported > 1 ? " (" + std::to_string(unreported) + " times since the last report)" : "";
        log::error(text, repeated);
        lastReport = now;
        unreported = 0;
    };
    for (;;) {
        bool backOff = false;
        try {
            // The connection's home for its whole life: its context's only thread.
            asio::io_context& home = *contexts_[nextContext_];
            auto [ec, socket] = co_await acceptor_->async_accept(home, as_tuple(use_awaitable));
            if (!acceptor_->is_open()) co_return;  // draining: no more connections
            if (ec) {
                // Out of descriptors or memory: wait a little and try again, as long-running servers do.
                if (outOfDescriptors(ec))
                    report("Accepting connections is starved: out of file descriptors: " + ec.message());
                else
                    report("Accepting a connection failed: " + ec.message());
                backOff = true;
            } else {
                delay = std::chrono::milliseconds(5);
                nextContext_ = (nextContext_ + 1) % contexts_.size();
                serveAccepted(std::move(socket), home, settings);
            }
        } catch (const std::exception& e) {
            // One connection's failure (its TLS state, memory) is not the listener's.
            report(std::string("Failed to start serving a connection: ") + e.what());
        } catch (...) {
            report("Failed to start serving a connection: an exception of unknown type");
        }
        if (backOff) {
            asio::steady_timer timer(*contexts_.front(), delay);
            co_await timer.async_wait(as_tuple(use_awaitable));
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        }
    }
}

void Server::serveAccepted(tcp::socket socket, asio::io_context& home, const ConnectionSettings& settings) {
    if (acceptHook_) acceptHook_(socket);
    net::applyConnectionOptions(socket.native_handle(), limits_.keepAlive);
    // The context read here serves the connection for its whole life.
    std::shared_ptr<asio::ssl::context> tls = tls_;
    auto connection = serveAcceptedRaising(std::move(socket), std::move(tls), settings, limits_.proxyProtocol);
    asio::co_spawn(home, logFailure(std::move(connection)), asio::detached);
}

asio::awaitable<void> serveConnection(net::Stream stream, const Router& router) {
    return serveConnection(std::move(stream),
                           ConnectionSettings{router, processHeadBudget(), FrontLimits{}.headTimeout});
}

asio::awaitable<void> serveConnection(net::Stream stream, ConnectionSettings settings) {
    return logFailure(serveConnectionRaising(std::move(stream), settings));
}

asio::awaitable<void> serveConnectionRaising(net::Stream stream, ConnectionSettings settings) {
    boost::system::error_code ec;
    const tcp::endpoint peer = stream.remoteEndpoint(ec);
    if (ec) co_return;
    const tcp::endpoint local = stream.localEndpoint(ec);
    if (auto* tls = stream.tls()) {
        net::SocketDeadline opening(stream.get_executor(), tls->next_layer().native_handle(), settings.headTimeout);
        const bool opened = co_await handshake(*tls, opening);
        if (!opened) co_return;
    }
    co_await serveRequests(stream, settings, peer, local);
}

}  // namespace cg::http
