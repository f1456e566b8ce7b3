#include "http/server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/request_head.hpp"

namespace cg::http {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;  // like common servers: 1 MiB of request headers
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::size_t kReadChunk = 4096;
// A request head's first read: enough for most, small for a client that stalls.
constexpr std::size_t kFirstRead = 1024;

// The answer to a request that cannot be served; the connection is closed after it.
asio::awaitable<void> rejectRequest(net::Stream& stream, int status) {
    const std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
    const std::string answer = "HTTP/1.1 " + text +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    co_await asio::async_write(stream, asio::buffer(answer), as_tuple(use_awaitable));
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

std::string_view bufferedText(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

bool holdsTlsInput(net::Stream& stream) {
    auto* tls = stream.tls();
    return tls && tls->holdsInput();
}

enum class ReadOutcome { Data, Ended, TimedOut };

// Reads what the peer has sent into `buffer` (`want` bytes at most); gives up
// when `deadline` expires first, if one is given.
asio::awaitable<ReadOutcome> readSome(net::Stream& stream, beast::flat_buffer& buffer, std::size_t want,
                                      asio::steady_timer* deadline) {
    const auto space = buffer.prepare(want);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!deadline) {
        std::tie(ec, n) = co_await stream.async_read_some(space, as_tuple(use_awaitable));
    } else {
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (stream.async_read_some(space, as_tuple(use_awaitable)) ||
                                 deadline->async_wait(as_tuple(use_awaitable)));
        if (outcome.index() == 1) co_return ReadOutcome::TimedOut;
        std::tie(ec, n) = std::get<0>(outcome);
    }
    buffer.commit(n);
    co_return ec || n == 0 ? ReadOutcome::Ended : ReadOutcome::Data;
}

// The capacity the buffer will have after prepare(want).
std::size_t capacityAfterPrepare(const beast::flat_buffer& buffer, std::size_t want) {
    const std::size_t len = buffer.size();
    if (want <= buffer.capacity() - len) return buffer.capacity();
    return std::min(buffer.max_size(), std::max(2 * len, len + want));
}

enum class HeadOutcome { Complete, Closed, Refused };

// Reads until `buffer` holds a whole request head. The head has `timeout`
// from now; what its buffer holds counts against the shared budget meanwhile.
asio::awaitable<HeadOutcome> readHead(net::Stream& stream, beast::flat_buffer& buffer, HeadScanner& scanner,
                                      HeadBudget::Share& share, asio::steady_timer& deadline,
                                      std::chrono::seconds timeout) {
    // Right after the socket became readable a plain read cannot block, so a
    // request that arrives in one piece never arms the timer.
    bool armed = false;
    bool mayBlock = stream.isTls();
    for (;;) {
        switch (scanner.feed(bufferedText(buffer))) {
            case HeadScanner::State::Complete:
                co_return HeadOutcome::Complete;
            case HeadScanner::State::Malformed:
                co_await rejectRequest(stream, 400);
                co_return HeadOutcome::Refused;
            case HeadScanner::State::Incomplete:
                break;
        }
        if (buffer.size() >= kHeaderLimit) {
            co_await rejectRequest(stream, 431);
            co_return HeadOutcome::Refused;
        }
        const std::size_t want =
            std::min(std::clamp(buffer.size(), kFirstRead, kReadChunk), buffer.max_size() - buffer.size());
        if (!share.resize(capacityAfterPrepare(buffer, want))) {
            co_await rejectRequest(stream, 431);
            co_return HeadOutcome::Refused;
        }
        if (mayBlock && !armed) {
            deadline.expires_after(timeout);
            armed = true;
        }
        const auto outcome = co_await readSome(stream, buffer, want, mayBlock ? &deadline : nullptr);
        if (outcome != ReadOutcome::Data) co_return HeadOutcome::Closed;
        mayBlock = true;
    }
}

// Reads and drops the body that follows a head: no route takes a body, but
// the next request on the connection starts after it.
asio::awaitable<bool> skipBody(net::Stream& stream, beast::flat_buffer& buffer, const RequestHead& head) {
    if (head.framing == BodyFraming::Length) {
        std::uint64_t remaining = head.contentLength;
        for (;;) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
            buffer.consume(take);
            remaining -= take;
            if (remaining == 0) co_return true;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 4 * kReadChunk));
            const auto outcome = co_await readSome(stream, buffer, want, nullptr);
            if (outcome != ReadOutcome::Data) co_return false;
        }
    }
    if (head.framing == BodyFraming::Chunked) {
        ChunkedBodySkipper skipper(kBodyLimit);
        for (;;) {
            const auto step = skipper.feed(bufferedText(buffer));
            buffer.consume(step.used);
            switch (step.state) {
                case ChunkedBodySkipper::State::Done:
                    co_return true;
                case ChunkedBodySkipper::State::Malformed:
                    co_await rejectRequest(stream, 400);
                    co_return false;
                case ChunkedBodySkipper::State::TooLarge:
                    co_await rejectRequest(stream, 413);
                    co_return false;
                case ChunkedBodySkipper::State::NeedMore:
                    break;
            }
            const auto outcome = co_await readSome(stream, buffer, 4 * kReadChunk, nullptr);
            if (outcome != ReadOutcome::Data) co_return false;
        }
    }
    co_return true;
}

