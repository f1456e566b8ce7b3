#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <variant>

#include "net/first_buffer.hpp"
#include "net/memory_stream.hpp"
#include "net/reactor_read.hpp"
#include "net/socket_read.hpp"
#include "net/tls_socket.hpp"

namespace cg::net {

// One connection: plain TCP, TLS over TCP, or (for fuzzing and tests) an
// in-memory exchange. It models Asio's AsyncReadStream and AsyncWriteStream,
// so HTTP parsing and the WebSocket layer are written once for every kind.
class Stream {
public:
    using executor_type = tcp::socket::executor_type;

    explicit Stream(tcp::socket socket) : stream_(std::move(socket)), reactor_(std::get<tcp::socket>(stream_)) {
        reportInputLeft(std::get<tcp::socket>(stream_).native_handle());
    }
    explicit Stream(TlsSocket stream) : stream_(std::move(stream)), reactor_(std::get<TlsSocket>(stream_).reactor()) {}
    explicit Stream(MemoryStream stream) : stream_(std::move(stream)) {}
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;

    executor_type get_executor() {
        return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
    }
    bool isTls() const { return std::holds_alternative<TlsSocket>(stream_); }
    TlsSocket* tls() { return std::get_if<TlsSocket>(&stream_); }

    tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const {
        if (const auto* s = socket()) return s->remote_endpoint(ec);
        return {asio::ip::address_v4::loopback(), 1};
    }
    tcp::endpoint localEndpoint(boost::system::error_code& ec) const {
        if (const auto* s = socket()) return s->local_endpoint(ec);
        return {asio::ip::address_v4::loopback(), 8080};
    }
    // Bytes that can be read at once without waiting (what the kernel holds).
    std::size_t available() const {
        boost::system::error_code ignored;
        if (const auto* s = socket()) return s->available(ignored);
        const auto& x = std::get<MemoryStream>(stream_).exchangeView();
        return x.input.size() - x.consumed;
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (auto* plain = std::get_if<tcp::socket>(&stream_))
                    readPlain(*plain, reactor_, asio::mutable_buffer(firstNonEmpty(b)), plainReadLeftEmpty_,
                              std::move(handler));
                else
                    std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

    // Writes what the connection takes at once, without waiting: the bytes
    // written; `ec` set when the connection failed. Most writes of a relay fit
    // in the socket's buffer, and then need no completion at all.
    std::size_t writeNow(asio::const_buffer data, boost::system::error_code& ec) {
        if (auto* tls = std::get_if<TlsSocket>(&stream_)) return tls->writeNow(data, ec);
        if (auto* memory = std::get_if<MemoryStream>(&stream_)) return memory->writeNow(data, ec);
        auto& socket = std::get<tcp::socket>(stream_);
        const ssize_t n = ::send(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }

    // Whether bytes that writeNow took still wait in the stream (TLS records
    // gathered for one send); async_flush completes once they are gone.
    bool holdsOutput() const {
        const auto* tls = std::get_if<TlsSocket>(&stream_);
        return tls != nullptr && tls->holdsOutput();
    }
    template <class Token>
    auto async_flush(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                if (auto* tls = std::get_if<TlsSocket>(&stream_))
                    tls->async_flush(std::move(handler));
                else
                    asio::post(get_executor(),
                               [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            },
            token);
    }

    // Completes when the peer has sent something (or the connection ended),
    // without reading it: a connection can wait holding no buffer.
    template <class Token>
    auto async_wait_readable(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                if (auto* s = socket())
                    s->async_wait(tcp::socket::wait_read, std::move(handler));
                else
                    std::get<MemoryStream>(stream_).async_wait_readable(std::move(handler));
            },
            token);
    }

    // The last read left the socket empty, so the next one waits for new input
    // without looking first: it would not see an error (a reset) that came in
    // together with the last bytes. A wait that nothing else bounds waits with
    // async_wait_readable first, which does look.
    bool lastReadLeftEmpty() const {
        if (const auto* tls = std::get_if<TlsSocket>(&stream_)) return tls->lastReadLeftEmpty();
        return std::holds_alternative<tcp::socket>(stream_) && plainReadLeftEmpty_;
    }

    // As async_wait_readable, but after a read that left the socket empty it
    // waits for new input without looking first (see lastReadLeftEmpty): for
    // a connection that has written since, which would have failed on a reset.
    template <class Token>
    auto async_wait_input(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                if (auto* s = socket())
                    asyncWaitInput(*s, reactor_, std::move(handler));
                else
                    std::get<MemoryStream>(stream_).async_wait_readable(std::move(handler));
            },
            token);
    }

    // Closes the connection at once, without a TLS close_notify: pending
    // reads and writes on it complete with an error.
    void close() {
        if (auto* s = socket()) {
            boost::system::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
            s->close(ignored);
        } else {
            std::get<MemoryStream>(stream_).close();
        }
    }
    bool isOpen() const {
        if (const auto* s = socket()) return s->is_open();
        return std::get<MemoryStream>(stream_).isOpen();
    }

private:
    // A read that leaves the socket empty lets the next one wait for input
    // instead of trying a recv that would answer EAGAIN.
    template <class Handler>
    static void readPlain(tcp::socket& socket, SocketReactor reactor, asio::mutable_buffer target, bool& leftEmpty,
                          Handler handler) {
        leftEmpty = false;
        if (target.size() == 0) return socket.async_read_some(target, std::move(handler));
        asyncReadWhenReady(
            socket, reactor,
            [fd = socket.native_handle(), target, &leftEmpty](boost::system::error_code& ec, std::size_t& bytes) {
                const Received r = receive(fd, target.data(), target.size());
                leftEmpty = r.bytes > 0 && r.empty;
                if (r.bytes > 0) {
                    bytes = static_cast<std::size_t>(r.bytes);
                    return r.empty ? ReadAttempt::DoneEmpty : ReadAttempt::Done;
                }
                if (r.bytes == 0) {
                    ec = asio::error::eof;
                    return ReadAttempt::Done;
                }
                if (r.error == EAGAIN || r.error == EWOULDBLOCK) return ReadAttempt::NotReady;
                ec = boost::system::error_code(r.error, boost::system::system_category());
                return ReadAttempt::Done;
            },
            std::move(handler));
    }

    // The TCP socket underneath, or null for an in-memory stream.
    tcp::socket* socket() {
        if (auto* s = std::get_if<tcp::socket>(&stream_)) return s;
        if (auto* s = std::get_if<TlsSocket>(&stream_)) return &s->next_layer();
        return nullptr;
    }
    const tcp::socket* socket() const { return const_cast<Stream*>(this)->socket(); }

    std::variant<tcp::socket, TlsSocket, MemoryStream> stream_;
    // The reactor of the TCP socket underneath (none for an in-memory stream).
    SocketReactor reactor_;
    bool plainReadLeftEmpty_ = false;
};

}  // namespace cg::net
