#pragma once

// Test peers for the WebSocket layer. The raw peers below speak RFC 6455 with
// their own few lines of framing code (plain POSIX sockets, blocking, with a
// receive timeout so a misbehaving service fails a test instead of hanging
// it); the in-process server runs the real HTTP front with the real Upgrade.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "ws/connection.hpp"
#include "ws/upgrade.hpp"

namespace cg::ws::test {

// `n` bytes that look random, the same for the same seed.
inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A write's outcome as the tests compare it: its failure's text, or `ifOk`.
inline std::string outcomeText(const Status& status, const std::string& ifOk) { return status ? ifOk : status.error(); }

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Long enough never to trip on a slow machine; it only turns a hang into a failure.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// An io_context on a thread of its own; every coroutine of a test runs on its
// one strand, as a console session does.
class IoThread {
public:
    IoThread() : work_(asio::make_work_guard(io)), strand(asio::make_strand(io)), thread_([this] { io.run(); }) {}
    ~IoThread() {
        work_.reset();
        io.stop();
        thread_.join();
    }

    // Runs `task` on the strand and returns its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        // Awaited inside, so that a result need not be default-constructible
        // (co_spawn's completion handler would ask for one). Handed over under
        // a plain lock, not a std::promise: a test may run a task with the
        // process out of descriptors, and UBSan then takes the promise's
        // virtual calls for bad ones (its check of the vtable needs a pipe).
        struct Outcome {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<T> value;
            std::exception_ptr raised;
            bool finished = false;
        };
        auto outcome = std::make_shared<Outcome>();
        asio::co_spawn(
            strand,
            [](asio::awaitable<T> t, std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
                std::optional<T> value;
                std::exception_ptr raised;
                try {
                    value.emplace(co_await std::move(t));
                } catch (...) {
                    raised = std::current_exception();
                }
                std::lock_guard lock(out->mutex);
                out->value = std::move(value);
                out->raised = raised;
                out->finished = true;
                out->done.notify_all();
            }(std::move(task), outcome),
            asio::detached);
        std::unique_lock lock(outcome->mutex);
        if (!outcome->done.wait_for(lock, kHangGuard, [&] { return outcome->finished; }))
            throw std::runtime_error("task hung");
        if (outcome->raised) std::rethrow_exception(outcome->raised);
        return std::move(*outcome->value);
    }
    void run(asio::awaitable<void> task) {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        asio::co_spawn(strand, std::move(task), [promise](std::exception_ptr e) {
            if (e)
                promise->set_exception(e);
            else
                promise->set_value();
        });
        if (future.wait_for(kHangGuard) != std::future_status::ready) throw std::runtime_error("task hung");
        future.get();
    }
    // Starts `task` on the strand without waiting.
    void spawn(asio::awaitable<void> task) { asio::co_spawn(strand, std::move(task), asio::detached); }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;

public:
    asio::strand<asio::io_context::executor_type> strand;

private:
    std::thread thread_;
};

// A queue that the service side fills and the test thread drains.
template <class T>
class Mailbox {
public:
    void put(T value) {
        // Notified under the lock: the taker may destroy the mailbox as soon as it has the item.
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        cv_.notify_all();
    }
    T take() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kHangGuard, [this] { return !items_.empty(); }))
            throw std::runtime_error("nothing arrived");
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

// ---------------------------------------------------------------------------
// Independent framing (RFC 6455 section 5.2), kept deliberately naive.

struct RawFrame {
    bool fin = false;
    int rsv = 0;  // 4 = RSV1, 2 = RSV2, 1 = RSV3
    int opcode = 0;
    bool masked = false;
    std::string key;      // the masking key, when masked
    std::string payload;  // unmasked

    int closeCode() const {
        return payload.size() >= 2
                   ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                   : 1005;
    }
    std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
};

// First byte: FIN/RSV/opcode as given. `mask` adds a masking key.
inline std::string makeFrame(std::uint8_t firstByte, std::string_view payload, bool mask) {
    std::string out;
    out.push_back(static_cast<char>(firstByte));
    const std::uint8_t maskBit = mask ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(maskBit | n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (mask) out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return out;
}

inline std::string closePayload(int code, std::string_view reason = {}) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    p += reason;
    return p;
}

inline std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

inline std::string expectedAccept(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
    return base64(digest, len);
}

