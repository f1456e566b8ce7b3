#include "ws/connection.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace cg::ws {

namespace {

using asio::as_tuple;
using asio::use_awaitable;
using Clock = WriteLock::Clock;
using tcp = asio::ip::tcp;

constexpr std::size_t kServerReadBuffer = 1024;
constexpr std::size_t kClientReadBuffer = 4096;
// A control answer gives up after this long.
constexpr auto kControlWait = std::chrono::seconds(1);
// Masked frames are gathered into batches of this many before a write.
constexpr std::size_t kFramesPerBatch = 16;

const Error kClosed{ErrorKind::Closed, "websocket: connection closed"};
const Error kCloseSent{ErrorKind::Closed, "websocket: close sent"};
const Error kNoRandom{ErrorKind::Unavailable, "websocket: no random bytes for the masking key"};

Opcode opcodeOf(MessageType type) { return static_cast<Opcode>(type); }

}  // namespace

std::shared_ptr<Connection> Connection::create(net::Stream stream, Role role, std::string_view alreadyRead,
                                               std::uint64_t maxMessage) {
    return std::make_shared<Connection>(PrivateTag{}, std::move(stream), role, alreadyRead, maxMessage);
}

Connection::Connection(PrivateTag, net::Stream stream, Role role, std::string_view alreadyRead,
                       std::uint64_t maxMessage)
    : stream_(std::move(stream)),
      role_(role),
      reader_(role, role == Role::Server ? kServerReadBuffer : kClientReadBuffer, maxMessage),
      writeLock_(stream_.get_executor()),
      quiet_([this] {
          wentQuiet_ = true;
          quietCancel_.emit(asio::cancellation_type::terminal);
      }) {
    if (!alreadyRead.empty()) reader_.preload(alreadyRead);
    // OpenSSL would free and allocate its record buffers around every record;
    // here they are kept while the connection talks and freed when it goes
    // quiet (releaseQuietBuffers).
    if (auto* tls = stream_.tls()) {
        SSL_clear_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // What a node sends is the screen: large updates, several records at once.
        if (role == Role::Client) tls->readInLargePieces();
    }
}

void Connection::releaseQuietBuffers() {
    reader_.releaseIdleBuffer();
    // Quiet means quiet for reading; a write may still be under way toward a
    // peer that does not read, and its batch stays until it is done.
    if (!writeLock_.held()) {
        batch_.reset();
        batchCapacity_ = 0;
    }
    if (auto* tls = stream_.tls()) tls->releaseBuffers();
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    writeLock_.shut();
    stream_.close();
}

Result<Message> Connection::failRead(Error error) {
    readError_ = error;
    return error;
}

Error Connection::readError(const boost::system::error_code& ec) const {
    if (closed_) return kClosed;
    // A TLS peer that just drops TCP shows as a truncated stream: still the end of the stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return {ErrorKind::Closed, "websocket: close 1006 (abnormal closure): unexpected EOF"};
    return {ErrorKind::Closed, "read: " + ec.message()};
}

bool Connection::tlsHoldsInput() {
    auto* tls = stream_.tls();
    if (!tls) return false;
    return tls->holdsInput();
}

