#include "wire.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace cgbench {

namespace {
// Makes socket operations hand back their error code as a value, so the coroutines below test `ec`
// instead of catching exceptions.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Stream

Stream::Stream(tcp::socket socket) : socket_(std::move(socket)) {
    // tryRead and writeAll call recv, send and OpenSSL directly and count on "would block"
    // answers. On a blocking socket they would stall the thread and every coroutine running on it.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

Stream::~Stream() { close(); }

// Can be called repeatedly: is_open() turns later calls into no-ops, so an explicit close followed
// by the destructor is fine. Closing also ends a pending async_wait with an error, and from then
// on tryRead reports 0 and writeAll reports false.
void Stream::close() {
    boost::system::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

// Drives OpenSSL by hand: try a step, see which direction it is waiting for, suspend until the
// socket is ready that way, then try again. Once ssl_ is set, tryRead and writeAll go through TLS,
// so this must run before any application data is exchanged.
asio::awaitable<bool> Stream::handshake(SSL_CTX* ctx, bool server, const std::string& serverName) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) co_return false;
    // SSL_set_fd does not take ownership of the descriptor; socket_ still closes it.
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    if (server) {
        SSL_set_accept_state(ssl_.get());
    } else {
        SSL_set_connect_state(ssl_.get());
        if (!serverName.empty() && !std::isdigit(static_cast<unsigned char>(serverName[0])))
            SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
    }
    for (;;) {
        // SSL_get_error also looks at the thread's error queue. An entry left by another
        // connection on this thread would make a harmless "want read" look like a failure, so the
        // queue is emptied before the call.
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_.get());
        if (r == 1) co_return true;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ) {
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
            if (ec) co_return false;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
            if (ec) co_return false;
        } else {
            co_return false;
        }
    }
}

asio::awaitable<bool> Stream::handshakeClient(SSL_CTX* ctx, const std::string& serverName) {
    return handshake(ctx, false, serverName);
}
asio::awaitable<bool> Stream::handshakeServer(SSL_CTX* ctx) { return handshake(ctx, true, {}); }

// Reads without waiting. A positive result is a byte count, 0 means the connection has ended or
// failed, and -1 means nothing is available yet. Callers must keep 0 and -1 apart: readSome waits
// on -1 but passes 0 on as the end.
long Stream::tryRead(char* data, std::size_t size) {
    if (!socket_.is_open()) return 0;
    if (ssl_) {
        ERR_clear_error();
        // SSL_read takes an int, so the size is capped at 1 GiB to keep the cast from overflowing.
        const int r = SSL_read(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
        return 0;
    }
    for (;;) {
        const ssize_t r = ::recv(socket_.native_handle(), data, size, 0);
        if (r > 0) return r;
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return 0;
    }
}

// Watches the socket itself, not bytes OpenSSL may already have taken from it. Wait here after
// tryRead has returned -1; otherwise buffered TLS data could sit unread while the socket stays
// quiet. An error is dropped because the next tryRead will meet it.
asio::awaitable<void> Stream::waitReadable() {
    if (!socket_.is_open()) co_return;
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
    (void)ec;
}

// Returns as soon as some bytes are there, not when the buffer is full. The size must be above
// zero: recv with a zero size returns 0, which would be taken for the end of the connection.
asio::awaitable<std::size_t> Stream::readSome(char* data, std::size_t size) {
    for (;;) {
        const long r = tryRead(data, size);
        if (r >= 0) co_return static_cast<std::size_t>(r);
        if (!socket_.is_open()) co_return 0;
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec) co_return 0;
    }
}

