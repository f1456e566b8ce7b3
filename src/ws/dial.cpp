#include "ws/dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ascii.hpp"
#include "common/descriptors.hpp"
#include "common/percent.hpp"
#include "net/deadline.hpp"
#include "net/socket_options.hpp"
#include "ws/handshake.hpp"

namespace cg::ws {

namespace {

namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr std::size_t kResponseBodyKept = 1024;
constexpr std::size_t kResponseHeaderLimit = std::size_t{64} * 1024;

Result<DialTarget> parseFailure(const std::string& fault) {
    return Result<DialTarget>::fail(ErrorKind::Invalid, "parse URL: " + fault);
}

bool isAlpha(char c) { return isAsciiAlpha(static_cast<unsigned char>(c)); }
bool isDigit(char c) { return isAsciiDigit(static_cast<unsigned char>(c)); }
bool isHex(char c) { return hexDigitValue(c) >= 0; }

// A false result is not an error by itself: parseDialUrl then leaves the scheme empty, which its
// ws/wss test refuses.
bool isValidScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// The colon is left out on purpose: an unbracketed "::1:80" splits at its last colon into host
// "::1", which is then refused.
bool isHostChar(char c) {
    return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// A header line must not be split by the caller's values.
std::string oneLine(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// `host` comes without brackets, so a colon in it means IPv6: "::1" and "8006" give "[::1]:8006".
std::string joinHostPort(const std::string& host, const std::string& port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The TLS sessions nodes gave earlier dials, so that the next dial to the same
// node resumes instead of running a full handshake (one round trip, no key
// exchange, no certificate chain to check again). Kept per I/O thread, where
// a console's dial and its reads run, under the host, port and verification
// mode dialled: a session made without verification never serves a dial that
// verifies, nor one host's session another's. The node's API sees nothing of it.
class TlsSessions {
public:
    static TlsSessions& ofThisThread() {
        thread_local TlsSessions sessions;
        return sessions;
    }
    SSL_SESSION* find(const std::string& key) const {
        const auto found = sessions_.find(key);
        return found == sessions_.end() ? nullptr : found->second.get();
    }
    // Takes over the caller's reference to `session`.
    void keep(const std::string& key, SSL_SESSION* session) {
        if (sessions_.size() >= kMaxNodes && sessions_.find(key) == sessions_.end()) sessions_.clear();
        sessions_[key].reset(session);
    }

    // Where a connection's key is kept until the node sends its session (in TLS
    // 1.3, after the handshake, read with the console's first bytes).
    static int keyIndex() {
        static const int kIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeKey);
        return kIndex;
    }
    // OpenSSL's call when a node hands out a session. A copy is kept: consoles
    // end without a TLS close_notify, and OpenSSL then marks the connection's
    // own session as not resumable (as TLS 1.0 required; since TLS 1.1 a
    // connection closed that way no longer forbids resuming its session).
    static int onNewSession(SSL* ssl, SSL_SESSION* session) {
        const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, keyIndex()));
        if (key == nullptr) return 0;
        SSL_SESSION* copy = SSL_SESSION_dup(session);
        if (copy == nullptr) return 0;
        try {
            ofThisThread().keep(*key, copy);
        } catch (...) {
            SSL_SESSION_free(copy);
        }
        return 0;  // the connection's own reference stays with OpenSSL
    }

private:
    static constexpr std::size_t kMaxNodes = 256;
    static void freeKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(key); }
    struct SessionFree {
        void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
    };
    std::unordered_map<std::string, std::unique_ptr<SSL_SESSION, SessionFree>> sessions_;
};

std::atomic<bool> resumeTlsSessions{false};

// Offers the node's last session, if any, and remembers under which key the
// node's next one is to be kept.
void resumeIfKnown(SSL* ssl, const DialTarget& target, bool verify) {
    if (!resumeTlsSessions.load(std::memory_order_relaxed)) return;
    auto key = std::make_unique<std::string>((verify ? "verify " : "trust ") + joinHostPort(target.host, target.port));
    if (SSL_SESSION* known = TlsSessions::ofThisThread().find(*key);
        known != nullptr && SSL_SESSION_is_resumable(known))
        SSL_set_session(ssl, known);
    if (SSL_set_ex_data(ssl, TlsSessions::keyIndex(), key.get()) == 1) (void)key.release();
}

std::unique_ptr<asio::ssl::context> makeClientContext(bool verify) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // Idle consoles keep no TLS record buffers.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->native_handle(), &TlsSessions::onNewSession);
    if (verify) {
        // The system's roots; OpenSSL also honours SSL_CERT_FILE and SSL_CERT_DIR here.
        boost::system::error_code ignored;
        ctx->set_default_verify_paths(ignored);
        ctx->set_verify_mode(asio::ssl::verify_peer, ignored);
    } else {
        ctx->set_verify_mode(asio::ssl::verify_none);
    }
    return ctx;
}