asio::awaitable<Result<Message>> Connection::readMessage() {
    if (readError_) co_return *readError_;
    for (;;) {
        if (closed_) co_return failRead(kClosed);
        ReadEvent ev = reader_.next();
        switch (ev.kind) {
            case ReadEvent::Kind::NeedMore: {
                if (reader_.isEmpty() && !tlsHoldsInput() && reader_.capacity() == 0) {
                    // Quiet for a while, or new and not yet spoken to: wait
                    // holding no buffer. OpenSSL may still hold the record
                    // buffers of the handshake and the opening request.
                    if (auto* tls = stream_.tls()) tls->releaseBuffers();
                    auto [ec] = co_await stream_.async_wait_readable(as_tuple(use_awaitable));
                    if (ec) co_return failRead(readError(ec));
                } else if (reader_.holdsLargeBuffer() && !tlsHoldsInput() && stream_.available() == 0) {
                    // After a large message: back to the small buffer unless
                    // the peer keeps streaming.
                    reader_.releaseIdleBuffer();
                }
                // Between messages the read may wait long: if it waits past the
                // quiet time, it is cancelled and the buffers go (see quiet_).
                const bool betweenMessages = reader_.isEmpty() && !tlsHoldsInput();
                if (!betweenMessages && stream_.lastReadLeftEmpty()) {
                    // The rest of a message may be long in coming, and no quiet
                    // time ends this wait: look at the socket first, so that a
                    // reset that came in with the last part is not missed.
                    auto [ec] = co_await stream_.async_wait_readable(as_tuple(use_awaitable));
                    if (ec) co_return failRead(readError(ec));
                }
                const auto space = reader_.prepare();
                if (betweenMessages) quiet_.enter(stream_.get_executor());
                auto [ec, n] = co_await stream_.async_read_some(
                    asio::buffer(space.data(), space.size()),
                    asio::bind_cancellation_slot(quietCancel_.slot(), as_tuple(use_awaitable)));
                if (betweenMessages) quiet_.leave();
                if (ec == asio::error::operation_aborted && wentQuiet_ && !closed_) {
                    wentQuiet_ = false;
                    releaseQuietBuffers();
                    break;
                }
                if (ec) co_return failRead(readError(ec));
                reader_.commit(n);
                break;
            }
            case ReadEvent::Kind::Message:
                co_return Message{ev.type, ev.payload, ev.headroom};
            case ReadEvent::Kind::Ping: {
                // (co_await stays out of conditions: GCC 12 miscompiles some of those.)
                auto answered = co_await writeControl(Opcode::Pong, ev.payload);
                if (!answered) co_return failRead(answered.failure());
                break;
            }
            case ReadEvent::Kind::Pong:
                break;
            case ReadEvent::Kind::Close: {
                std::string text = "websocket: close " + std::to_string(ev.closeCode);
                if (!ev.payload.empty()) text += ": " + std::string(ev.payload.data(), ev.payload.size());
                // The answer echoes the code without a reason; 1005 means there was none to echo.
                char body[2] = {static_cast<char>(ev.closeCode >> 8), static_cast<char>(ev.closeCode & 0xff)};
                const std::size_t bodySize = ev.closeCode == 1005 ? 0 : 2;
                // The answering close is a courtesy to a peer that is leaving: the read
                // ends with the peer's close whether or not the answer goes out.
                (void)co_await writeControl(Opcode::Close, {body, bodySize});
                co_return failRead({ErrorKind::Refused, std::move(text)});
            }
            case ReadEvent::Kind::TooBig: {
                static constexpr char kBody[] = "\x03\xf1message too big";  // 1009
                // The read fails with the cause either way; the close frame only tells the peer.
                (void)co_await writeControl(Opcode::Close, {kBody, sizeof kBody - 1});
                co_return failRead({ErrorKind::Invalid, "websocket: close 1009 (message too big)"});
            }
            case ReadEvent::Kind::Violation: {
                std::string body = {static_cast<char>(1002 >> 8), static_cast<char>(1002 & 0xff)};
                body += ev.reason;
                if (body.size() > kMaxControlPayload) body.resize(kMaxControlPayload);
                (void)co_await writeControl(Opcode::Close, body);  // as above: only tells the peer
                co_return failRead({ErrorKind::Invalid, "websocket: " + ev.reason});
            }
        }
    }
}

Status Connection::writeRefusal() const {
    if (closed_) return kClosed;
    if (closeSent_) return kCloseSent;
    if (writeError_) return *writeError_;
    return {};
}

asio::awaitable<Status> Connection::writeBytes(asio::const_buffer data) {
    // Try without suspending first: the bytes usually fit in the socket's
    // buffer, and then the write needs no completion.
    boost::system::error_code ec;
    const std::size_t n = closed_ ? 0 : stream_.writeNow(data, ec);
    if (!ec && n == data.size()) {
        if (!stream_.holdsOutput()) co_return Status{};
        // A large write's last records may still wait for room in the socket.
        std::tie(ec) = co_await stream_.async_flush(as_tuple(use_awaitable));
        co_return writeOutcome(ec);
    }
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(stream_, data + n, as_tuple(use_awaitable));
    co_return writeOutcome(ec);
}

Status Connection::writeOutcome(const boost::system::error_code& ec) {
    if (!ec) return {};
    // Part of a frame may have gone out: nothing can be written after it.
    writeError_ = closed_ ? kClosed : Error{ErrorKind::Closed, "write: " + ec.message()};
    return *writeError_;
}

template <class Buffers>
asio::awaitable<Status> Connection::writeSequence(const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(stream_, buffers, as_tuple(use_awaitable));
    co_return writeOutcome(ec);
}

asio::awaitable<Status> Connection::writeMessage(MessageType type, std::span<const char> payload) {
    if (auto refusal = writeRefusal(); !refusal) co_return refusal;
    const bool locked = co_await writeLock_.lock();
    if (!locked) co_return kClosed;
    WriteLock::Holder held(writeLock_);
    if (auto refusal = writeRefusal(); !refusal) co_return refusal;
    co_return co_await writeLocked(type, payload);
}