// Sends the whole range or returns false, in which case part of it may already be on the wire. It
// can suspend halfway through a frame, so one write on a stream must finish before the next
// starts, and the caller's bytes must stay alive until then.
asio::awaitable<bool> Stream::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        if (!socket_.is_open()) co_return false;
        long written = 0;
        bool wantRead = false;
        if (ssl_) {
            ERR_clear_error();
            const int r = SSL_write(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (r > 0) {
                written = r;
            } else {
                const int e = SSL_get_error(ssl_.get(), r);
                if (e == SSL_ERROR_WANT_READ) {
                    // TLS can need incoming protocol data before it can send more. Waiting for
                    // writability here would return at once again and again, so the direction is
                    // remembered for the wait below.
                    wantRead = true;
                    written = -1;
                } else if (e == SSL_ERROR_WANT_WRITE) {
                    written = -1;
                } else {
                    co_return false;
                }
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which ends in
            // false, instead of a SIGPIPE that would kill the process.
            const ssize_t r = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
            if (r >= 0) {
                written = r;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                written = -1;
            } else {
                co_return false;
            }
        }
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        auto [ec] = co_await socket_.async_wait(wantRead ? tcp::socket::wait_read : tcp::socket::wait_write, use_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

SSL_CTX* clientTlsContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(
            c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
        return c;
    }();
    return ctx;
}

SSL_CTX* serverTlsContext(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(c);
        return nullptr;
    }
    // Idle consoles should cost the backend little, as on a node.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    return c;
}

asio::awaitable<std::optional<tcp::socket>> connectTo(asio::any_io_executor ex, const std::string& host,
                                                      unsigned short port) {
    boost::system::error_code ec;
    const std::string h = host == "localhost" ? "127.0.0.1" : host;
    auto address = asio::ip::make_address(h, ec);
    if (ec) co_return std::nullopt;
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(tcp::endpoint(address, port), use_tuple);
    if (cec) co_return std::nullopt;
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::optional<tcp::socket>(std::move(socket));
}

// ---------------------------------------------------------------------------------------------
// Framing

int parseFrameHeader(const char* p, std::size_t n, FrameHeader& h) {
    if (n < 2) return 0;
    const auto b0 = static_cast<std::uint8_t>(p[0]);
    const auto b1 = static_cast<std::uint8_t>(p[1]);
    if (b0 & 0x70) return -1;  // no extension was negotiated
    h.fin = b0 & 0x80;
    h.opcode = b0 & 0x0f;
    h.masked = b1 & 0x80;
    std::size_t size = 2;
    std::uint64_t len = b1 & 0x7f;
    // The seven-bit length has two escape values: 126 means that a 16-bit big-endian length
    // follows, 127 a 64-bit one.
    if (len == 126) {
        if (n < 4) return 0;
        len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[2])) << 8) | static_cast<std::uint8_t>(p[3]);
        size = 4;
    } else if (len == 127) {
        if (n < 10) return 0;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(p[2 + i]);
        size = 10;
    }
    if (h.masked) {
        if (n < size + 4) return 0;
        std::memcpy(h.mask, p + size, 4);
        size += 4;
    }
    // Control frames may not be fragmented or carry more than 125 bytes. Client::readMessage
    // relies on this when it holds a control payload in memory and echoes it.
    if (h.opcode >= 8 && (len > 125 || !h.fin)) return -1;
    h.length = len;
    return static_cast<int>(size);
}

// Writes the shortest of the three length forms. A length of 300 with a mask becomes FE 01 2C and
// then the key; 65536 is the first length to need the eight-byte form. A null mask leaves the mask
// bit clear and adds no key.
void appendFrameHeader(std::string& out, std::uint8_t opcode, bool fin, std::uint64_t length,
                       const std::uint8_t* mask) {
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    if (length < 126) {
        out.push_back(static_cast<char>(maskBit | static_cast<char>(length)));
    } else if (length < 65536) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xff));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    }
    if (mask) out.append(reinterpret_cast<const char*>(mask), 4);
}

// XORs in place, so the same call both masks and unmasks. The offset is how many payload bytes
// came before this piece: with offset 5 the first byte uses mask[1]. This lets a payload be
// handled in pieces of any size.
void applyMask(char* data, std::size_t size, const std::uint8_t mask[4], std::size_t offset) {
    std::uint8_t rotated[8];
    // The four-byte key is repeated over eight bytes, already turned to the offset, so one 64-bit
    // XOR covers eight payload bytes. memcpy avoids unaligned access.
    for (int i = 0; i < 8; ++i) rotated[i] = mask[(offset + static_cast<std::size_t>(i)) & 3];
    std::uint64_t m8;
    std::memcpy(&m8, rotated, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= m8;
        std::memcpy(data + i, &v, 8);
    }
    // i is a multiple of 8 when the tail starts, so i & 7 picks up the key at the right place.
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i & 7]);
}

