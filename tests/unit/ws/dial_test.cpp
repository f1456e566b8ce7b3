// The Proxmox-side handshake: URL rules, the exact opening request, the answers
// that fail it, and TLS with a generated CA that SSL_CERT_FILE makes trusted.
#include "ws/dial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support.hpp"

namespace cg::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace test;

// ---------------------------------------------------------------------------
// URL parsing.

TEST(DialUrl, SplitsWhatTheDialNeeds) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, port, hostHeader, target;
    };
    // A missing port becomes 80 for ws and 443 for wss in `port`, while the Host header repeats
    // what the URL said and gets none. The brackets of an IPv6 address are dropped from `host` and
    // kept in the header. A missing path turns into "/", a fragment is left out, and escapes
    // already present, such as %3A, are passed on as they are instead of being escaped again.
    const Case cases[] = {
        {"ws://node/", false, "node", "80", "node", "/"},
        {"wss://node", true, "node", "443", "node", "/"},
        {"WSS://node:8006/api2/json/nodes/pve1/qemu/100/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc", true, "node",
         "8006", "node:8006", "/api2/json/nodes/pve1/qemu/100/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc"},
        {"wss://[::1]:8006/x", true, "::1", "8006", "[::1]:8006", "/x"},
        {"wss://10.0.0.5:8006/x#fragment", true, "10.0.0.5", "8006", "10.0.0.5:8006", "/x"},
        // A VM id that is no number still reaches the node, escaped for the request line.
        {"wss://node:8006/api2/json/nodes/pve/qemu/unsupported type/vncwebsocket?port=1", true, "node", "8006",
         "node:8006", "/api2/json/nodes/pve/qemu/unsupported%20type/vncwebsocket?port=1"},
    };
    for (const auto& c : cases) {
        const auto t = parseDialUrl(c.url);
        // Must stop the test on failure, because the checks below look into the result.
        ASSERT_TRUE(t) << c.url << ": " << t.error();
        EXPECT_EQ(t->tls, c.tls) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->hostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(t->requestTarget, c.target) << c.url;
    }
}

TEST(DialUrl, RefusesBadAddressesWithoutRepeatingTheTicket) {
    struct Case {
        std::string url;
        std::string error;
    };
    // Added to each URL below, so that every refusal can be searched for the ticket.
    const std::string q = "?port=5900&vncticket=SECRET-TICKET";
    // Some of the errors quote the offending piece, such as the port or the escape, but none
    // quotes the whole address. A URL with a user part is refused without naming that part, with
    // or without a password. A line break is refused because it would end the request line early.
    const Case cases[] = {
        {"https://node:8006/x" + q, "malformed ws or wss URL"},
        {"node:8006/x" + q, "malformed ws or wss URL"},
        {"/relative" + q, "malformed ws or wss URL"},
        {"wss://root@pam:secret@node:8006/x" + q, "malformed ws or wss URL"},
        {"wss://user@node/x" + q, "malformed ws or wss URL"},
        {"://node/x" + q, "parse URL: missing protocol scheme"},
        {"wss:node/x" + q, "parse URL: missing host"},
        {"wss:///x" + q, "parse URL: missing host"},
        {"wss://node:unsupported type/x" + q, "parse URL: invalid port \":unsupported type\" after host"},
        {"wss://node:99999/x" + q, "parse URL: invalid port \":99999\" after host"},
        {"wss://[::1/x" + q, "parse URL: missing ']' in host"},
        {"wss://no de/x" + q, "parse URL: invalid character \" \" in host name"},
        {"wss://node/x%zz" + q, "parse URL: invalid URL escape \"%zz\""},
        {"wss://node/x\r\nInjected: 1" + q, "parse URL: invalid control character in URL"},
    };
    for (const auto& c : cases) {
        const auto t = parseDialUrl(c.url);
        ASSERT_FALSE(t) << c.url;
        EXPECT_EQ(t.error(), c.error) << c.url;
        // The word occurs in the query alone, so finding it in an error would mean that the query
        // had been copied there.
        EXPECT_EQ(t.error().find("SECRET"), std::string::npos);
    }
    // Dial itself reports the same text.
    IoThread io;
    // This needs no node: the address already fails at parsing, before a lookup or a connection.
    const auto r = io.run(dial("wss://node:unsupported type/x" + q, {}, true));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.failure().error.text, "parse URL: invalid port \":unsupported type\" after host");
}

