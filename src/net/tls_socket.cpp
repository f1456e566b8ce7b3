#include "net/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "net/socket_read.hpp"

namespace cg::net {
namespace {

// A BIO on a socket descriptor, as OpenSSL's own socket BIO but writing with
// MSG_NOSIGNAL (a peer gone away must be an error, not SIGPIPE) and keeping
// the errno of a failed call for the error report.
struct SocketState {
    int fd = -1;
    int lastErrno = 0;
    // The last recv left the socket empty (see receive).
    bool drained = false;

    // While a large write is encrypted, its records are gathered here and go
    // out in one send: on loopback and on real links alike, every send wakes
    // the peer and pays the stack's per-call cost, and a 64 KiB message is
    // five records.
    bool gathering = false;
    std::unique_ptr<char[]> gathered;
    std::size_t gatheredCapacity = 0;
    std::size_t gatheredLength = 0;
    std::size_t gatheredSent = 0;

    bool holdsGathered() const { return gatheredSent < gatheredLength; }
};

SocketState& state(BIO* bio) { return *static_cast<SocketState*>(BIO_get_data(bio)); }

// EINTR counts as well, so an interrupted call is retried after a readiness wait instead of ending
// the connection.
bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Sends what was gathered; false when some is left (lastErrno says why).
bool sendGathered(SocketState& s) {
    while (s.holdsGathered()) {
        const ssize_t n =
            ::send(s.fd, s.gathered.get() + s.gatheredSent, s.gatheredLength - s.gatheredSent, MSG_NOSIGNAL);
        if (n < 0) {
            s.lastErrno = errno;
            return false;
        }
        s.gatheredSent += static_cast<std::size_t>(n);
    }
    s.gatheredLength = s.gatheredSent = 0;
    return true;
}

int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    auto& s = state(bio);
    // Gathered bytes go before anything else, and a record that does not fit
    // beside them makes room first.
    if (s.holdsGathered() && (!s.gathering || s.gatheredLength + size > s.gatheredCapacity) && !sendGathered(s)) {
        if (transient(s.lastErrno)) BIO_set_retry_write(bio);
        return 0;
    }
    if (s.gathering && size <= s.gatheredCapacity - s.gatheredLength) {
        std::memcpy(s.gathered.get() + s.gatheredLength, data, size);
        s.gatheredLength += size;
        *written = size;
        return 1;
    }
    const ssize_t n = ::send(s.fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
    }
    s.lastErrno = errno;
    if (transient(s.lastErrno)) BIO_set_retry_write(bio);
    return 0;
}

int socketRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    auto& s = state(bio);
    const Received r = receive(s.fd, data, size);
    s.drained = r.empty;
    if (r.bytes > 0) {
        *read = static_cast<std::size_t>(r.bytes);
        return 1;
    }
    if (r.bytes == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    } else {
        s.lastErrno = r.error;
        if (transient(s.lastErrno)) BIO_set_retry_read(bio);
    }
    return 0;
}

long socketControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default:
            return 0;
    }
}

int socketCreate(BIO* bio) {
    BIO_set_data(bio, new SocketState);
    BIO_set_init(bio, 1);
    return 1;
}

int socketDestroy(BIO* bio) {
    delete static_cast<SocketState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const kMethod = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "consolegate socket");
        BIO_meth_set_write_ex(m, socketWrite);
        BIO_meth_set_read_ex(m, socketRead);
        BIO_meth_set_ctrl(m, socketControl);
        BIO_meth_set_create(m, socketCreate);
        BIO_meth_set_destroy(m, socketDestroy);
        return m;
    }();
    return kMethod;
}

}  // namespace