// The state belongs to the thread and is seeded on that thread's first call, so no lock is needed.
std::uint64_t nextRandom() {
    thread_local std::uint64_t state = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9e3779b97f4a7c15ULL;
    }();
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // The product is only the output; it is not stored back, so the shift sequence above goes on
    // undisturbed.
    return state * 2685821657736338717ULL;
}

// Appends to whatever out already holds, so several frames can be gathered into one write. The
// payload is copied first and masked in the copy, which leaves the caller's bytes as they were.
void appendFrame(std::string& out, std::uint8_t opcode, std::string_view payload, bool masked, bool fin) {
    std::uint8_t key[4];
    if (masked) {
        const std::uint64_t r = nextRandom();
        std::memcpy(key, &r, 4);
    }
    appendFrameHeader(out, opcode, fin, payload.size(), masked ? key : nullptr);
    // Taken after the header is in place, so that masking starts at the payload and spares the
    // header and any earlier frames.
    const std::size_t at = out.size();
    out.append(payload);
    if (masked) applyMask(out.data() + at, payload.size(), key);
}

std::string makeFrame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin) {
    std::string out;
    // 14 is the largest header: 2 fixed bytes, 8 of length and 4 of mask.
    out.reserve(payload.size() + 14);
    appendFrame(out, opcode, payload, masked, fin);
    return out;
}

// Replaces whatever is buffered, so it belongs before the first read. openClient uses it for
// frames that arrived in the same read as the HTTP answer and would otherwise be lost.
void FrameReader::preload(std::string_view bytes) {
    if (bytes.size() > buffer_.size()) buffer_.resize(bytes.size());
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    begin_ = 0;
    end_ = bytes.size();
}

// Makes at least `need` unread bytes available between begin_ and end_, or returns false when the
// stream ends first. It may move or reallocate the buffer, so pointers into it do not survive the
// call.
asio::awaitable<bool> FrameReader::fill(Stream& stream, std::size_t need) {
    while (end_ - begin_ < need) {
        // Unread bytes are moved to the front only when the space behind begin_ is too small or
        // nothing is unread. Together with the resize below this leaves at least one free byte at
        // end_, so readSome is never given a zero size.
        if (begin_ > 0 && (buffer_.size() - begin_ < need || begin_ == end_)) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() < need) buffer_.resize(need);
        const std::size_t n = co_await stream.readSome(buffer_.data() + end_, buffer_.size() - end_);
        if (n == 0) co_return false;
        end_ += n;
    }
    co_return true;
}

asio::awaitable<bool> FrameReader::nextIfReady(Stream& stream, FrameHeader& h, std::string* payload, bool& wouldBlock,
                                               bool dataToo) {
    wouldBlock = false;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        const long r = stream.tryRead(buffer_.data(), buffer_.size());
        if (r < 0) {
            wouldBlock = true;
            co_return false;
        }
        if (r == 0) co_return false;
        end_ = static_cast<std::size_t>(r);
    }
    co_return co_await next(stream, h, payload, dataToo);
}

// Reads one frame and appends its payload, unmasked, without clearing the string first; that is
// how fragments add up to a message. A null payload still consumes the bytes, which keeps the
// reader at a frame boundary.
asio::awaitable<bool> FrameReader::next(Stream& stream, FrameHeader& h, std::string* payload, bool dataToo) {
    int headerSize = 0;
    for (;;) {
        headerSize = parseFrameHeader(buffer_.data() + begin_, end_ - begin_, h);
        if (headerSize < 0) co_return false;
        if (headerSize > 0) break;
        // Asks for one byte more than is buffered, because the header's full size is unknown until
        // its first bytes are parsed.
        const bool filled = co_await fill(stream, end_ - begin_ + 1);
        if (!filled) co_return false;
    }
    begin_ += static_cast<std::size_t>(headerSize);
    // Data payloads are skipped when unwanted, but control payloads are still delivered, since a
    // ping's body is needed for its answer.
    if (!dataToo && h.opcode < 8) payload = nullptr;
    std::uint64_t left = h.length;
    std::size_t maskOffset = 0;
    // Takes the payload in buffer-sized pieces, so a large frame does not make the read buffer
    // grow. maskOffset carries the key position across pieces: after a first piece of 10 bytes,
    // the next starts at mask[2].
    while (left > 0) {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            const std::size_t n = co_await stream.readSome(buffer_.data(), buffer_.size());
            if (n == 0) co_return false;
            end_ = n;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, end_ - begin_));
        if (payload) {
            const std::size_t at = payload->size();
            payload->append(buffer_.data() + begin_, take);
            if (h.masked) applyMask(payload->data() + at, take, h.mask, maskOffset);
        }
        maskOffset += take;
        begin_ += take;
        left -= take;
    }
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// Client