// ---------------------------------------------------------------------------
// Failures before and during the handshake.

TEST(Dial, ConnectionRefused) {
    unsigned short port;
    {
        // Opened just to learn a port number. Once the scope ends nothing listens there, and a
        // connection to it is refused.
        RawListener closedAgain;
        port = closedAgain.port();
    }
    IoThread io;
    const auto r = io.run(dial("ws://127.0.0.1:" + std::to_string(port) + "/x?vncticket=SECRET", {}, true));
    EXPECT_FALSE(r.ok());
    // The failure came before any HTTP answer, so there is no response to hand over.
    EXPECT_FALSE(r.failure().response);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for a prefix. What follows is the system's wording, and the next check asks just for
    // "refused" in it.
    EXPECT_EQ(r.failure().error.text.rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ", 0), 0u)
        << r.failure().error.text;
    EXPECT_NE(r.failure().error.text.find("refused"), std::string::npos) << r.failure().error.text;
}

TEST(Dial, NameLookupFailure) {
    IoThread io;
    // Names under .invalid are reserved and never resolve, so the lookup fails on any network. The
    // resolver's own message differs between systems and is not compared.
    const auto r = io.run(dial("wss://no-such-node.invalid:8006/x?vncticket=SECRET", {}, true));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.failure().response);
    EXPECT_EQ(r.failure().error.text.rfind("dial tcp: lookup no-such-node.invalid: ", 0), 0u) << r.failure().error.text;
    EXPECT_EQ(r.failure().error.text.find("SECRET"), std::string::npos);
}

