#pragma once

// The small amount of network code the benchmark tools share: a TCP stream,
// plain or TLS (OpenSSL driven directly on the non-blocking socket, so no
// staging copies skew the peers' CPU figures), RFC 6455 framing, a WebSocket
// client handshake and the node's login, and /proc readings.
//
// It is written independently of consolegate's own HTTP and WebSocket code on
// purpose: the tools built on it are the peers consolegate is measured against.
//
// Every function reports failure by its return value (no exceptions), and every
// coroutine runs on the one thread of its io_context.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cgbench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// A TCP connection, plain or TLS.
class Stream {
public:
    explicit Stream(tcp::socket socket);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;
    ~Stream();

    // TLS handshakes; false on failure. `serverName` may be empty (no SNI).
    asio::awaitable<bool> handshakeClient(SSL_CTX* ctx, const std::string& serverName);
    asio::awaitable<bool> handshakeServer(SSL_CTX* ctx);

    // Bytes read (> 0); 0 when the peer ended or on failure.
    asio::awaitable<std::size_t> readSome(char* data, std::size_t size);
    // What is there without waiting: > 0 bytes, 0 ended/failed, -1 nothing yet.
    long tryRead(char* data, std::size_t size);
    asio::awaitable<void> waitReadable();
    // Writes everything; false on failure.
    asio::awaitable<bool> writeAll(const char* data, std::size_t size);
    asio::awaitable<bool> writeAll(std::string_view s) { return writeAll(s.data(), s.size()); }

    void close();
    bool isOpen() const { return socket_.is_open(); }
    bool isTls() const { return ssl_ != nullptr; }
    tcp::socket& socket() { return socket_; }

private:
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    asio::awaitable<bool> handshake(SSL_CTX* ctx, bool server, const std::string& serverName);
    tcp::socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

// TLS contexts. The client context verifies nothing: the benchmark's peers
// use throwaway self-signed certificates.
SSL_CTX* clientTlsContext();
SSL_CTX* serverTlsContext(const std::string& certFile, const std::string& keyFile);

// Connects to 127.0.0.1-style numeric addresses; TCP_NODELAY on.
asio::awaitable<std::optional<tcp::socket>> connectTo(asio::any_io_executor ex, const std::string& host,
                                                      unsigned short port);

struct FrameHeader {
    std::uint8_t opcode = 0;
    bool fin = true;
    bool masked = false;
    std::uint8_t mask[4]{};
    std::uint64_t length = 0;
};

// Parses a frame header at p[0..n): its size in bytes, 0 when incomplete, -1 when malformed.
int parseFrameHeader(const char* p, std::size_t n, FrameHeader& h);
// Appends a frame header; with `mask` the key is written too.
void appendFrameHeader(std::string& out, std::uint8_t opcode, bool fin, std::uint64_t length, const std::uint8_t* mask);
// XORs data with the key, starting at `offset` bytes into the key's cycle.
void applyMask(char* data, std::size_t size, const std::uint8_t mask[4], std::size_t offset = 0);
// A whole frame: header and (masked with a fresh key when `masked`) payload.
std::string makeFrame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin = true);
void appendFrame(std::string& out, std::uint8_t opcode, std::string_view payload, bool masked, bool fin = true);

// Fast non-cryptographic randomness for mask keys and test contents.
std::uint64_t nextRandom();

// Reads frames from a stream, buffering as needed.
class FrameReader {
public:
    explicit FrameReader(std::size_t bufferSize = 256 * 1024) : buffer_(bufferSize) {}
    // Bytes received with the handshake's answer belong to the frames.
    void preload(std::string_view bytes);
    // The next frame. Its payload (unmasked) is appended to `payload` when
    // given and otherwise discarded as it arrives; without `dataToo` only
    // control frames' payloads are kept. False on end or failure.
    asio::awaitable<bool> next(Stream& stream, FrameHeader& header, std::string* payload, bool dataToo = true);
    // Like next, but gives up (false, `wouldBlock` set) rather than wait for
    // the first byte of a frame.
    asio::awaitable<bool> nextIfReady(Stream& stream, FrameHeader& header, std::string* payload, bool& wouldBlock,
                                      bool dataToo = true);
    std::size_t buffered() const { return end_ - begin_; }

private:
    asio::awaitable<bool> fill(Stream& stream, std::size_t need);
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// A WebSocket client connection.
struct Client {
    std::optional<Stream> stream;
    FrameReader reader;
    std::string error;  // why open failed or what ended it

    // Whole next data message (control frames handled: ping answered, close
    // answered and ends). False on end or failure.
    asio::awaitable<bool> readMessage(std::string& payload, std::uint8_t& opcode);
    // One masked frame holding the whole message, as browsers send.
    asio::awaitable<bool> writeMessage(std::uint8_t opcode, std::string_view payload);
    // Sends a close frame (1000) and waits (bounded by the caller) for the answer.
    asio::awaitable<void> closeGracefully();
};

struct Target {
    bool tls = false;
    std::string host;
    unsigned short port = 0;
    std::string path;  // with the query
};
std::optional<Target> parseUrl(const std::string& url);

// The node's login: POST /api2/json/access/ticket over HTTPS; the ticket and
// the CSRF token, or nothing.
struct Login {
    std::string ticket, csrf;
};
asio::awaitable<std::optional<Login>> login(asio::any_io_executor ex, const std::string& host, unsigned short port,
                                            const std::string& user, const std::string& password);

// Opens a WebSocket: TCP connect, TLS for wss, the upgrade request (offering
// the "binary" subprotocol as noVNC does) and its 101 answer checked.
asio::awaitable<bool> openClient(asio::any_io_executor ex, const Target& target, Client& client,
                                 const std::map<std::string, std::string>& headers = {});

std::string urlEscape(std::string_view s);

// Reads an HTTP head (through the blank line); bytes after it are left in
// `rest`, which may also hold bytes read before. Nothing on end, failure or a
// head over 64 KiB.
asio::awaitable<std::optional<std::string>> readHttpHead(Stream& stream, std::string& rest);
// A header's value in a head (name case-insensitive), empty when absent.
std::string httpHeader(std::string_view head, std::string_view name);

// Sec-WebSocket-Accept for a key (RFC 6455 section 4.2.2).
std::string acceptKey(std::string_view key);
std::string base64(const unsigned char* data, std::size_t size);

// /proc readings.
double processCpuSeconds(int pid);      // utime+stime+cutime+cstime
double treeCpuSeconds(int pid);         // the process and all its descendants
std::vector<int> processTree(int pid);  // pid first, then descendants
long treeRssKiB(const std::vector<int>& pids);
long treePssKiB(const std::vector<int>& pids);
struct MachineCpu {
    double busy = 0, total = 0;  // seconds summed over all cores
};
MachineCpu machineCpu();

// Quantile of a sorted sample (nearest rank).
double quantile(const std::vector<double>& sorted, double q);

}  // namespace cgbench