asio::awaitable<bool> Client::readMessage(std::string& payload, std::uint8_t& opcode) {
    payload.clear();
    opcode = 0;
    for (;;) {
        FrameHeader h;
        if (!stream) co_return false;
        const bool framed = co_await reader.next(*stream, h, &payload);
        if (!framed) {
            if (error.empty()) error = "connection ended";
            co_return false;
        }
        if (h.opcode >= 8) {
            // The control frame's payload was appended to `payload`: take it back out.
            const std::string body = payload.substr(payload.size() - h.length);
            // With 10 bytes of an unfinished message and a 4-byte ping, payload holds 14 bytes and
            // is cut back to 10, so the next fragment joins on correctly.
            payload.resize(payload.size() - h.length);
            if (h.opcode == Ping) {
                const std::string pong = makeFrame(Pong, body, true);
                const bool written = co_await stream->writeAll(pong);
                if (!written) co_return false;
            } else if (h.opcode == Close) {
                if (error.empty()) error = "close received";
                // The answer repeats just the two-byte status code and leaves out any reason text;
                // an empty body gives an empty answer.
                const std::string close = makeFrame(Close, body.substr(0, 2), true);
                co_await stream->writeAll(close);
                stream->close();
                co_return false;
            }
            continue;
        }
        // Continuation frames carry no type of their own, so the one from the first fragment is
        // kept.
        if (h.opcode != Continuation) opcode = h.opcode;
        if (h.fin) co_return true;
    }
}

asio::awaitable<bool> Client::writeMessage(std::uint8_t opcode, std::string_view payload) {
    if (!stream) co_return false;
    const std::string frame = makeFrame(opcode, payload, true);
    co_return co_await stream->writeAll(frame);
}

// Sends a close frame and reads until the peer's close, a failed read or 64 frames, then closes
// the socket. It reads frames itself, so no other read may be running on this client.
asio::awaitable<void> Client::closeGracefully() {
    if (!stream || !stream->isOpen()) co_return;
    // 0x03E8 is 1000 in network byte order, the WebSocket status for a normal closure.
    const char code[2] = {0x03, static_cast<char>(0xe8)};
    const std::string close = makeFrame(Close, std::string_view(code, 2), true);
    const bool written = co_await stream->writeAll(close);
    if (!written) co_return;
    for (int i = 0; i < 64; ++i) {  // data still in flight may come before the answer
        FrameHeader h;
        const bool framed = co_await reader.next(*stream, h, nullptr);
        if (!framed) break;
        if (h.opcode == Close) break;
    }
    stream->close();
}

std::optional<Target> parseUrl(const std::string& url) {
    Target t;
    std::string_view rest = url;
    if (rest.starts_with("wss://") || rest.starts_with("https://")) {
        t.tls = true;
    } else if (!(rest.starts_with("ws://") || rest.starts_with("http://"))) {
        return std::nullopt;
    }
    rest.remove_prefix(rest.find("//") + 2);
    const auto slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
        t.host = std::string(hostPort);
        t.port = t.tls ? 443 : 80;
    } else {
        t.host = std::string(hostPort.substr(0, colon));
        t.port = static_cast<unsigned short>(std::stoi(std::string(hostPort.substr(colon + 1))));
    }
    return t;
}

std::string urlEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        // A plain char may be negative for bytes above 127, which would index outside the hex
        // table and is not valid input for isalnum. A space becomes "%20".
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 16 input bytes the
    // buffer is 25 long and the call returns 24, to which the string is then cut.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Computes the answer a WebSocket server must give to a key: SHA-1 over the key and a GUID fixed