TlsSocket::TlsSocket(tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    if (!ssl_) throw boost::system::system_error(asio::error::no_memory, "SSL_new");
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    BIO* bio = BIO_new(socketMethod());
    if (!bio) throw boost::system::system_error(asio::error::no_memory, "BIO_new");
    state(bio).fd = socket_.native_handle();
    reportInputLeft(socket_.native_handle());
    SSL_set_bio(ssl_.get(), bio, bio);
    // Whole records are written and retried with the rest of the caller's
    // buffer, which may have moved; read-ahead takes what the socket has in one
    // call instead of a header and a body.
    SSL_set_mode(ssl_.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_.get(), 1);
}

bool TlsSocket::holdsInput() const { return SSL_has_pending(ssl_.get()) == 1; }

// One OpenSSL call, and what its failure means in Asio's terms.
template <class Call>
TlsSocket::Step TlsSocket::attemptOnce(Call call, bool& succeeded) {
    auto& socketState = state(SSL_get_rbio(ssl_.get()));
    socketState.lastErrno = 0;
    ERR_clear_error();
    const int result = call();
    succeeded = result == 1;
    if (succeeded) return {Want::Nothing, {}};
    const int kind = SSL_get_error(ssl_.get(), result);
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    switch (kind) {
        case SSL_ERROR_WANT_READ:
            return {Want::Read, {}};
        case SSL_ERROR_WANT_WRITE:
            return {Want::Write, {}};
        case SSL_ERROR_ZERO_RETURN:
            return {Want::Nothing, asio::error::eof};
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return {Want::Nothing, asio::ssl::error::stream_truncated};
            return {Want::Nothing, {static_cast<int>(queued), asio::error::get_ssl_category()}};
        case SSL_ERROR_SYSCALL:
            if (queued != 0) return {Want::Nothing, {static_cast<int>(queued), asio::error::get_ssl_category()}};
            if (socketState.lastErrno != 0)
                return {Want::Nothing, {socketState.lastErrno, boost::system::system_category()}};
            return {Want::Nothing, asio::ssl::error::stream_truncated};
        default:
            return {Want::Nothing, asio::ssl::error::unexpected_result};
    }
}

void TlsSocket::enterRole(handshake_type role) {
    if (role == asio::ssl::stream_base::client)
        SSL_set_connect_state(ssl_.get());
    else
        SSL_set_accept_state(ssl_.get());
}

TlsSocket::Step TlsSocket::handshakeStep() {
    // The BIO keeps its descriptor number after the socket is closed, and the system may give that
    // number to another connection. The read and write steps check for the same reason.
    if (!socket_.is_open()) return {Want::Nothing, asio::error::bad_descriptor};
    bool succeeded = false;
    return attemptOnce([this] { return SSL_do_handshake(ssl_.get()); }, succeeded);
}

// Both directions move as much as they can without waiting: a read takes every
// record OpenSSL already holds, a write as many records as the socket accepts,
// so a burst costs one completion rather than one per record.
TlsSocket::Step TlsSocket::readStep(asio::mutable_buffer target, std::size_t& done) {
    if (readError_) return {Want::Nothing, *std::exchange(readError_, std::nullopt)};
    if (!socket_.is_open()) return {Want::Nothing, asio::error::bad_descriptor};
    auto* data = static_cast<char*>(target.data());
    while (done < target.size()) {
        std::size_t n = 0;
        bool succeeded = false;
        const Step step =
            attemptOnce([&] { return SSL_read_ex(ssl_.get(), data + done, target.size() - done, &n); }, succeeded);
        if (succeeded) {
            done += n;
            if (!holdsInput()) break;
            continue;
        }
        if (done == 0) return step;
        if (step.want == Want::Nothing) readError_ = step.error;
        break;
    }
    return {Want::Nothing, {}};
}