asio::awaitable<Status> Connection::writeMessage(const Message& message) {
    if (auto refusal = writeRefusal(); !refusal) co_return refusal;
    const bool locked = co_await writeLock_.lock();
    if (!locked) co_return kClosed;
    WriteLock::Holder held(writeLock_);
    if (auto refusal = writeRefusal(); !refusal) co_return refusal;

    const std::size_t len = message.payload.size();
    char* payload = message.payload.data();
    if (role_ == Role::Server) {
        const std::size_t hl = frameHeaderSize(len, false);
        if (message.headroom >= hl) {
            writeFrameHeader(payload - hl, true, opcodeOf(message.type), len, nullptr);
            co_return co_await writeBytes(asio::buffer(payload - hl, hl + len));
        }
    } else if (len <= kClientFramePayload) {
        const std::size_t hl = frameHeaderSize(len, true);
        if (message.headroom >= hl) {
            MaskKey key;
            if (!nextMaskKey(key)) co_return kNoRandom;
            writeFrameHeader(payload - hl, true, opcodeOf(message.type), len, &key);
            maskInPlace(payload, len, key);
            co_return co_await writeBytes(asio::buffer(payload - hl, hl + len));
        }
    }
    co_return co_await writeLocked(message.type, {payload, len});
}

asio::awaitable<Status> Connection::writeLocked(MessageType type, std::span<const char> payload) {
    const std::size_t total = payload.size();
    if (role_ == Role::Server) {
        // One frame whatever the size; the payload is sent from where it lies.
        char header[kMaxHeaderSize];
        const std::size_t hl = writeFrameHeader(header, true, opcodeOf(type), total, nullptr);
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(header, hl), asio::buffer(payload.data(), total)};
        co_return co_await writeSequence(buffers);
    }

    // Client role: frames of at most 4096 bytes, each with its own key, masked
    // while copied into a batch buffer so each batch is one write.
    const std::size_t frames = total == 0 ? 1 : (total + kClientFramePayload - 1) / kClientFramePayload;
    const std::size_t framedTotal = total + frames * frameHeaderSize(std::min(total, kClientFramePayload), true);
    const std::size_t batchCapacity =
        std::min(framedTotal, kFramesPerBatch * (kClientFramePayload + frameHeaderSize(kClientFramePayload, true)));
    // Kept while the connection talks (a large message is usually one of
    // many), given back with the read buffer when it goes quiet.
    if (batchCapacity_ < batchCapacity) {
        batch_ = std::make_unique_for_overwrite<char[]>(batchCapacity);
        batchCapacity_ = batchCapacity;
    }
    char* const batch = batch_.get();
    std::size_t used = 0;
    std::size_t offset = 0;
    do {
        const std::size_t chunk = std::min(kClientFramePayload, total - offset);
        const std::size_t hl = frameHeaderSize(chunk, true);
        if (used + hl + chunk > batchCapacity) {
            auto written = co_await writeBytes(asio::buffer(batch, used));
            if (!written) co_return written;
            used = 0;
        }
        MaskKey key;
        if (!nextMaskKey(key)) co_return kNoRandom;
        const bool fin = offset + chunk == total;
        const Opcode opcode = offset == 0 ? opcodeOf(type) : Opcode::Continuation;
        used += writeMaskedFrame(batch + used, fin, opcode, payload.data() + offset, chunk, key);
        offset += chunk;
    } while (offset < total);
    co_return co_await writeBytes(asio::buffer(batch, used));
}

asio::awaitable<Status> Connection::writeControl(Opcode opcode, std::span<const char> payload) {
    if (closed_) co_return kClosed;
    if (closeSent_ || writeError_) co_return Status{};  // dropped
    const auto deadline = Clock::now() + kControlWait;
    const bool locked = co_await writeLock_.lock(deadline);
    if (!locked) {
        if (closed_) co_return kClosed;
        co_return Status{};  // the lock stayed busy for a second: dropped
    }
    WriteLock::Holder held(writeLock_);
    if (closed_) co_return kClosed;
    if (closeSent_ || writeError_) co_return Status{};

    char frame[kMaxHeaderSize + kMaxControlPayload];
    const std::size_t n = std::min(payload.size(), kMaxControlPayload);
    std::size_t hl;
    if (role_ == Role::Client) {
        MaskKey key;
        if (!nextMaskKey(key)) co_return kNoRandom;
        hl = writeMaskedFrame(frame, true, opcode, payload.data(), n, key) - n;
    } else {
        hl = writeFrameHeader(frame, true, opcode, n, nullptr);
        if (n) std::memcpy(frame + hl, payload.data(), n);
    }
    if (opcode == Opcode::Close) closeSent_ = true;

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(stream_.get_executor(), deadline);
    auto outcome = co_await (writeBytes(asio::buffer(frame, hl + n)) || timer.async_wait(as_tuple(use_awaitable)));
    if (outcome.index() == 1) {
        // The peer does not take the frame within the second. It may have gone
        // out in part, so the connection cannot carry another frame.
        writeError_ = Error{ErrorKind::Closed, "websocket: control frame write timed out"};
        co_return Status{};
    }
    co_return std::get<0>(std::move(outcome));
}

}  // namespace cg::ws