// A blocking POSIX socket with a receive timeout.
class RawSocket {
public:
    explicit RawSocket(int fd) : fd_(fd) { setTimeout(); }
    static RawSocket connectTo(unsigned short port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            throw std::runtime_error("connect failed");
        }
        return RawSocket(fd);
    }
    RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads more bytes into the buffer; false at the end of the stream.
    bool fill() {
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("peer read timed out");
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    std::string readExactly(std::size_t n) {
        while (buf_.size() < n)
            if (!fill()) throw std::runtime_error("stream ended early");
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    std::string readUntil(std::string_view delimiter) {
        for (;;) {
            if (const auto pos = buf_.find(delimiter); pos != std::string::npos) {
                std::string out = buf_.substr(0, pos + delimiter.size());
                buf_.erase(0, pos + delimiter.size());
                return out;
            }
            if (!fill()) throw std::runtime_error("stream ended early");
        }
    }
    // True when the peer closed the connection with nothing more to read.
    bool atEnd() {
        if (!buf_.empty()) return false;
        return !fill();
    }
    RawFrame readFrame() {
        const std::string head = readExactly(2);
        RawFrame f;
        const auto b0 = static_cast<unsigned char>(head[0]);
        const auto b1 = static_cast<unsigned char>(head[1]);
        f.fin = b0 & 0x80;
        f.rsv = (b0 >> 4) & 7;
        f.opcode = b0 & 0x0f;
        f.masked = b1 & 0x80;
        std::uint64_t n = b1 & 0x7f;
        if (n == 126) {
            const std::string ext = readExactly(2);
            n = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
        } else if (n == 127) {
            const std::string ext = readExactly(8);
            n = 0;
            for (char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
        }
        f.key = f.masked ? readExactly(4) : std::string();
        f.payload = readExactly(static_cast<std::size_t>(n));
        if (f.masked)
            for (std::size_t i = 0; i < f.payload.size(); ++i)
                f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
        return f;
    }
    // The client side of the opening handshake; returns the response head.
    std::string handshake(const std::string& extraHeaders = "") {
        send(
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            extraHeaders + "\r\n");
        return readUntil("\r\n\r\n");
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Ends the connection with a reset (RST) instead of a FIN.
    void reset() {
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(std::exchange(fd_, -1));
    }
    // Hands the descriptor over (to an Asio socket); this object no longer owns it.
    int release() { return std::exchange(fd_, -1); }
    int fd() const { return fd_; }

private:
    void setTimeout() {
        timeval tv{};
        tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count();
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int fd_;
    std::string buf_;
};

// A listening POSIX socket on 127.0.0.1 and a free port.
class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        timeval tv{};
        tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count();
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    unsigned short port() const { return port_; }
    RawSocket accept() {
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0) throw std::runtime_error("accept failed");
        return RawSocket(fd);
    }
    // Serves one WebSocket handshake: returns the socket and the request head.
    std::pair<RawSocket, std::string> acceptWebSocket(const std::string& extraResponse = "") {
        RawSocket s = accept();
        std::string head = s.readUntil("\r\n\r\n");
        const auto k = head.find("Sec-WebSocket-Key: ");
        const std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
        s.send(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            expectedAccept(key) + "\r\n\r\n" + extraResponse);
        return {std::move(s), std::move(head)};
    }

private:
    int fd_;
    unsigned short port_ = 0;
};

// A connection in `role` over plain TCP whose peer is a raw socket, with no
// handshake: for tests of framing and of the relay.
inline asio::awaitable<std::shared_ptr<Connection>> connectTo(unsigned short port, Role role) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    co_return Connection::create(net::Stream(std::move(socket)), role);
}
inline std::pair<std::shared_ptr<Connection>, RawSocket> connectionWithRawPeer(IoThread& io, Role role) {
    RawListener listener;
    auto conn = io.run(connectTo(listener.port(), role));
    return {conn, listener.accept()};
}

// ---------------------------------------------------------------------------
// The service side: the real HTTP front with a route that upgrades and then
// runs a test's session on the browser connection.

using Session = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;

class UpgradeServer {
public:
    UpgradeServer(IoThread& io, Session session) : io_(io), session_(std::move(session)), acceptor_(io.io) {
        router_.get("/", [this](http::Context& ctx) -> asio::awaitable<void> {
            auto conn = co_await upgrade(ctx);
            upgrades.put(conn ? std::string() : conn.error());
            if (conn && session_) co_await session_(conn.value());
        });
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        io.spawn(acceptLoop());
    }
    ~UpgradeServer() {
        std::promise<void> closed;
        asio::post(io_.strand, [&] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    unsigned short port() const { return port_; }
    // "" for each successful upgrade, else the upgrade's error text.
    Mailbox<std::string> upgrades;

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // All on the test's strand: sessions, their relays and the test's own calls.
            asio::co_spawn(io_.strand, http::serveConnection(net::Stream(std::move(socket)), router_), asio::detached);
        }
    }
    IoThread& io_;
    Session session_;
    http::Router router_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
};

}  // namespace cg::ws::test