ReadAttempt TlsSocket::attemptRead(asio::mutable_buffer target, boost::system::error_code& ec, std::size_t& done) {
    readLeftEmpty_ = false;
    const Step step = readStep(target, done);
    const bool emptied = std::exchange(state(SSL_get_rbio(ssl_.get())).drained, false);
    switch (step.want) {
        case Want::Read:
            return ReadAttempt::NotReady;
        case Want::Write:
            readWantsWrite_ = true;
            return ReadAttempt::Done;
        case Want::Nothing:
            break;
    }
    ec = step.error;
    // Empty only when the socket is, and OpenSSL kept nothing of what it read.
    readLeftEmpty_ = !ec && emptied && !holdsInput();
    return readLeftEmpty_ ? ReadAttempt::DoneEmpty : ReadAttempt::Done;
}

std::size_t TlsSocket::writeNow(asio::const_buffer source, boost::system::error_code& ec) {
    std::size_t done = 0;
    const Step step = writeStep(source, done);
    // A full socket is not an error: ec stays untouched and the count, possibly 0, tells the
    // caller what is left to send.
    if (step.want == Want::Nothing && step.error) ec = step.error;
    return done;
}

bool TlsSocket::holdsOutput() const { return state(SSL_get_wbio(ssl_.get())).holdsGathered(); }

void TlsSocket::releaseBuffers() {
    SSL_free_buffers(ssl_.get());
    auto& s = state(SSL_get_wbio(ssl_.get()));
    if (!s.holdsGathered()) {
        s.gathered.reset();
        s.gatheredCapacity = 0;
    }
}

void TlsSocket::readInLargePieces() { SSL_set_default_read_buffer_len(ssl_.get(), kLargeReadBuffer); }

// What a write gathered and could not send at once goes first; the write
// completes only when it is gone.
TlsSocket::Step TlsSocket::sendGatheredStep() {
    auto& s = state(SSL_get_wbio(ssl_.get()));
    if (sendGathered(s)) return {Want::Nothing, {}};
    if (transient(s.lastErrno)) return {Want::Write, {}};
    return {Want::Nothing, {s.lastErrno, boost::system::system_category()}};
}

TlsSocket::Step TlsSocket::writeStep(asio::const_buffer source, std::size_t& done) {
    if (writeError_) return {Want::Nothing, *std::exchange(writeError_, std::nullopt)};
    if (!socket_.is_open()) return {Want::Nothing, asio::error::bad_descriptor};
    auto& s = state(SSL_get_wbio(ssl_.get()));
    if (s.holdsGathered()) {
        const Step sent = sendGatheredStep();
        if (sent.want != Want::Nothing || sent.error) return sent;
    }
    const auto* data = static_cast<const char*>(source.data());
    // One record's worth goes out as it is; more is gathered into one send.
    s.gathering = source.size() - done > kRecordSize;
    if (s.gathering && !s.gathered) {
        s.gathered = std::make_unique_for_overwrite<char[]>(kGatherCapacity);
        s.gatheredCapacity = kGatherCapacity;
    }
    while (done < source.size()) {
        std::size_t n = 0;
        bool succeeded = false;
        const Step step =
            attemptOnce([&] { return SSL_write_ex(ssl_.get(), data + done, source.size() - done, &n); }, succeeded);
        if (succeeded) {
            done += n;
            continue;
        }
        if (done == 0 && !s.holdsGathered()) {
            s.gathering = false;
            return step;
        }
        if (step.want == Want::Nothing) writeError_ = step.error;
        break;
    }
    s.gathering = false;
    if (s.holdsGathered()) {
        const Step sent = sendGatheredStep();
        // A failure there is the next write's, like any failure after some bytes moved.
        if (sent.error) writeError_ = sent.error;
        if (sent.want != Want::Nothing) return sent;
    }
    // A connection that gives OpenSSL's buffers back after every record (not a
    // relay's) gives this one back after every write.
    if (s.gathered && !s.holdsGathered() && (SSL_get_mode(ssl_.get()) & SSL_MODE_RELEASE_BUFFERS) != 0) {
        s.gathered.reset();
        s.gatheredCapacity = 0;
    }
    return {Want::Nothing, {}};
}

}  // namespace cg::net