// Built once per process: loading the system roots for every console would
// cost more than the handshake.
asio::ssl::context& clientTlsContext(bool verify) {
    if (verify) {
        static const auto kVerifying = makeClientContext(true);
        return *kVerifying;
    }
    static const auto kTrusting = makeClientContext(false);
    return *kTrusting;
}

// An error's text, with the cause the system's text hides (out of descriptors).
std::string withCause(const boost::system::error_code& error) {
    std::string text = error.message();
    if (error.category() == boost::system::system_category()) {
        if (const auto shortage = descriptorShortage(error.value()); !shortage.empty())
            text += " (" + std::string(shortage) + ")";
    }
    return text;
}

// A dial that got no answer: the address, the network or TLS failed.
DialResult dialFailure(std::string text, ErrorKind kind = ErrorKind::Unavailable) {
    return DialFailure{Error{kind, std::move(text)}, std::nullopt};
}

}  // namespace

void setTlsResumption(bool on) { resumeTlsSessions = on; }

Result<DialTarget> parseDialUrl(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return parseFailure("invalid control character in URL");

    std::string scheme;
    std::string_view rest = url;
    if (const auto colon = url.find(':'); colon != std::string_view::npos) {
        if (colon == 0) return parseFailure("missing protocol scheme");
        if (isValidScheme(url.substr(0, colon))) {
            scheme = asciiLowercase(url.substr(0, colon));
            rest = url.substr(colon + 1);
        }
    }
    if (scheme != "ws" && scheme != "wss")
        return Result<DialTarget>::fail(ErrorKind::Invalid, "malformed ws or wss URL");
    rest = rest.substr(0, rest.find('#'));
    if (rest.substr(0, 2) != "//") return parseFailure("missing host");
    rest.remove_prefix(2);

    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view afterAuthority =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos)
        return Result<DialTarget>::fail(ErrorKind::Invalid, "malformed ws or wss URL");

    DialTarget t;
    t.tls = scheme == "wss";
    t.hostHeader = std::string(authority);
    std::string_view host;
    std::string_view portPart;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return parseFailure("missing ']' in host");
        host = authority.substr(1, close - 1);
        portPart = authority.substr(close + 1);
        for (char c : host)
            if (!isHex(c) && c != ':' && c != '.' && c != '%' && !isHostChar(c))
                return parseFailure("invalid character \"" + std::string(1, c) + "\" in host name");
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        portPart = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        for (char c : host)
            if (!isHostChar(c)) return parseFailure("invalid character \"" + std::string(1, c) + "\" in host name");
    }
    if (host.empty()) return parseFailure("missing host");
    if (!portPart.empty()) {
        bool valid = portPart.front() == ':' && portPart.size() <= 6;
        for (char c : portPart.substr(1)) valid = valid && isDigit(c);
        if (valid && portPart.size() > 1 && std::stoul(std::string(portPart.substr(1))) > 65535) valid = false;
        if (!valid) return parseFailure("invalid port \"" + std::string(portPart) + "\" after host");
    }
    t.host = std::string(host);
    t.port = portPart.size() > 1 ? std::string(portPart.substr(1)) : (t.tls ? "443" : "80");

    const auto q = afterAuthority.find('?');
    const std::string_view path = afterAuthority.substr(0, q);
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2]))
            return parseFailure("invalid URL escape \"" + std::string(path.substr(i, 3)) + "\"");
    }
    t.requestTarget = path.empty() ? "/" : percentEncode(path, PercentSet::RequestTarget);
    if (q != std::string_view::npos)
        t.requestTarget += "?" + percentEncode(afterAuthority.substr(q + 1), PercentSet::RequestTarget);
    return t;
}

// GCC 12 wrongly reports Asio's coroutine frame allocator where this frame's
// allocation is inlined (GCC PR 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