// by the protocol, in base64. openClient compares it with the header received.
std::string acceptKey(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

// rest works both ways: bytes in it are used before reading more, and on success it returns what
// followed the blank line, such as the start of a body or the first frames. The search for the end
// stops with nullopt once more than 64 KiB are held without a blank line.
asio::awaitable<std::optional<std::string>> readHttpHead(Stream& stream, std::string& rest) {
    std::string data = std::move(rest);
    rest.clear();
    char chunk[4096];
    for (;;) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            rest = data.substr(end + 4);
            data.resize(end + 4);
            co_return data;
        }
        if (data.size() > 65536) co_return std::nullopt;
        const std::size_t n = co_await stream.readSome(chunk, sizeof chunk);
        if (n == 0) co_return std::nullopt;
        data.append(chunk, n);
    }
}

std::string httpHeader(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return std::string(v);
        }
        pos = end;
    }
    return {};
}

namespace {

// A plain text search, not a JSON parser: it finds the first "name":"value" without blanks around
// the colon, at any depth, and handles string values only. Nothing found gives an empty string.
std::string jsonField(std::string_view body, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const auto at = body.find(key);
    if (at == std::string_view::npos) return {};
    std::string out;
    for (std::size_t i = at + key.size(); i < body.size() && body[i] != '"'; ++i) {
        // Skips the backslash and keeps the character after it, so an escaped quote does not end
        // the value and "\/" becomes "/".
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        out.push_back(body[i]);
    }
    return out;
}

}  // namespace

asio::awaitable<std::optional<Login>> login(asio::any_io_executor ex, const std::string& host, unsigned short port,
                                            const std::string& user, const std::string& password) {
    auto socket = co_await connectTo(ex, host, port);
    if (!socket) co_return std::nullopt;
    Stream stream(std::move(*socket));
    const bool secured = co_await stream.handshakeClient(clientTlsContext(), host);
    if (!secured) co_return std::nullopt;
    const std::string body = "password=" + urlEscape(password) + "&username=" + urlEscape(user);
    const std::string request =
        "POST /api2/json/access/ticket HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    const bool written = co_await stream.writeAll(request);
    if (!written) co_return std::nullopt;
    std::string rest;
    auto head = co_await readHttpHead(stream, rest);
    if (!head || head->find(" 200 ") == std::string::npos) co_return std::nullopt;
    const std::string length = httpHeader(*head, "Content-Length");
    const std::size_t want = length.empty() ? 0 : std::stoul(length);
    char chunk[4096];
    while (rest.size() < want) {
        const std::size_t n = co_await stream.readSome(chunk, sizeof chunk);
        if (n == 0) break;
        rest.append(chunk, n);
    }
    Login l{jsonField(rest, "ticket"), jsonField(rest, "CSRFPreventionToken")};
    if (l.ticket.empty()) co_return std::nullopt;
    co_return l;
}

