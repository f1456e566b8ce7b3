/*
 * Plays the node's side of opening a console over TLS. A login yields a ticket and a CSRF token,
 * these allow a vncproxy request that grants a VNC port and ticket, and all of them together allow
 * the vncwebsocket upgrade. The accept loop gives each socket a strand and a Connection, which
 * reads requests one after another and either answers them or turns the stream into a console. A
 * console echoes its messages or is bridged to a TCP VNC server. Connections share the options,
 * the ticket store and the output mutex.
 */
#include "server.hpp"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace pvesim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// With this token an operation returns its error code as the first tuple element instead of
// throwing, so each call site has to look at it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Guards both stdout and stderr, so lines from several I/O threads do not mix.
std::mutex outputMutex;

// The views need not end in a null byte, so each is printed with an explicit length.
void logLine(const Options& options, std::string_view method, std::string_view path, std::string_view outcome) {
    if (!options.log) return;
    std::lock_guard lock(outputMutex);
    std::fprintf(stdout, "%.*s %.*s %.*s\n", static_cast<int>(method.size()), method.data(),
                 static_cast<int>(path.size()), path.data(), static_cast<int>(outcome.size()), outcome.data());
    std::fflush(stdout);
}

// The temporary string lives until the call returns, so the view made from it stays valid.
void logLine(const Options& options, std::string_view method, std::string_view path, unsigned status) {
    logLine(options, method, path, std::to_string(status));
}

// Problems that end a console, for whoever runs the simulator.
void complain(const std::string& text) {
    // Not tied to the log option, so these messages appear even when request logging is off.
    std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "pve-sim: %s\n", text.c_str());
}

// Returns -1 for anything that is not a hex digit, which callers can tell from the value 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; with `plusIsSpace` also form decoding. A malformed escape
// is kept as it stands.
std::string unescape(std::string_view in, bool plusIsSpace) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the input: "%41" passes because 0 + 2 < 3, while "%4" at the
        // end is copied as it stands.
        if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a plus sign. Since the escape is skipped as a whole,
            // that plus is not turned into a space afterwards.
            out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
            i += 2;
        } else if (in[i] == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Splits on & and = before decoding, so an escaped separator stays part of its value. "a=1&&b"
// gives a with "1" and b with an empty value; the empty pair is skipped.
std::map<std::string, std::string> parseForm(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        std::string key = unescape(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
        fields.emplace(std::move(key), std::move(value));  // the first value counts
    }
    return fields;
}

// Escapes quotes, backslashes and control characters. Bytes from 0x80 up pass through unchanged,
// so UTF-8 text stays UTF-8.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte would be negative and pass the control character test
        // below.
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (b < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Adding 16 to the window bits selects the gzip wrapper instead of zlib's own. The output is sized
// by deflateBound, which lets a single call with Z_FINISH take all the input, and is then cut to
// the bytes really written.
std::string gzipped(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The value of cookie `name` in any Cookie header, percent-decoded.
std::optional<std::string> cookie(const Request& req, std::string_view name) {
    // A request may carry several Cookie headers, and they are searched in order. The first match
    // wins.
    const auto [first, last] = req.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = field->value();
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            std::string_view item = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            // Splitting at the first = leaves later ones in the value.
            const auto eq = item.find('=');
            // Cookies are not form data, so a literal + in the value stays a plus.
            if (eq != std::string_view::npos && item.substr(0, eq) == name) return unescape(item.substr(eq + 1), false);
        }
    }
    return std::nullopt;
}

// The query fields are percent-decoded, but the path is kept as it was sent.
struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};

Target splitTarget(std::string_view target) {
    const auto q = target.find('?');
    Target t;
    t.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) t.query = parseForm(target.substr(q + 1));
    return t;
}