// Takes every descriptor the process may have (its limit lowered to `limit`)
// for as long as it lives.
class DescriptorsExhausted {
public:
    // Lowering the limit first keeps the filling short: the loop ends once the numbers below
    // `limit` are taken, instead of going through the process's whole allowance.
    explicit DescriptorsExhausted(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        // Just the soft limit is lowered. The hard limit stays as it was, which lets the
        // destructor raise the soft one again without privileges.
        tight.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &tight);
        // The first failing open is the end condition, so there is no need to know how many
        // descriptors are in use. With a limit of 256 and ten of them taken, for example, 246 more
        // are opened.
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            fillers_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        // Only the descriptors opened here are closed; those the process had before are not in the
        // list.
        for (const int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // A copy would close the same descriptors a second time.
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// A dial that cannot have a socket says the process is out of descriptors.
TEST(Dial, RunningOutOfDescriptorsIsNamed) {
    // Something does listen here, so the missing socket is what makes the dial fail and not a
    // refused connection.
    RawListener node;
    unsigned short closedPort;
    {
        // The warming-up dial needs no partner: a refused connection already makes the I/O thread
        // open what it needs.
        RawListener closedAgain;
        closedPort = closedAgain.port();
    }
    IoThread io;
    // A first dial makes what the I/O thread makes once (its reactor's descriptors).
    (void)io.run(dial("ws://127.0.0.1:" + std::to_string(closedPort) + "/x", {}, true));
    // Kept outside the inner scope, so the descriptors and the limit are back to normal before the
    // checks run.
    std::optional<DialResult> dialled;
    {
        // Made after the listener, the I/O thread and the first dial, since those need descriptors
        // of their own.
        const DescriptorsExhausted exhausted(256);
        dialled = io.run(dial("ws://127.0.0.1:" + std::to_string(node.port()) + "/x?vncticket=SECRET", {}, true));
    }
    const DialResult& r = *dialled;
    EXPECT_FALSE(r.ok());
    // The word "socket" names the step that failed, where a refused dial says "connect"; the
    // system's message is followed by a plain explanation.
    EXPECT_EQ(r.failure().error.text, "dial tcp 127.0.0.1:" + std::to_string(node.port()) +
                                          ": socket: Too many open files (the process is out of file descriptors)");
}

TEST(Dial, SendsExactlyTheOpeningRequest) {
    RawListener listener;
    Mailbox<std::string> results;  // outlives the I/O thread that fills it
    IoThread io;
    io.spawn([](unsigned short p, Mailbox<std::string>& out) -> asio::awaitable<void> {
        HeaderList headers;
        headers.emplace_back("Cookie", "PVEAuthCookie=PVE%3Aroot;");
        // A line break inside a value would start a header of its own. The request expected below
        // has the CR and the LF each replaced by a space, which is why "tok" is followed by two
        // spaces there.
        headers.emplace_back("CSRFPreventionToken", "tok\r\nInjected: 1");
        auto r =
            co_await dial("ws://127.0.0.1:" + std::to_string(p) + "/api2/json/vncwebsocket?port=5900&vncticket=a%2Bb",
                          std::move(headers), true);
        out.put(r.ok() ? std::string("ok") : r.failure().error.text);
        if (r.ok()) r.value()->close();
    }(listener.port(), results));
    auto [peer, head] = listener.acceptWebSocket();
    EXPECT_EQ(results.take(), "ok");
    // 19 is the length of the text searched for, so keyAt points at the first character of the
    // key, and the key runs up to the next line break.
    const auto keyAt = head.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = head.substr(keyAt, head.find("\r\n", keyAt) - keyAt);
    // The key is 16 bytes in base64, which takes 24 characters with padding.
    EXPECT_EQ(key.size(), 24u);
    // The key is the one part that changes from dial to dial, so it is copied from the request
    // itself. The rest is compared byte for byte, including the order of the headers, with the
    // caller's own ones last, and the empty line at the end.
    EXPECT_EQ(head,
              "GET /api2/json/vncwebsocket?port=5900&vncticket=a%2Bb HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(listener.port()) +
                  "\r\n"
                  "Upgrade: websocket\r\n"
                  "Connection: Upgrade\r\n"
                  "Sec-WebSocket-Key: " +
                  key +
                  "\r\n"
                  "Sec-WebSocket-Version: 13\r\n"
                  "Cookie: PVEAuthCookie=PVE%3Aroot;\r\n"
                  "CSRFPreventionToken: tok  Injected: 1\r\n"
                  "\r\n");
}

TEST(Dial, KeysAreFreshForEveryDial) {
    RawListener listener;
    IoThread io;
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        io.spawn([](unsigned short p) -> asio::awaitable<void> {
            auto r = co_await dial("ws://127.0.0.1:" + std::to_string(p) + "/", {}, false);
            if (r.ok()) r.value()->close();
        }(listener.port()));
        // Each dial is accepted before the next one starts, so the three requests cannot get mixed
        // up on the one listener.
        auto [peer, head] = listener.acceptWebSocket();
        const auto keyAt = head.find("Sec-WebSocket-Key: ") + 19;
        // The set ignores a key it already holds, so a repeat would leave fewer than three at the
        // end.
        keys.insert(head.substr(keyAt, head.find("\r\n", keyAt) - keyAt));
    }
    EXPECT_EQ(keys.size(), 3u);
}

// A dial from the I/O thread to `target` on a raw listener; its result arrives
// in `results`.
struct DialToListener {
    RawListener listener;
    Mailbox<DialResult> results;  // outlives the I/O thread that fills it
    IoThread io;
    // Returns while the dial is still running. The test then plays the node on its own thread, and
    // takes from `results` after it has answered.
    explicit DialToListener(const std::string& target) {
        io.spawn([](std::string url, Mailbox<DialResult>& out) -> asio::awaitable<void> {
            // The whole result is passed on, not just its error text, because the tests also look
            // at the response inside a failure.
            out.put(co_await dial(std::move(url), {}, true));
        }("ws://127.0.0.1:" + std::to_string(listener.port()) + target, results));
    }
};

struct BadAnswer {
    const char* name;
    std::string response;  // with {ACCEPT} for the correct accept value
    int status;
    // Code and reason phrase together, without the HTTP version in front.
    std::string statusLine;
    // What the dial is expected to keep of the body, which may be less than was sent.
    std::string body;
};

class DialBadHandshake : public testing::TestWithParam<BadAnswer> {};

TEST_P(DialBadHandshake, FailsWithTheResponseAndClosesTheConnection) {
    const auto& c = GetParam();
    DialToListener dialling("/x?vncticket=SECRET");
    // Accepted as a plain connection, since the test writes the answer to the upgrade itself.
    RawSocket peer = dialling.listener.accept();
    const std::string head = peer.readUntil("\r\n\r\n");
    const auto keyAt = head.find("Sec-WebSocket-Key: ") + 19;
    std::string response = c.response;
    // The correct accept value depends on the key of this very dial, so it can be filled in no
    // earlier than here. 8 is the length of the placeholder; an answer without one is sent as it
    // stands.
    if (const auto at = response.find("{ACCEPT}"); at != std::string::npos)
        response.replace(at, 8, expectedAccept(head.substr(keyAt, head.find("\r\n", keyAt) - keyAt)));
    peer.send(response);
    const DialResult r = dialling.results.take();
    EXPECT_FALSE(r.ok());
    // The text is the same for each refusal. What tells them apart is the response that comes with
    // it.
    EXPECT_EQ(r.failure().error.text, "websocket: bad handshake");
    // Stops the test when there is no response, because the next checks look inside it.
    ASSERT_TRUE(r.failure().response);
    EXPECT_EQ(r.failure().response->statusCode, c.status);
    EXPECT_EQ(r.failure().response->status, c.statusLine);
    EXPECT_EQ(r.failure().response->body, c.body);
    EXPECT_TRUE(peer.atEnd());  // the dial closed its connection
}

// Of the body of 5000 bytes just the first 1024 are kept. Three cases answer 101 and must fail all
// the same; two of them carry the correct accept value, so that the missing token is the one thing
// wrong with them. A 101 has no body, hence the empty text expected there.
INSTANTIATE_TEST_SUITE_P(
    Answers, DialBadHandshake,
    testing::Values(
        BadAnswer{"unauthorized",
                  "HTTP/1.1 401 permission denied\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n"
                  "ticket not valid\n",
                  401, "401 permission denied", "ticket not valid\n"},
        BadAnswer{"long_body_cut_to_1024",
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'e'), 500,
                  "500 Internal Server Error", std::string(1024, 'e')},
        BadAnswer{"wrong_accept",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: c29tZXRoaW5nIGVsc2U=\r\n\r\n",
                  101, "101 Switching Protocols", ""},
        BadAnswer{"no_upgrade_token",
                  "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {ACCEPT}\r\n\r\n",
                  101, "101 Switching Protocols", ""},
        BadAnswer{"no_connection_token",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
                  "Sec-WebSocket-Accept: {ACCEPT}\r\n\r\n",
                  101, "101 Switching Protocols", ""},
        BadAnswer{"ok_instead_of_101", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "200 OK", "hi"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DialBadHandshakeBody, ReadsTheBodyUntilCloseWhenUnframed) {
    // A body without a length ends with the connection.
    DialToListener dialling("/");
    {
        // The inner scope ends the connection when the peer is destroyed, and that end is what
        // completes the body. Were the peer still open at the take below, the dial would go on
        // waiting for more.
        RawSocket peer = dialling.listener.accept();
        // The request is read to its end before closing, because closing a socket with unread
        // input can send a reset, and the answer could be lost with it.
        peer.readUntil("\r\n\r\n");
        peer.send("HTTP/1.1 403 Forbidden\r\n\r\nnot for you");
    }
    const DialResult r = dialling.results.take();
    ASSERT_TRUE(r.failure().response);
    EXPECT_EQ(r.failure().response->status, "403 Forbidden");
    EXPECT_EQ(r.failure().response->body, "not for you");
}

TEST(Dial, BytesRightAfterThe101AreReadFirst) {
    RawListener listener;
    Mailbox<std::string> results;  // outlives the I/O thread that fills it
    IoThread io;
    io.spawn([](unsigned short p, Mailbox<std::string>& out) -> asio::awaitable<void> {
        auto r = co_await dial("ws://127.0.0.1:" + std::to_string(p) + "/", {}, true);
        if (!r.ok()) co_return out.put(r.failure().error.text);
        // The connection lives on the strand of the coroutine that dialled.
        const auto here = co_await asio::this_coro::executor;
        const auto socketExecutor = r.value()->stream().get_executor();
        // target() gives a null pointer unless the executor holds exactly this strand type, and
        // null counts as "other executor". The comparison then tells whether it is this
        // coroutine's own strand and not merely some strand.
        const auto* strand = socketExecutor.target<asio::strand<asio::io_context::executor_type>>();
        out.put(strand && asio::any_io_executor(*strand) == here ? std::string("same strand") : "other executor");
        for (int i = 0; i < 2; ++i) {
            auto m = co_await r.value()->readMessage();
            out.put(m ? std::string(m->payload.data(), m->payload.size()) : m.error());
        }
        r.value()->close();
    }(listener.port(), results));
    // The two frames are handed over along with the answer, so the dial may receive their bytes
    // while it still reads the HTTP header. These must reach the connection's reader, or the first
    // message would be lost or begin in the middle.
    auto [peer, head] = listener.acceptWebSocket(makeFrame(0x82, "RFB 003.008\n", false) + makeFrame(0x81, "x", false));
    EXPECT_EQ(results.take(), "same strand");
    EXPECT_EQ(results.take(), "RFB 003.008\n");
    EXPECT_EQ(results.take(), "x");
}

// ---------------------------------------------------------------------------
// TLS. A CA made for this run is the only trusted root (SSL_CERT_FILE); the
// node certificate it signs names "localhost" only; a second certificate signs itself.

struct Certificates : testing::Environment {
    // Static, so the test nodes can build file names from it without the environment object. It is
    // empty until SetUp has run.
    static inline fs::path dir;
    void SetUp() override {
        // The process id in the name keeps test programs that run at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() / ("cg-ws-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // openssl reads it.
        std::ofstream(dir / "node.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n";
        const std::string d = dir.string();
        // -nodes leaves the keys without a passphrase, so neither openssl nor the servers that
        // load them stop to ask for one.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The order matters: the third command signs with the CA from the first and the request
        // from the second. The last one stands alone and gives a certificate that names the right
        // host but has no trusted issuer.
        const std::string commands[] = {
            "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                "/ca.pem -days 2 -subj /CN=test-ca"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
            "openssl req" + ec + " -keyout " + d + "/node.key -out " + d + "/node.csr -subj /CN=localhost",
            "openssl x509 -req -in " + d + "/node.csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/node.pem -days 2 -extfile " + d + "/node.ext",
            "openssl req -x509" + ec + " -keyout " + d + "/self.key -out " + d +
                "/self.pem -days 2 -subj /CN=localhost"
                " -addext subjectAltName=DNS:localhost",
        };
        // Stops at the first command that fails and prints it. The command's own output is thrown
        // away, so this line is all there is to go by.
        for (const auto& c : commands) ASSERT_EQ(std::system((c + " >/dev/null 2>&1").c_str()), 0) << c;
        // Must be in place before the first verifying dial loads the roots.
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so nothing here may do so.
[[maybe_unused]] testing::Environment* const certificates = testing::AddGlobalTestEnvironment(new Certificates);

// A Beast WebSocket server over TLS that first sends `greetings` back to back,
// then echoes one message.
class TlsEchoNode {
public:
    explicit TlsEchoNode(const std::string& name, std::vector<std::string> greetings = {})
        : tls_(asio::ssl::context::tls_server), greetings_(std::move(greetings)) {
        tls_.use_certificate_chain_file((Certificates::dir / (name + ".pem")).string());
        tls_.use_private_key_file((Certificates::dir / (name + ".key")).string(), asio::ssl::context::pem);
        // Started last in the constructor, and thread_ is declared last as well, so everything the
        // thread uses exists before it and is destroyed after the join.
        thread_ = std::thread([this] {
            // An exception that left the thread would end the whole process. A client that refuses
            // the certificate makes the handshake throw, which is expected here; the test judges
            // the client's result.
            try {
                // The descriptor is released by the raw socket and taken over by an Asio socket,
                // so it has one owner and is closed once.
                tcp::socket socket(io_, tcp::v4(), listener_.accept().release());
                websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
                ws.next_layer().handshake(asio::ssl::stream_base::server);
                ws.accept();
                for (const auto& g : greetings_) ws.write(asio::buffer(g));
                beast::flat_buffer b;
                ws.read(b);
                ws.write(b.data());
                ws.close(websocket::close_code::normal);
            } catch (const std::exception&) {
            }
        });
    }
    // The thread ends after it has served a client, so a test must dial the node before it goes
    // out of scope.
    ~TlsEchoNode() { thread_.join(); }
    unsigned short port() const { return listener_.port(); }

private:
    RawListener listener_;
    asio::io_context io_;
    asio::ssl::context tls_;
    std::vector<std::string> greetings_;
    std::thread thread_;
};

// Any outcome becomes one string: the error of the dial, the write or the read, or "echo: " and
// the reply. A test can then compare a single value.
asio::awaitable<std::string> dialAndEcho(std::string url, bool verify) {
    auto r = co_await dial(url, {}, verify);
    if (!r.ok()) co_return r.failure().error.text;
    std::string reply;
    auto e = co_await r.value()->writeMessage(MessageType::Binary, std::span<const char>("over tls", 8));
    if (!e) {
        reply = e.error();
    } else {
        auto m = co_await r.value()->readMessage();
        reply = m ? "echo: " + std::string(m->payload.data(), m->payload.size()) : m.error();
    }
    // Reached after each successful dial, whether or not the exchange worked, so the node is not
    // left waiting for a client and its thread can finish.
    r.value()->close();
    co_return reply;
}

// A node that takes `count` TLS WebSocket connections one after another, echoes
// one message on each, and notes whether each resumed an earlier TLS session.
class ResumingNode {
public:
    explicit ResumingNode(int count) : tls_(asio::ssl::context::tls_server) {
        tls_.use_certificate_chain_file((Certificates::dir / "node.pem").string());
        tls_.use_private_key_file((Certificates::dir / "node.key").string(), asio::ssl::context::pem);
        thread_ = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                // The try is inside the loop, so one failed connection does not keep the node from
                // taking the next ones.
                try {
                    tcp::socket socket(io_, tcp::v4(), listener_.accept().release());
                    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
                    ws.next_layer().handshake(asio::ssl::stream_base::server);
                    // Asked right after the handshake, when OpenSSL knows the answer, and noted
                    // before the exchange, so a later error does not lose the entry. A handshake
                    // that fails adds none.
                    resumed_.push_back(SSL_session_reused(ws.next_layer().native_handle()) == 1);
                    ws.accept();
                    beast::flat_buffer b;
                    ws.read(b);
                    ws.write(b.data());
                    ws.close(websocket::close_code::normal);
                } catch (const std::exception&) {
                }
            }
        });
    }
    // Whether each connection resumed; waits for the node to be done.
    std::vector<bool> resumed() {
        // The thread fills the vector without a lock, so it may be read only after the join. Call
        // this once for each node: the thread is joined nowhere else and cannot be joined twice.
        thread_.join();
        return resumed_;
    }
    unsigned short port() const { return listener_.port(); }

private:
    RawListener listener_;
    asio::io_context io_;
    // One context for all of the node's connections. OpenSSL keeps what is needed to resume a
    // session in the context, so a new one for each connection would rule resumption out.
    asio::ssl::context tls_;
    std::vector<bool> resumed_;
    std::thread thread_;
};

// With resumption on, a second dial to the same node from the same thread
// resumes the first one's TLS session, and a dial in the other verification
// mode never takes it up; off (the default), every dial runs a full handshake.
TEST(DialTls, ResumesANodesSessionForTheSameNodeAndModeOnlyWhenTurnedOn) {
    struct Case {
        bool resumption;
        std::vector<bool> resumed;
    };
    // The dials below verify, verify, do not verify, and verify again. With resumption on, the
    // first has nothing to resume, the second takes up its session, the third must start afresh in
    // the other mode, and the fourth finds the verified session again: false, true, false, true.
    for (const Case& c : {Case{true, {false, true, false, true}}, Case{false, {false, false, false, false}}}) {
        setTlsResumption(c.resumption);
        // A new node and a new I/O thread for each setting, so no session from the round before
        // can be resumed.
        ResumingNode node(4);
        IoThread io;
        const std::string url = "wss://localhost:" + std::to_string(node.port()) + "/x";
        for (const bool verify : {true, true, false, true})
            EXPECT_EQ(io.run(dialAndEcho(url, verify)), "echo: over tls") << "verify " << verify;
        // Waits for the node's fourth connection to end before the notes are compared.
        EXPECT_EQ(node.resumed(), c.resumed) << "resumption " << c.resumption;
    }
    // The switch outlives this test, so it is put back to the default for those that follow.
    setTlsResumption(false);
}

TEST(DialTls, VerifiesAgainstTheTrustedRoots) {
    TlsEchoNode node("node");
    IoThread io;
    EXPECT_EQ(io.run(dialAndEcho("wss://localhost:" + std::to_string(node.port()) + "/x", true)), "echo: over tls");
}

TEST(DialTls, ReadsRecordsThatArriveTogetherAndAfterAPause) {
    // Several TLS records in one read, then nothing until our message: the
    // connection must not wait on the socket while OpenSSL still holds records.
    TlsEchoNode node("node", {"one", std::string(20000, '2'), "three"});
    IoThread io;
    const auto got = io.run([](unsigned short port) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto r = co_await dial("wss://localhost:" + std::to_string(port) + "/x", {}, true);
        if (!r.ok()) co_return std::vector<std::string>{r.failure().error.text};
        // A TLS record holds at most 16384 bytes, so the greeting of 20000 needs at least two.
        // Once the last greeting is read the node is silent, and a wait on the socket at the wrong
        // moment would never end.
        for (int i = 0; i < 3; ++i) {
            auto m = co_await r.value()->readMessage();
            out.push_back(m ? std::string(m->payload.data(), m->payload.size()) : m.error());
        }
        // The node begins to read after its greetings are out, so this message is the one it
        // echoes, and the echo comes as the fourth entry.
        auto written = co_await r.value()->writeMessage(MessageType::Text, std::span<const char>("after pause", 11));
        if (!written) out.push_back("write: " + written.error());
        auto echo = co_await r.value()->readMessage();
        out.push_back(echo ? std::string(echo->payload.data(), echo->payload.size()) : echo.error());
        r.value()->close();
        co_return out;
    }(node.port()));
    EXPECT_EQ(got, (std::vector<std::string>{"one", std::string(20000, '2'), "three", "after pause"}));
}

TEST(DialTls, RefusesAnUntrustedCertificateWhenVerifying) {
    // This certificate names localhost, as the URL does, so the missing trust is the one thing
    // that can fail the dial.
    TlsEchoNode node("self");
    IoThread io;
    const std::string error = io.run(dialAndEcho("wss://localhost:" + std::to_string(node.port()) + "/x", true));
    // Just the prefix is compared; the rest is the detailed reason.
    EXPECT_EQ(error.rfind("tls: failed to verify certificate: ", 0), 0u) << error;
}

TEST(DialTls, RefusesACertificateForAnotherHost) {
    TlsEchoNode node("node");  // trusted, but names localhost only
    IoThread io;
    // The node is reached by its address, which the certificate does not list. Its chain is in
    // order, so the refusal has to come from the check of the host name, and it carries the same
    // prefix as a failed chain.
    const std::string error = io.run(dialAndEcho("wss://127.0.0.1:" + std::to_string(node.port()) + "/x", true));
    EXPECT_EQ(error.rfind("tls: failed to verify certificate: ", 0), 0u) << error;
}

TEST(DialTls, AcceptsAnyCertificateWhenVerificationIsOff) {
    TlsEchoNode node("self");
    IoThread io;
    // Both faults at once, a certificate that signs itself and a host it does not name, and the
    // exchange must still go through.
    EXPECT_EQ(io.run(dialAndEcho("wss://127.0.0.1:" + std::to_string(node.port()) + "/x", false)), "echo: over tls");
}

}  // namespace
}  // namespace cg::ws
