#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/first_buffer.hpp"
#include "net/reactor_read.hpp"

namespace cg::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// TLS over a TCP socket, with OpenSSL reading and writing the socket itself.
//
// Asio's ssl::stream keeps two 17 KiB staging buffers and a BIO pair of the
// same size per connection, for life; a console holds two connections for
// hours. Here OpenSSL works on the non-blocking socket directly and, with
// SSL_MODE_RELEASE_BUFFERS, gives its record buffers back whenever the
// connection is quiet: an idle connection costs OpenSSL's state and no more.
// Waiting is Asio's readiness wait, so closing the socket ends every pending
// operation at once.
//
// Like Asio's stream it allows one read and one write in flight together,
// started from the same thread; the error codes are the ones Asio's stream
// reports (eof for close_notify, ssl::error::stream_truncated for a TCP end
// without it, the socket's own error otherwise, OpenSSL errors in Asio's SSL
// category), so callers test them the same way.
class TlsSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using handshake_type = asio::ssl::stream_base::handshake_type;

    TlsSocket(tcp::socket socket, asio::ssl::context& context);
    TlsSocket(TlsSocket&&) noexcept = default;
    TlsSocket& operator=(TlsSocket&&) noexcept = default;

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }
    const tcp::socket& next_layer() const { return socket_; }
    SSL* native_handle() { return ssl_.get(); }
    SocketReactor reactor() const { return reactor_; }

    // Input that OpenSSL has taken off the socket and not yet handed out.
    bool holdsInput() const;
    // Records of a write that the socket did not take yet (see writeNow).
    bool holdsOutput() const;
    // The last read left the socket and OpenSSL empty (see Stream).
    bool lastReadLeftEmpty() const { return readLeftEmpty_; }
    // Gives OpenSSL's record buffers and the write's gathering buffer back
    // when nothing is left in them.
    void releaseBuffers();
    // From now on OpenSSL takes up to four full records off the socket per
    // recv instead of one (a 64 KiB buffer while the connection talks, given
    // back with the others): for a peer that streams large messages.
    void readInLargePieces();

    // Writes what the socket takes at once, without waiting: the bytes of
    // `source` taken (as records); `ec` set when the connection failed. Records
    // of a large write that the socket did not take wait in the socket
    // (holdsOutput); async_flush sends them, and so does the next write.
    std::size_t writeNow(asio::const_buffer source, boost::system::error_code& ec);

    // Completes when no record is left waiting (see writeNow).
    template <class Token>
    auto async_flush(Token&& token) {
        return run<void(boost::system::error_code)>([this](std::size_t&) { return sendGatheredStep(); },
                                                    std::forward<Token>(token));
    }

    template <class Token>
    auto async_handshake(handshake_type role, Token&& token) {
        enterRole(role);
        return run<void(boost::system::error_code)>([this](std::size_t&) { return handshakeStep(); },
                                                    std::forward<Token>(token));
    }

    // OpenSSL's reads run inside the reactor (see reactor_read.hpp): a read
    // that finds the socket empty after its records, as most do, leaves the
    // next one waiting for input without a system call. Only a read that
    // needs to write first (OpenSSL answering the peer) waits the long way.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        using Signature = void(boost::system::error_code, std::size_t);
        const asio::mutable_buffer target = firstNonEmpty(buffers);
        return asio::async_compose<Token, Signature>(
            [this, target, stage = 0](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (stage == 0) {
                    stage = 1;
                    return asyncReadWhenReady(
                        socket_, reactor_,
                        [this, target](boost::system::error_code& e, std::size_t& m) {
                            return attemptRead(target, e, m);
                        },
                        std::move(self));
                }
                if (stage == 1 && std::exchange(readWantsWrite_, false)) {
                    stage = 2;
                    return run<Signature>([this, target](std::size_t& done) { return readStep(target, done); },
                                          std::move(self));
                }
                self.complete(ec, n);
            },
            token, socket_);
    }

    // Several small buffers (an HTTP header in pieces) go out as one record:
    // they are copied together, up to one record's worth, first.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        const asio::const_buffer first = firstNonEmpty(buffers);
        std::vector<char> joined;
        if (first.size() < kRecordSize && first.size() < asio::buffer_size(buffers)) {
            joined.resize(std::min(kRecordSize, asio::buffer_size(buffers)));
            asio::buffer_copy(asio::buffer(joined), buffers);
        }
        return run<void(boost::system::error_code, std::size_t)>(
            [this, first, joined = std::move(joined)](std::size_t& done) {
                return writeStep(joined.empty() ? first : asio::buffer(joined), done);
            },
            std::forward<Token>(token));
    }

private:
    static constexpr std::size_t kRecordSize = 16384;
    // Five records of a 64 KiB WebSocket message framed for a node (its frame
    // headers make it a little more than four), with their TLS overhead.
    static constexpr std::size_t kGatherCapacity = (64 << 10) + 1024;
    // Four full records and their headers, as OpenSSL lays them out.
    static constexpr std::size_t kLargeReadBuffer = 4 * (kRecordSize + 512);

    // What one attempt of an operation came to.
    enum class Want { Nothing, Read, Write };
    struct Step {
        Want want;
        boost::system::error_code error;
    };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    void enterRole(handshake_type role);
    Step handshakeStep();
    Step readStep(asio::mutable_buffer target, std::size_t& done);
    ReadAttempt attemptRead(asio::mutable_buffer target, boost::system::error_code& ec, std::size_t& done);
    Step writeStep(asio::const_buffer source, std::size_t& done);
    Step sendGatheredStep();
    template <class Call>
    Step attemptOnce(Call call, bool& succeeded);

    // Runs attempt(done) until it needs nothing more from the socket, waiting
    // for readiness in between. A result that comes without any wait is
    // delivered through the executor, never from inside the initiating call.
    template <class Signature, class Attempt, class Token>
    auto run(Attempt attempt, Token&& token) {
        return asio::async_compose<Token, Signature>(
            [this, attempt = std::move(attempt), waited = false, finished = false, done = std::size_t{0},
             result = boost::system::error_code{}](auto& self, boost::system::error_code waitError = {}) mutable {
                if (!finished) {
                    if (waitError) {
                        result = waitError;
                    } else {
                        const Step step = attempt(done);
                        if (step.want != Want::Nothing) {
                            waited = true;
                            socket_.async_wait(
                                step.want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write,
                                std::move(self));
                            return;
                        }
                        result = step.error;
                    }
                    finished = true;
                    if (!waited) {
                        asio::post(socket_.get_executor(), std::move(self));
                        return;
                    }
                }
                if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>)
                    self.complete(result);
                else
                    self.complete(result, done);
            },
            token, socket_);
    }

    tcp::socket socket_;
    SocketReactor reactor_{socket_};
    std::unique_ptr<SSL, SslFree> ssl_;
    // An error met after some bytes had already moved; reported by the next
    // operation of the same direction.
    std::optional<boost::system::error_code> readError_;
    std::optional<boost::system::error_code> writeError_;
    // The last read attempt stopped because OpenSSL must write first.
    bool readWantsWrite_ = false;
    bool readLeftEmpty_ = false;
};

}  // namespace cg::net