// /api2/json/nodes/{node}/{qemu|lxc}/{vmid}/{vncproxy|vncwebsocket}
struct GuestPath {
    std::string node, type, vmid, action;
};
// Splits what follows the prefix at the slashes and wants exactly four parts.
// "/api2/json/nodes/n1/qemu/100/vncproxy" gives n1, qemu, 100 and vncproxy. A single trailing
// slash adds no part, because the loop stops once nothing is left, while an empty part in the
// middle counts and fails the checks.
std::optional<GuestPath> guestPath(std::string_view path) {
    constexpr std::string_view prefix = "/api2/json/nodes/";
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    path.remove_prefix(prefix.size());
    std::vector<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    if (parts.size() != 4 || parts[0].empty()) return std::nullopt;
    if (parts[1] != "qemu" && parts[1] != "lxc") return std::nullopt;
    if (parts[2].empty() || parts[2].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (parts[3] != "vncproxy" && parts[3] != "vncwebsocket") return std::nullopt;
    return GuestPath{parts[0], parts[1], parts[2], parts[3]};
}

// Serves one TCP connection. It holds only references, so the options and the ticket store must
// outlive its coroutines; the store is shared with the other connections.
class Connection {
public:
    Connection(const Options& options, TicketStore& tickets) : options_(options), tickets_(tickets) {}

    // The coroutine owns the stream and passes it on if a console opens. A failed TLS handshake
    // ends it without an answer, as there is no channel to send one on.
    asio::awaitable<void> serve(TlsStream stream) {
        auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (hs) co_return;
        // Kept outside the loop because a read may take in the start of the next request, which
        // must still be there on the next round.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request gets a new one. Bodies are
            // limited to 1 << 20 bytes, which is 1 MiB.
            http::request_parser<http::string_body> parser;
            parser.body_limit(1 << 20);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec) {
                // These codes mean that the client has gone away, so there is nobody to answer.
                // Other errors, such as a malformed request or a body over the limit, get a 400
                // before the connection closes.
                if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                    ec != asio::ssl::error::stream_truncated && ec != asio::error::connection_reset) {
                    Response bad{http::status::bad_request, 11};
                    bad.set(http::field::connection, "close");
                    bad.prepare_payload();
                    co_await http::async_write(stream, bad, use_tuple);
                }
                break;
            }
            Request req = parser.release();
            const Target target = splitTarget(req.target());
            // Upgrades are handled ahead of the hold option, so consoles can still be opened while
            // API calls are being held.
            if (websocket::is_upgrade(req)) {
                if (auto refusal = checkConsole(req, target)) {
                    logLine(options_, req.method_string(), target.path, refusal->result_int());
                    auto [wec, wn] = co_await http::async_write(stream, *refusal, use_tuple);
                    // A refused upgrade leaves an ordinary HTTP connection that can carry the next
                    // request, unless the answer's own headers demand a close.
                    if (wec || refusal->need_eof()) break;
                    continue;
                }
                // The stream is moved away here, so the function has to return without touching it
                // again. The target is passed by reference and stays valid because this frame
                // waits for the console to end.
                co_await console(std::move(stream), std::move(req), target);
                co_return;
            }
            if (options_.holdApiCalls) {
                // Read, never answered: the client's own limits must end it.
                logLine(options_, req.method_string(), target.path, "held");
                co_await holdUntilClosed(stream);
                co_return;
            }
            // The timer suspends only this connection's coroutine, and the credentials are checked
            // after the wait. The path alone decides, so other methods on it are delayed as well.
            if (target.path == "/api2/json/access/ticket" && options_.loginDelay.count() > 0) {
                asio::steady_timer delay(stream.get_executor(), options_.loginDelay);
                co_await delay.async_wait(use_tuple);
            }
            Response res = handle(req, target);
            logLine(options_, req.method_string(), target.path, res.result_int());
            auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
            if (wec || res.need_eof()) break;
        }
        beast::get_lowest_layer(stream).close();
    }

