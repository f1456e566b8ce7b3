#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>

namespace cg::net {

// A connection that never touches the network: reads come from a fixed input
// in pieces of at most `chunk` bytes, then the end of the stream; writes are
// collected. It lets the HTTP front be driven by a fuzzer or a test exactly as
// a socket drives it, one byte or one megabyte at a time.
class MemoryStream {
public:
    using executor_type = boost::asio::any_io_executor;

    // What the peer sent and what it got back; shared, so it outlives the stream.
    struct Exchange {
        std::string input;
        std::size_t consumed = 0;
        std::string output;
        bool closed = false;
    };

    MemoryStream(executor_type executor, std::shared_ptr<Exchange> exchange, std::size_t chunk)
        : executor_(std::move(executor)), exchange_(std::move(exchange)), chunk_(std::max<std::size_t>(chunk, 1)) {}

    executor_type get_executor() { return executor_; }
    const Exchange& exchangeView() const { return *exchange_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                auto& x = *exchange_;
                boost::system::error_code ec;
                std::size_t n = 0;
                if (x.closed) {
                    ec = boost::asio::error::bad_descriptor;
                } else if (x.consumed == x.input.size()) {
                    ec = boost::asio::error::eof;
                } else {
                    const std::size_t want =
                        std::min({chunk_, x.input.size() - x.consumed, boost::asio::buffer_size(b)});
                    n = boost::asio::buffer_copy(b, boost::asio::buffer(x.input.data() + x.consumed, want));
                    x.consumed += n;
                }
                boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                auto& x = *exchange_;
                boost::system::error_code ec;
                std::size_t n = 0;
                if (x.closed) {
                    ec = boost::asio::error::broken_pipe;
                } else {
                    n = boost::asio::buffer_size(b);
                    const std::size_t at = x.output.size();
                    x.output.resize(at + n);
                    boost::asio::buffer_copy(boost::asio::buffer(x.output.data() + at, n), b);
                }
                boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
            },
            token, buffers);
    }

    // Readable as soon as asked: the input is all there (or its end is).
    template <class Token>
    auto async_wait_readable(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                const boost::system::error_code ec =
                    exchange_->closed ? boost::asio::error::bad_descriptor : boost::system::error_code();
                boost::asio::post(executor_, [handler = std::move(handler), ec]() mutable { handler(ec); });
            },
            token);
    }

    std::size_t writeNow(boost::asio::const_buffer data, boost::system::error_code& ec) {
        if (exchange_->closed) {
            ec = boost::asio::error::broken_pipe;
            return 0;
        }
        exchange_->output.append(static_cast<const char*>(data.data()), data.size());
        return data.size();
    }

    void close() { exchange_->closed = true; }
    bool isOpen() const { return !exchange_->closed; }

private:
    executor_type executor_;
    std::shared_ptr<Exchange> exchange_;
    std::size_t chunk_;
};

}  // namespace cg::net