HeadBudget& processHeadBudget() {
    static HeadBudget budget(FrontLimits{}.headMemory);
    return budget;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> loadServerTls(const std::string& certFile, const std::string& keyFile) {
    using R = Result<std::shared_ptr<asio::ssl::context>>;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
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

Server::Server(std::vector<asio::io_context*> contexts, const Router& router, std::shared_ptr<asio::ssl::context> tls,
               FrontLimits limits)
    : contexts_(std::move(contexts)),
      router_(router),
      tls_(std::move(tls)),
      limits_(limits),
      headBudget_(limits.headMemory) {}

Status Server::listen(unsigned short port, bool sharedPort) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(*contexts_.front());
    auto open = [&](const tcp& protocol) {
        ec = {};
        acceptor.open(protocol, ec);
        if (ec) return;
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (sharedPort) {
            const int on = 1;
            ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        }
        if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.bind(tcp::endpoint(protocol, port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) acceptor.close();
    };
    open(tcp::v6());
    if (ec == asio::error::address_family_not_supported) open(tcp::v4());
    if (ec) return Status::fail(ErrorKind::Unavailable, "listen tcp :" + std::to_string(port) + ": " + ec.message());
    acceptor_.emplace(std::move(acceptor));
    return {};
}

void Server::start(bool drainable) {
    drainable_ = drainable;
    asio::co_spawn(*contexts_.front(), acceptLoop(), asio::detached);
}

void Server::drain() {
    // The acceptor belongs to the accept loop's executor: close it there.
    asio::post(acceptor_->get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    });
    idle_.closeAll();
}

void Server::replaceTls(std::shared_ptr<asio::ssl::context> tls) {
    // Read only by the accept loop: swap it on the loop's own thread.
    asio::post(*contexts_.front(), [this, tls = std::move(tls)]() mutable {
        if (tls_) tls_ = std::move(tls);
    });
}

asio::awaitable<void> Server::acceptLoop() {
    auto delay = std::chrono::milliseconds(5);
    const ConnectionSettings settings{router_, headBudget_, limits_.headTimeout, drainable_ ? &idle_ : nullptr};
    for (;;) {
        // The connection's home for its whole life: its context's only thread.
        asio::io_context& home = *contexts_[nextContext_];
        auto [ec, socket] = co_await acceptor_->async_accept(home, as_tuple(use_awaitable));
        if (!acceptor_->is_open()) co_return;  // draining: no more connections
        if (ec) {
            // Out of descriptors or memory: wait a little and try again, as long-running servers do.
            asio::steady_timer timer(*contexts_.front(), delay);
            co_await timer.async_wait(as_tuple(use_awaitable));
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        nextContext_ = (nextContext_ + 1) % contexts_.size();
        net::applyConnectionOptions(socket.native_handle(), limits_.keepAlive);
        if (tls_) {
            asio::co_spawn(home, serveConnection(net::Stream(net::TlsSocket(std::move(socket), *tls_)), settings),
                           asio::detached);
        } else {
            asio::co_spawn(home, serveConnection(net::Stream(std::move(socket)), settings), asio::detached);
        }
    }
}

asio::awaitable<void> serveConnection(net::Stream stream, const Router& router) {
    return serveConnection(std::move(stream), ConnectionSettings{router, processHeadBudget(), FrontLimits{}.headTimeout});
}

asio::awaitable<void> serveConnection(net::Stream stream, ConnectionSettings settings) {
    boost::system::error_code ec;
    const tcp::endpoint peer = stream.remoteEndpoint(ec);
    if (ec) co_return;
    const tcp::endpoint local = stream.localEndpoint(ec);
    asio::steady_timer deadline(stream.get_executor());
    if (auto* tls = stream.tls()) {
        // A client that never finishes its handshake is no client.
        using namespace asio::experimental::awaitable_operators;
        deadline.expires_after(settings.headTimeout);
        auto outcome = co_await (tls->async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable)) ||
                                 deadline.async_wait(as_tuple(use_awaitable)));
        if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) {
            stream.close();
            co_return;
        }
    }

    beast::flat_buffer buffer;
    buffer.max_size(kHeaderLimit + kReadChunk);
    HeadBudget::Share share(settings.headBudget);
    for (;;) {
        if (buffer.size() == 0) {
            // Between requests a connection may idle as long as it likes, and
            // then holds no buffer.
            buffer.shrink_to_fit();
            if (!holdsTlsInput(stream)) {
                std::shared_ptr<IdleConnections::Entry> idle;
                if (settings.idle) {
                    idle = settings.idle->enter(stream.get_executor(), stream);
                    if (!idle) break;  // draining
                }
                auto [waitError] = co_await stream.async_wait_readable(as_tuple(use_awaitable));
                if (idle) settings.idle->leave(idle);
                if (waitError) break;
            }
        }
        HeadScanner scanner;
        const auto headOutcome = co_await readHead(stream, buffer, scanner, share, deadline, settings.headTimeout);
        share.clear();
        if (headOutcome != HeadOutcome::Complete) break;

        auto parsed = parseRequestHead(bufferedText(buffer).substr(0, scanner.headSize()), kBodyLimit);
        buffer.consume(scanner.headSize());
        if (auto* refusal = std::get_if<HeadRefusal>(&parsed)) {
            co_await rejectRequest(stream, refusal->status);
            break;
        }
        RequestHead& head = std::get<RequestHead>(parsed);
        auto path = decodedPath(head.request.target());
        if (!path) {
            co_await rejectRequest(stream, 400);
            break;
        }
        const bool bodySkipped = co_await skipBody(stream, buffer, head);
        if (!bodySkipped) break;

        Context ctx(stream, buffer, head.request, std::move(*path), peer, local);
        // A draining server answers what it was asked and then closes.
        const bool keepAlive = head.keepAlive && !(settings.idle && settings.idle->closing());
        ctx.setKeepAlive(keepAlive);
        co_await settings.router.dispatch(ctx);
        if (ctx.hijacked()) co_return;  // the connection now belongs to the WebSocket session
        if (!ctx.written()) co_await ctx.writeHeaderNow();
        if (ctx.connectionBroken() || !keepAlive) break;
    }
    stream.close();
}

}  // namespace cg::http