private:
    // Reads and drops whatever comes until the client closes the connection.
    static asio::awaitable<void> holdUntilClosed(TlsStream& stream) {
        // The contents are not looked at. Reading goes on because that is how the client's close
        // is noticed.
        char sink[1024];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) break;
        }
        beast::get_lowest_layer(stream).close();
    }

    // Builds the common form of the API answers. A given reason replaces the standard phrase in
    // the status line, which is where refusals carry their explanation while the body stays
    // {"data":null}.
    Response answer(const Request& req, http::status status, std::string body, std::string_view reason = {}) const {
        Response res{status, req.version()};
        if (!reason.empty()) res.reason(reason);
        res.set(http::field::server, "pve-api-daemon/3.0");
        res.set(http::field::content_type, "application/json;charset=UTF-8");
        res.set(http::field::cache_control, "max-age=0");
        const auto accept = req[http::field::accept_encoding];
        if (options_.gzip && accept.find("gzip") != std::string_view::npos && !body.empty()) {
            res.set(http::field::content_encoding, "gzip");
            // Compression has to come before prepare_payload, which sets Content-Length from the
            // final body.
            body = gzipped(body);
        }
        res.body() = std::move(body);
        // Follows the client's wish, and the serve loop later reads it back through need_eof.
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return res;
    }

    Response refuse(const Request& req, std::string_view reason) const {
        return answer(req, http::status::unauthorized, "{\"data\":null}", reason);
    }

    // The login a request carries (cookie ticket and matching CSRF token), or
    // the reason it is refused.
    std::variant<Login, std::string> authenticate(const Request& req) const {
        // The checks run from cookie to session to CSRF token, and the first failure supplies the
        // reason. The token is compared with the one stored for that session, so a token from
        // another login does not pass.
        const auto ticket = cookie(req, "PVEAuthCookie");
        if (!ticket || ticket->empty()) return std::string("No ticket");
        auto login = tickets_.session(*ticket);
        if (!login) return std::string("invalid ticket");
        const auto csrf = req.find("CSRFPreventionToken");
        if (csrf == req.end() || csrf->value() != login->csrf) {
            return std::string("Permission check failed (invalid csrf token)");
        }
        return std::move(*login);
    }

    // The path is matched before the method, so a GET on the login path is answered as not
    // implemented.
    Response handle(const Request& req, const Target& target) {
        if (target.path == "/api2/json/access/ticket") {
            if (req.method() != http::verb::post) return notImplemented(req, target);
            // With a redirect set, the form is not read and no ticket is issued; the credentials
            // are left to the target of the redirect.
            if (!options_.loginRedirect.empty()) {
                Response moved =
                    answer(req, static_cast<http::status>(options_.loginRedirectStatus), "{\"data\":null}");
                moved.set(http::field::location, options_.loginRedirect);
                return moved;
            }
            const auto form = parseForm(req.body());
            const auto user = form.find("username");
            const auto password = form.find("password");
            std::optional<Login> login;
            // A missing field and a wrong password leave the login empty alike and get the same
            // refusal.
            if (user != form.end() && password != form.end()) login = tickets_.login(user->second, password->second);
            if (!login) return refuse(req, "authentication failure");
            return answer(req, http::status::ok,
                          "{\"data\":{\"username\":" + jsonString(login->user) + ",\"ticket\":" +
                              jsonString(login->ticket) + ",\"CSRFPreventionToken\":" + jsonString(login->csrf) +
                              ",\"clustername\":\"pve-sim\",\"cap\":{\"vms\":{\"VM.Console\":1}}}}");
        }
        const auto guest = guestPath(target.path);
        if (guest && guest->action == "vncproxy" && req.method() == http::verb::post) {
            auto auth = authenticate(req);
            if (auto* reason = std::get_if<std::string>(&auth)) return refuse(req, *reason);
            // Both this reference and the reason pointer above refer into auth, which must stay in
            // scope while they are used.
            const Login& login = std::get<Login>(auth);
            // The grant is tied to the node, type and vmid, and checkConsole later passes the same
            // three to checkVnc along with the ticket and port.
            const VncGrant grant = tickets_.grantVnc(login.user, guest->node, guest->type, guest->vmid);
            const std::string upid = "UPID:" + guest->node + ":00001234:00005678:" + hexTime() +
                                     ":vncproxy:" + guest->vmid + ":" + login.user + ":";
            // The port goes out as a JSON string, not a number. The certificate is PEM text, whose
            // line breaks jsonString turns into \n escapes.
            return answer(req, http::status::ok,
                          "{\"data\":{\"cert\":" + jsonString(options_.certPem) +
                              ",\"port\":" + jsonString(grant.port) + ",\"ticket\":" + jsonString(grant.ticket) +
                              ",\"upid\":" + jsonString(upid) + ",\"user\":" + jsonString(login.user) + "}}");
        }
        // Real upgrades are taken out in serve, so only a plain GET on the console path gets here.
        if (guest && guest->action == "vncwebsocket" && req.method() == http::verb::get) {
            return answer(req, http::status::bad_request, "{\"data\":null}", "websocket upgrade required");
        }
        return notImplemented(req, target);
    }

    Response notImplemented(const Request& req, const Target& target) const {
        return answer(req, http::status::not_implemented, "{\"data\":null}",
                      "Method '" + std::string(req.method_string()) + " " + target.path + "' not implemented");
    }

    // Nothing when the console may be opened, else the answer refusing it.
    std::optional<Response> checkConsole(const Request& req, const Target& target) const {
        // The checks go from the outside in: path and method give 501, the login 401, missing
        // query fields 400, and a bad VNC ticket 401 again.
        const auto guest = guestPath(target.path);
        if (!guest || guest->action != "vncwebsocket" || req.method() != http::verb::get) {
            return notImplemented(req, target);
        }
        auto auth = authenticate(req);
        if (auto* reason = std::get_if<std::string>(&auth)) return refuse(req, *reason);
        const auto port = target.query.find("port");
        const auto vncticket = target.query.find("vncticket");
        if (port == target.query.end() || vncticket == target.query.end()) {
            return answer(req, http::status::bad_request, "{\"data\":null}", "Parameter verification failed");
        }
        // The option skips only the ticket lookup. The login has been checked by now, and both
        // query fields must still be present.
        if (!options_.acceptAnyVncTicket &&
            !tickets_.checkVnc(vncticket->second, port->second, guest->node, guest->type, guest->vmid)) {
            return refuse(req, "permission denied - invalid vnc ticket");
        }
        return std::nullopt;
    }

    asio::awaitable<void> console(TlsStream stream, Request req, const Target& target) {
        websocket::stream<TlsStream> ws(std::move(stream));
        // The subprotocol is confirmed only if the client offered it, because a WebSocket client
        // must fail the connection when the server selects one it did not ask for.
        const bool offersBinary = req[http::field::sec_websocket_protocol].find("binary") != std::string_view::npos;
        ws.set_option(websocket::stream_base::decorator([offersBinary](websocket::response_type& res) {
            res.set(http::field::server, "pve-api-daemon/3.0");
            if (offersBinary) res.set(http::field::sec_websocket_protocol, "binary");
        }));
        // Sends each message as a single frame however large it is.
        ws.auto_fragment(false);
        // 64 << 20 is 64 MiB. A larger incoming message fails the read, which ends the console.
        ws.read_message_max(std::size_t{64} << 20);
        // The request has already been taken off the stream, so it is handed over here; the form
        // without it would wait for a second one.
        auto [ec] = co_await ws.async_accept(req, use_tuple);
        if (ec) co_return;
        // Logged only after the accept has succeeded, so a 101 line means that the console really
        // opened.
        logLine(options_, req.method_string(), target.path, 101);
        if (options_.vnc) {
            co_await bridge(ws);
        } else {
            co_await echo(ws);
        }
        beast::get_lowest_layer(ws).close();
    }

    static asio::awaitable<void> echo(websocket::stream<TlsStream>& ws) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
            if (ec) co_return;
            // The reply takes the type of the message just read, so this has to be set again
            // before each write.
            ws.text(ws.got_text());
            auto [wec, wn] = co_await ws.async_write(buffer.data(), use_tuple);
            if (wec) co_return;
            // Reads append to the buffer, so without this the next echo would repeat the earlier
            // messages.
            buffer.consume(buffer.size());
            // One large message would otherwise keep its memory for as long as the console stays
            // open. Capacity up to 64 KiB is kept for reuse.
            if (buffer.capacity() > 65536) buffer.shrink_to_fit();
        }
    }

    // Binary messages to the VNC server's TCP stream and its bytes back as
    // binary messages, until either side ends; then both are closed.
    asio::awaitable<void> bridge(websocket::stream<TlsStream>& ws) {
        // Uses the WebSocket's executor, which is the connection's strand, so the two directions
        // below take turns and do not run at the same moment.
        tcp::socket vnc(ws.get_executor());
        tcp::resolver resolver(ws.get_executor());
        auto [rec, endpoints] = co_await resolver.async_resolve(options_.vnc->first, options_.vnc->second, use_tuple);
        if (rec) {
            complain("cannot resolve the VNC server: " + rec.message());
            // Returning makes console close the connection, so the client sees it drop without a
            // close frame.
            co_return;
        }
        auto [cec, endpoint] = co_await asio::async_connect(vnc, endpoints, use_tuple);
        if (cec) {
            complain("cannot reach the VNC server: " + cec.message());
            co_return;
        }
        vnc.set_option(tcp::no_delay(true));
        // Set once for all later writes, since the bytes from the VNC server have no message type
        // of their own.
        ws.binary(true);

        // Message boundaries are lost here because TCP is a byte stream, and text messages are
        // forwarded just like binary ones.
        auto toVnc = [&]() -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            for (;;) {
                auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
                if (ec) break;
                auto [wec, wn] = co_await asio::async_write(vnc, buffer.data(), use_tuple);
                if (wec) break;
                buffer.consume(buffer.size());
            }
            boost::system::error_code ignored;
            // Makes the read pending in fromVnc fail, which ends the other direction too.
            vnc.close(ignored);
        };
        auto fromVnc = [&]() -> asio::awaitable<void> {
            // Whatever one read returns, up to 65536 bytes, goes out as one binary message, so the
            // sizes follow the timing of the network and carry no meaning.
            std::vector<char> chunk(65536);
            for (;;) {
                auto [ec, n] = co_await vnc.async_read_some(asio::buffer(chunk), use_tuple);
                if (ec) break;
                auto [wec, wn] = co_await ws.async_write(asio::buffer(chunk.data(), n), use_tuple);
                if (wec) break;
            }
            // The VNC server ended: say so in a close frame, then drop the connection.
            co_await ws.async_close(websocket::close_code::normal, use_tuple);
            // Makes the read pending in toVnc fail if the client has not ended it already.
            beast::get_lowest_layer(ws).close();
        };
        // Waits for both directions. Neither cancels the other when it returns, so each must close
        // the socket that the other one reads from, or this would wait on. The lambdas capture by
        // reference, which holds because this frame stays alive until both are done.
        co_await (toVnc() && fromVnc());
    }

    const Options& options_;
    TicketStore& tickets_;
};

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::ssl::context& tls, const Options& options,
                                 TicketStore& tickets) {
    for (;;) {
        // Each socket gets a new strand, so the handlers of one connection do not overlap even
        // with several I/O threads, while different connections can run in parallel.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (ec) {
            // This code means that the accept was cancelled or the acceptor closed, and it is the
            // only error that ends the loop.
            if (ec == asio::error::operation_aborted) co_return;
            continue;  // e.g. out of descriptors for a moment: keep serving the others
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        // The lambda itself is passed, not the result of calling it, so that co_spawn keeps its
        // captures, the socket among them, alive while the coroutine runs.
        asio::co_spawn(
            executor,
            [&tls, &options, &tickets, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                // Lives in the coroutine's frame and so lasts until serve has finished.
                Connection connection(options, tickets);
                co_await connection.serve(TlsStream(beast::tcp_stream(std::move(s)), tls));
            },
            asio::detached);
    }
}

}  // namespace

// Returns at once, and the loop starts when the io_context runs. The acceptor must be open and
// listening by then, and the referenced objects have to live as long as the loop and its
// connections.
void startServer(asio::io_context&, tcp::acceptor& acceptor, asio::ssl::context& tls, const Options& options,
                 TicketStore& tickets) {
    asio::co_spawn(acceptor.get_executor(), acceptLoop(acceptor, tls, options, tickets), asio::detached);
}

}  // namespace pvesim