asio::awaitable<DialResult> dial(std::string url, HeaderList extraHeaders, bool verifyCertificate,
                                 std::uint64_t maxMessage, std::chrono::seconds handshakeTimeout) {
    auto parsed = parseDialUrl(url);
    if (!parsed) co_return dialFailure(parsed.error(), parsed.errorKind());
    const DialTarget& target = parsed.value();

    // The caller's executor: a console's connections and relays share one thread.
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code notAnAddress;
    const auto address = asio::ip::make_address(target.host, notAnAddress);
    if (!notAnAddress) {
        // An address needs no lookup (and no trip to the lookup thread).
        endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(target.port)));
    } else {
        tcp::resolver resolver(executor);
        auto [resolveError, found] = co_await resolver.async_resolve(
            target.host, target.port, tcp::resolver::numeric_service, as_tuple(use_awaitable));
        if (resolveError) co_return dialFailure("dial tcp: lookup " + target.host + ": " + withCause(resolveError));
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }

    // Each address in turn, as a socket of its family. A socket that cannot be
    // had fails the dial at once, saying why: the next address would fare no
    // better.
    const std::string dialing = "dial tcp " + joinHostPort(target.host, target.port) + ": ";
    tcp::socket socket(executor);
    boost::system::error_code ignored;
    boost::system::error_code connectError = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        socket.close(ignored);
        boost::system::error_code openError;
        socket.open(endpoint.protocol(), openError);
        if (openError) co_return dialFailure(dialing + "socket: " + withCause(openError));
        std::tie(connectError) = co_await socket.async_connect(endpoint, as_tuple(use_awaitable));
        if (!connectError) break;
    }
    if (connectError) {
        socket.close(ignored);
        co_return dialFailure(dialing + "connect: " + withCause(connectError));
    }
    // A node that vanishes must end its consoles, not hold them for ever.
    net::applyConnectionOptions(socket.native_handle(), net::processKeepAlive());
    // A node that accepts the connection and then never finishes its side of
    // the opening would hold the console request for ever.
    net::SocketDeadline deadline(executor, socket.native_handle(), handshakeTimeout);
    const std::string timedOut = "timed out after " + std::to_string(handshakeTimeout.count()) + "s";

    std::optional<net::Stream> stream;
    if (target.tls) {
        net::TlsSocket tls(std::move(socket), clientTlsContext(verifyCertificate));
        SSL* ssl = tls.native_handle();
        resumeIfKnown(ssl, target, verifyCertificate);
        boost::system::error_code notIp;
        asio::ip::make_address(target.host, notIp);
        // Names travel as SNI; IP addresses may not (RFC 6066).
        if (notIp) SSL_set_tlsext_host_name(ssl, target.host.c_str());
        if (verifyCertificate) {
            if (notIp) {
                SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                SSL_set1_host(ssl, target.host.c_str());
            } else {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
            }
        }
        auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
        if (handshakeError) {
            deadline.disarm();
            if (deadline.expired()) {
                tls.next_layer().close(ignored);
                co_return dialFailure("tls: handshake " + timedOut);
            }
            const long verifyResult = SSL_get_verify_result(ssl);
            tls.next_layer().close(ignored);
            if (verifyCertificate && verifyResult != X509_V_OK)
                co_return dialFailure(std::string("tls: failed to verify certificate: ") +
                                      X509_verify_cert_error_string(verifyResult));
            co_return dialFailure("tls: handshake failed: " + handshakeError.message());
        }
        stream.emplace(std::move(tls));
    } else {
        stream.emplace(std::move(socket));
    }

    const std::string key = newChallengeKey();
    if (key.empty()) {
        stream->close();
        co_return dialFailure("websocket: no random bytes for the handshake key");
    }
    std::string request = "GET " + target.requestTarget + " HTTP/1.1\r\nHost: " + target.hostHeader +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : extraHeaders) request += oneLine(name) + ": " + oneLine(value) + "\r\n";
    request += "\r\n";
    auto [writeError, written] = co_await asio::async_write(*stream, asio::buffer(request), as_tuple(use_awaitable));
    if (writeError) {
        deadline.disarm();
        stream->close();
        co_return dialFailure("write: " + (deadline.expired() ? timedOut : writeError.message()));
    }

    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.header_limit(kResponseHeaderLimit);
    parser.body_limit(boost::none);
    auto [readError, headerBytes] = co_await bhttp::async_read_header(*stream, buffer, parser, as_tuple(use_awaitable));
    if (readError) {
        deadline.disarm();
        stream->close();
        if (deadline.expired()) co_return dialFailure("read response: " + timedOut);
        const bool ended = readError == bhttp::error::end_of_stream || readError == asio::error::eof ||
                           readError == bhttp::error::partial_message;
        co_return dialFailure("read response: " + (ended ? std::string("unexpected EOF") : readError.message()));
    }

    auto& res = parser.get();
    const bool upgraded = res.result_int() == 101 && headerHasToken(res, "Upgrade", "websocket") &&
                          headerHasToken(res, "Connection", "upgrade") && res["Sec-WebSocket-Accept"] == acceptKey(key);
    if (!upgraded) {
        HandshakeResponse response;
        response.statusCode = static_cast<int>(res.result_int());
        response.reason = std::string(res.reason());
        response.status = std::to_string(response.statusCode) + (response.reason.empty() ? "" : " " + response.reason);
        for (const auto& field : res) response.headers.emplace_back(field.name_string(), field.value());
        char body[kResponseBodyKept];
        std::size_t got = 0;
        while (!parser.is_done() && got < kResponseBodyKept) {
            res.body().data = body + got;
            res.body().size = kResponseBodyKept - got;
            auto [bodyError, n] = co_await bhttp::async_read_some(*stream, buffer, parser, as_tuple(use_awaitable));
            got = static_cast<std::size_t>(static_cast<char*>(res.body().data) - body);
            if (bodyError && bodyError != bhttp::error::need_buffer) break;
        }
        response.body.assign(body, got);
        deadline.disarm();
        stream->close();
        co_return DialFailure{Error{ErrorKind::Refused, "websocket: bad handshake"}, std::move(response)};
    }

    deadline.disarm();
    const auto pending = buffer.data();
    const std::string_view alreadyRead(static_cast<const char*>(pending.data()), pending.size());
    co_return Connection::create(std::move(*stream), Role::Client, alreadyRead, maxMessage);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace cg::ws
