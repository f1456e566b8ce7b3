#pragma once

// One WebSocket connection (RFC 6455) over a plain or TLS stream.
//
//   auto conn = co_await upgrade(ctx) / dial(...)       // or Connection::create(stream, role)
//   Result<Message> m = co_await conn->readMessage();    // next whole data message
//   Status written = co_await conn->writeMessage(MessageType::Text, bytes);
//   conn->close();                                       // drop the network connection now
//
// Role::Server is the browser side: it reads masked frames and writes each
// message as one unmasked frame. Role::Client is the Proxmox side: it reads
// unmasked frames and writes frames of at most 4096 payload bytes, each masked
// with a fresh random key. Text is not checked for UTF-8. A message larger than
// the connection's limit is refused with close code 1009 as soon as a frame
// header announces it, so a peer can never make the connection hold more.
//
// Control frames are handled inside readMessage: a ping is answered with a
// pong, a pong is ignored, a close frame is answered with the same code and
// fails the read, a protocol violation is answered with close 1002 and its
// reason ("websocket: " + reason is the read's failure), and the end of the
// stream fails the read as an abnormal closure. Such answers wait at most one
// second for the connection's write lock (and for their write) and are dropped
// otherwise; data writes wait for the lock without limit. After a close frame
// was sent, writes fail with "websocket: close sent".
//
// Threading: one reading task and one writing task at a time, and close() from
// anyone, all on the executor of the connection's socket (one
// I/O context, run by one thread).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/stream.hpp"
#include "ws/frame.hpp"
#include "ws/frame_reader.hpp"
#include "ws/quiet_connections.hpp"
#include "ws/write_lock.hpp"

namespace cg::ws {

namespace asio = boost::asio;

// A data message as read: a view into the reading connection's buffer, valid
// until the next readMessage on that connection. `headroom` bytes in front of
// the payload belong to the buffer too and may be overwritten by a writer.
struct Message {
    MessageType type = MessageType::Binary;
    std::span<char> payload;
    std::size_t headroom = 0;
};

inline constexpr std::size_t kClientFramePayload = 4096;  // largest frame written in the client role

class Connection {
    struct PrivateTag {};

public:
    // Wraps a stream whose opening handshake is done. `alreadyRead` holds bytes
    // the peer sent right after its handshake: they are read first.
    static std::shared_ptr<Connection> create(net::Stream stream, Role role, std::string_view alreadyRead = {},
                                              std::uint64_t maxMessage = kDefaultMaxMessage);
    Connection(PrivateTag, net::Stream stream, Role role, std::string_view alreadyRead, std::uint64_t maxMessage);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next whole data message, or the failure that ended reading (reading
    // stays failed afterwards, with the same text).
    asio::awaitable<Result<Message>> readMessage();

    // Writes one message.
    asio::awaitable<Status> writeMessage(MessageType type, std::span<const char> payload);

    // Writes a message read from another connection without copying it: the
    // frame header goes into the message's headroom and, in the client role, a
    // message of one frame is masked in place. The message's bytes are
    // scrambled afterwards.
    asio::awaitable<Status> writeMessage(const Message& message);

    // Closes the network connection at once, without a close frame. Blocked
    // and later reads and writes fail promptly. Closing twice does nothing.
    void close();
    bool isClosed() const { return closed_; }

    Role role() const { return role_; }
    bool closeSent() const { return closeSent_; }
    net::Stream& stream() { return stream_; }
    const FrameReader& reader() const { return reader_; }

private:
    bool tlsHoldsInput();
    void releaseQuietBuffers();
    Status writeRefusal() const;
    asio::awaitable<Status> writeLocked(MessageType type, std::span<const char> payload);
    asio::awaitable<Status> writeControl(Opcode opcode, std::span<const char> payload);
    asio::awaitable<Status> writeBytes(asio::const_buffer data);
    // The write's failure, remembered: a connection with a broken frame writes no more.
    Status writeOutcome(const boost::system::error_code& ec);
    template <class Buffers>
    asio::awaitable<Status> writeSequence(const Buffers& buffers);
    Result<Message> failRead(Error error);
    Error readError(const boost::system::error_code& ec) const;

    net::Stream stream_;
    Role role_;
    FrameReader reader_;
    WriteLock writeLock_;
    // A read between messages that waits past the quiet time is cancelled
    // through this signal, so the buffer it holds can go.
    asio::cancellation_signal quietCancel_;
    bool wentQuiet_ = false;
    // Where frames toward a node are masked and gathered before a write.
    std::unique_ptr<char[]> batch_;
    std::size_t batchCapacity_ = 0;
    QuietConnections::Member quiet_;
    bool closed_ = false;
    bool closeSent_ = false;
    std::optional<Error> readError_;
    std::optional<Error> writeError_;
};

}  // namespace cg::ws
