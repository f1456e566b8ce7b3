#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <variant>

#include "net/tls_socket.hpp"

namespace cg::net {


// One network connection, plain TCP or TLS over TCP. It models Asio's
// AsyncReadStream and AsyncWriteStream, so HTTP parsing and the WebSocket layer
// are written once for both kinds.
class Stream {
public:
    using executor_type = tcp::socket::executor_type;

    explicit Stream(tcp::socket socket) : stream_(std::move(socket)) {}
    explicit Stream(TlsSocket stream) : stream_(std::move(stream)) {}
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;

    executor_type get_executor() { return socket().get_executor(); }
    bool isTls() const { return std::holds_alternative<TlsSocket>(stream_); }

    tcp::socket& socket() {
        return std::visit([](auto& s) -> tcp::socket& { return lowest(s); }, stream_);
    }
    const tcp::socket& socket() const {
        return std::visit([](const auto& s) -> const tcp::socket& { return lowest(s); }, stream_);
    }
    TlsSocket* tls() { return std::get_if<TlsSocket>(&stream_); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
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

    // Closes the network connection at once, without a TLS close_notify: pending
    // reads and writes on it complete with an error.
    void close() {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }
    bool isOpen() const { return socket().is_open(); }

private:
    static tcp::socket& lowest(tcp::socket& s) { return s; }
    static tcp::socket& lowest(TlsSocket& s) { return s.next_layer(); }
    static const tcp::socket& lowest(const tcp::socket& s) { return s; }
    static const tcp::socket& lowest(const TlsSocket& s) { return s.next_layer(); }

    std::variant<tcp::socket, TlsSocket> stream_;
};

}  // namespace cg::net