asio::awaitable<bool> openClient(asio::any_io_executor ex, const Target& target, Client& client,
                                 const std::map<std::string, std::string>& headers) {
    auto socket = co_await connectTo(ex, target.host, target.port);
    if (!socket) {
        client.error = "connect failed";
        co_return false;
    }
    client.stream.emplace(std::move(*socket));
    if (target.tls) {
        const bool secured = co_await client.stream->handshakeClient(clientTlsContext(), target.host);
        if (!secured) {
            client.error = "TLS handshake failed";
            client.stream->close();
            co_return false;
        }
    }
    unsigned char raw[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t r = nextRandom();
        std::memcpy(raw + i, &r, 8);
    }
    const std::string key = base64(raw, sizeof raw);
    std::string request =
        "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host + ":" + std::to_string(target.port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
        "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\nOrigin: http://" + target.host + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    const bool written = co_await client.stream->writeAll(request);
    if (!written) {
        client.error = "write failed";
        client.stream->close();
        co_return false;
    }
    std::string rest;
    auto head = co_await readHttpHead(*client.stream, rest);
    if (!head) {
        client.error = "no answer to the upgrade";
        client.stream->close();
        co_return false;
    }
    const auto lineEnd = head->find("\r\n");
    if (head->compare(0, 12, "HTTP/1.1 101") != 0 || httpHeader(*head, "Sec-WebSocket-Accept") != acceptKey(key)) {
        client.error = "upgrade refused: " + head->substr(0, lineEnd);
        client.stream->close();
        co_return false;
    }
    client.reader.preload(rest);
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// /proc

namespace {

// One process as read from /proc: its parent, and its CPU time in seconds including children it
// has already waited for.
struct ProcStat {
    int ppid = 0;
    double cpu = 0;
};

std::optional<ProcStat> readStat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The process name stands in parentheses and may itself hold blanks or ")". Cutting at the
    // last ")" keeps the field count right: for "7 (a b) S 1 ..." the fields start at "S", and
    // f[1] is the parent, 1.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (fields >> x && f.size() < 20) f.push_back(x);
    if (f.size() < 15) return std::nullopt;
    // Fields after the name, from 0: state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcStat s;
    s.ppid = std::stoi(f[1]);
    s.cpu = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / tick;
    return s;
}

// Returns a value in KiB, or 0 when the file cannot be read or lacks the field. The field must
// include its colon, so "Pss:" does not match "Pss_Anon:". stol skips the blanks and stops before
// "kB".
long smapsField(int pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return 0;
}

}  // namespace

double processCpuSeconds(int pid) {
    const auto s = readStat(pid);
    return s ? s->cpu : 0.0;
}

// Scans /proc once to map parents to children, then walks down from root. The result starts with
// root even if that process is gone; processes that exit during the scan are left out.
std::vector<int> processTree(int root) {
    std::multimap<int, int> children;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
            const int pid = std::atoi(e->d_name);
            if (const auto s = readStat(pid)) children.emplace(s->ppid, pid);
        }
        closedir(d);
    }
    std::vector<int> out{root};
    // out grows while it is being walked, so it uses an index; an iterator would be invalidated by
    // push_back. With 1 the parent of 5 and 6, and 5 the parent of 7, the result is 1, 5, 6, 7.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto [a, b] = children.equal_range(out[i]);
        for (auto it = a; it != b; ++it) out.push_back(it->second);
    }
    return out;
}

// Running children count through their own entries and reaped ones through their parent's child
// times, so CPU time is not lost when a child exits and its parent collects it.
double treeCpuSeconds(int pid) {
    double sum = 0;
    for (const int p : processTree(pid)) sum += processCpuSeconds(p);
    return sum;
}

// Pages shared between processes count once for each of them, so the sum can exceed the memory
// really in use.
long treeRssKiB(const std::vector<int>& pids) {
    long sum = 0;
    for (const int p : pids) sum += smapsField(p, "Rss:");
    return sum;
}

// Divides shared pages among the processes that map them: 300 KiB shared by three processes adds
// 300 here but 900 in treeRssKiB.
long treePssKiB(const std::vector<int>& pids) {
    long sum = 0;
    for (const int p : pids) sum += smapsField(p, "Pss:");
    return sum;
}

// Returns seconds since boot, summed over the CPUs, so a load figure needs the difference of two
// readings: busy growth divided by total growth.
MachineCpu machineCpu() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    // Starts at zero so that columns a kernel does not provide count as nothing.
    double v[10]{};
    for (double& x : v) in >> x;
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    MachineCpu m;
    for (double x : v) m.total += x;
    // guest time is already counted in user time
    m.total -= v[8] + v[9];
    // Columns 3 and 4 are idle time and time waiting for I/O; neither counts as busy.
    m.busy = m.total - v[3] - v[4];
    m.total /= tick;
    m.busy /= tick;
    return m;
}

// Nearest-rank quantile, which returns a value from the input and does not interpolate. The input
// must be sorted in ascending order; an empty one gives 0.
double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // Adding just under 1 before truncating rounds up, while a whole number with a tiny
    // floating-point excess stays put. For 5 values and q = 0.5, 2.5 becomes 3.499999 and so rank
    // 3, the middle one. The clamps below turn q = 0 into rank 1.
    std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

}  // namespace cgbench
