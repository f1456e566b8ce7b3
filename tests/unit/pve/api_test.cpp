// GenerateApiTicket / GenerateVncTicket against real nodes: pve-sim, and the
// scripted fake node where a node has to misbehave. Real sockets, real TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <string>

#include "common/percent.hpp"
#include "pve/http_client.hpp"
#include "pve/vnc_config_steps.hpp"
#include "test_support.hpp"
#include "types/vnc_config.hpp"

namespace cg::pve {
namespace {

using json::ConvertToString;
using json::DynamicValue;
using types::VncConfig;

using namespace testing;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each of the two calls logs under its own prefix. GenerateVncTicket logs in first, so one run can
// log both, the login line before the VNC line, and the tests tell by the prefix which step
// failed.
const char* const kLoginFailed = "Failed authenticating to PVE: ";
const char* const kVncFailed = "Failed generating vnc ticket to PVE: ";

// Every test starts from the same environment: our test CA trusted, no proxy.
class PveCall : public ::testing::Test {
protected:
    // Runs before each test body, so a test that needs another environment changes it through env
    // afterwards and builds on a known state.
    void SetUp() override { env.startClean(); }
    ScopedEnv env;
};

// Turns text into a JSON string literal, with its quotes and escapes, so that a body that is JSON
// itself can sit inside a script: {"a":1} becomes "{\"a\":1}".
std::string jsonText(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// A script whose login answer is `answer` (a JSON object text).
std::string loginScript(const std::string& answer) { return R"({"/api2/json/access/ticket": )" + answer + "}"; }

// --- against pve-sim ---------------------------------------------------------------------------

TEST_F(PveCall, LoginFillsTicketAndToken) {
    PveSim node;
    VncConfig config = nodeRecord(node.port());
    LogCapture log;
    runToEnd(config.GenerateApiTicket());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(config.ApiTicket, StartsWith("PVE:root@pam:"));
    // MatchesRegex must match the whole string: eight uppercase hex digits, a colon, then at least
    // one more character.
    EXPECT_THAT(config.CSRFPreventionToken, ::testing::MatchesRegex("[0-9A-F]{8}:.+"));
    EXPECT_THAT(node.requests(), ElementsAre("POST /api2/json/access/ticket 200"));
}

// The record starts with old values, because empty fields afterwards then prove that a 401 clears
// them. With fields that were empty from the start, a call that left them alone would pass as
// well.
TEST_F(PveCall, RejectedLoginEmptiesTicketAndTokenWithoutALogLine) {
    PveSim node;
    VncConfig config = nodeRecord(node.port());
    config.NodePassword = "wrong";
    config.ApiTicket = "old ticket";
    config.CSRFPreventionToken = "old token";
    LogCapture log;
    runToEnd(config.GenerateApiTicket());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(config.ApiTicket, "");
    EXPECT_EQ(config.CSRFPreventionToken, "");
    // Empty credentials do not drop the headers: the cookie keeps its name and semicolon around an
    // empty value, and the token header is present but empty.
    const HeaderList expected = {{"Cookie", "PVEAuthCookie=;"}, {"Csrfpreventiontoken", ""}};
    EXPECT_EQ(authHeaders(config), expected);
    EXPECT_THAT(node.requests(), ElementsAre("POST /api2/json/access/ticket 401"));
}

// The console address and headers built from the calls' results open the
// console on the node (checked with Beast's WebSocket client as the dialler).
std::string openConsole(const VncConfig& config, const std::string& message) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    const std::string url = config.GetVncUrl();
    const auto hostStart = url.find("://") + 3;
    const auto colon = url.find(':', hostStart);
    const auto pathStart = url.find('/', hostStart);
    // rfind with position 0 can match only at the start, which makes it a prefix test. The odd
    // address is returned rather than thrown, so the caller's comparison with the expected echo
    // fails and prints it.
    if (url.rfind("wss://", 0) != 0 || colon == std::string::npos || pathStart == std::string::npos) {
        return "unexpected address " + url;
    }
    const std::string host = url.substr(hostStart, colon - hostStart);
    // The length leaves out both separators: with colon at 15 and the slash at 20 it is 20 - 15 -
    // 1 = 4, the digits "8006". The target below keeps its leading slash and the whole query.
    const std::string port = url.substr(colon + 1, pathStart - colon - 1);
    const std::string target = url.substr(pathStart);

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // Only the test CA is loaded as a root and verification is on, so the TLS handshake throws
    // unless the node's certificate chains to that CA.
    tls.load_verify_file(certificates().caCert);
    tls.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
    asio::ip::tcp::resolver resolver(io);
    // The layers have to come up from the bottom: TCP connect, then the TLS handshake, then the
    // WebSocket upgrade. These overloads take no error_code, so a failure at any step throws and
    // fails the calling test.
    beast::get_lowest_layer(ws).connect(resolver.resolve(host, port));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    // The decorator edits the upgrade request, so it must be set before ws.handshake. It holds
    // config by reference, which is fine because ws does not outlive this function.
    ws.set_option(websocket::stream_base::decorator([&config](websocket::request_type& req) {
        for (const auto& [name, value] : authHeaders(config)) req.set(name, value);
    }));
    ws.handshake(host + ":" + port, target);
    // Sends the message in a binary frame instead of Beast's default, text, which would have to be
    // valid UTF-8.
    ws.binary(true);
    ws.write(asio::buffer(message));
    beast::flat_buffer reply;
    ws.read(reply);
    ws.close(websocket::close_code::normal);
    // The reply was copied into the buffer by read, so its bytes are still there after the closing
    // handshake.
    return beast::buffers_to_string(reply.data());
}

// Covers the whole chain: GenerateVncTicket logs in by itself, asks for the proxy, and its ticket
// and port go into the address. With --echo the message comes back, which shows that the console
// really carries data and not just that the upgrade was accepted.
TEST_F(PveCall, VncTicketOpensTheConsoleAtTheBuiltAddress) {
    PveSim node({"--echo"});
    VncConfig config = nodeRecord(node.port());
    LogCapture log;
    runToEnd(config.GenerateVncTicket());
    EXPECT_THAT(log.lines(), IsEmpty());

    EXPECT_THAT(config.VncProxyTicket, StartsWith("PVEVNC:"));
    EXPECT_THAT(config.VncProxyPort, ::testing::MatchesRegex("59[0-9][0-9]"));
    // pve-sim's VNC tickets hold every character that needs escaping.
    const std::string url = config.GetVncUrl();
    EXPECT_THAT(url, StartsWith("wss://127.0.0.1:" + std::to_string(node.port()) +
                                "/api2/json/nodes/pve/qemu/100/vncwebsocket?port=" + config.VncProxyPort +
                                "&vncticket=PVEVNC%3A"));
    // The pairs "::", "+/" and "==" in the ticket must each show up escaped. Left raw, a plus sign
    // could be read as a space in the query and the node would see another ticket.
    EXPECT_THAT(url, AllOf(HasSubstr("%3A%3A"), HasSubstr("%2B%2F"), HasSubstr("%3D%3D")));
    // The 10 is the length of "vncticket=", so the search starts behind the parameter's own equals
    // sign and looks at the value alone, up to the end of the address.
    EXPECT_EQ(url.find_first_of("+/=", url.find("vncticket=") + 10), std::string::npos);

    EXPECT_EQ(openConsole(config, "hello node"), "hello node");
    // The list also fixes the order, and 101 is the status of a completed WebSocket upgrade.
    EXPECT_THAT(node.requests(),
                ElementsAre("POST /api2/json/access/ticket 200", "POST /api2/json/nodes/pve/qemu/100/vncproxy 200",
                            "GET /api2/json/nodes/pve/qemu/100/vncwebsocket 101"));
}

// A rejected login does not stop the second call: the VNC proxy request still goes out and gets
// its own 401. Both rejections are quiet, since an answer did arrive.
TEST_F(PveCall, VncTicketAfterARejectedLoginIsRefusedToo) {
    PveSim node;
    VncConfig config = nodeRecord(node.port());
    config.NodePassword = "wrong";
    config.VncProxyTicket = "old";
    config.VncProxyPort = "5999";
    LogCapture log;
    runToEnd(config.GenerateVncTicket());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(config.VncProxyTicket, "");
    // An answer without a port leaves this text rather than an empty string; it stands for any
    // port value that is neither a string nor a number.
    EXPECT_EQ(config.VncProxyPort, "unsupported type");
    EXPECT_THAT(node.requests(),
                ElementsAre("POST /api2/json/access/ticket 401", "POST /api2/json/nodes/pve/qemu/100/vncproxy 401"));
}

// The counterpart to a rejected login: with no HTTP answer at all, both calls log an error and no
// field changes. The login's failure again does not keep the VNC call from being tried.
TEST_F(PveCall, UnreachableNodeIsLoggedAndKeepsEveryField) {
    ConnectionCounter closed;  // accepts and hangs up at once
    VncConfig config = nodeRecord(closed.port());
    config.ApiTicket = "old ticket";
    config.CSRFPreventionToken = "old token";
    config.VncProxyTicket = "old vnc ticket";
    config.VncProxyPort = "5999";
    LogCapture log;
    runToEnd(config.GenerateVncTicket());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // In the source \\\" stands for a backslash and a quote, because the quotes around the address
    // are themselves escaped in the log line.
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed + std::string("Post \\\"https://127.0.0.1:") +
                                          std::to_string(closed.port()) + "/api2/json/access/ticket\\\": "))
        << lines[0];
    EXPECT_TRUE(isErrorLine(lines[1], kVncFailed + std::string("Post \\\"https://127.0.0.1:") +
                                          std::to_string(closed.port()) + "/api2/json/nodes/pve/qemu/100/vncproxy"))
        << lines[1];
    EXPECT_EQ(config.ApiTicket, "old ticket");
    EXPECT_EQ(config.CSRFPreventionToken, "old token");
    EXPECT_EQ(config.VncProxyTicket, "old vnc ticket");
    EXPECT_EQ(config.VncProxyPort, "5999");
    EXPECT_EQ(closed.count(), 2);  // one attempt per call: no retries
}

TEST_F(PveCall, PortThatIsNotDigitsFailsBeforeAnyConnection) {
    // Any connection attempt would reach this "proxy" and be counted.
    ConnectionCounter proxy;
    env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    // Null, a boolean, a list and texts that are not purely digits, among them a negative number
    // and the very text that an unusable port converts to.
    const DynamicValue ports[] = {DynamicValue(),
                                  DynamicValue::other("true"),
                                  DynamicValue::other("[8006]"),
                                  DynamicValue::text("80a"),
                                  DynamicValue::text("unsupported type"),
                                  DynamicValue::text("-1")};
    for (const auto& port : ports) {
        VncConfig config = nodeRecord(0);
        config.NodePort = port;
        config.ApiTicket = "old";
        // A new capture for each port, so that the count of one line below belongs to this call
        // alone.
        LogCapture log;
        runToEnd(config.GenerateApiTicket());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(isErrorLine(lines[0], std::string(kLoginFailed) + "parse \\\"https://127.0.0.1:" +
                                              ConvertToString(port) + "/api2/json/access/ticket\\\": invalid port"))
            << lines[0];
        EXPECT_EQ(config.ApiTicket, "old");
    }
    EXPECT_EQ(proxy.count(), 0);

    // The same record with a port in digits does go out (through the proxy).
    VncConfig config = nodeRecord(443);
    // The control for the zero above: it shows that the proxy setting is honoured, so a connection
    // attempt in the loop would have been counted.
    LogCapture log;
    runToEnd(config.GenerateApiTicket());
    EXPECT_EQ(proxy.count(), 1);
}

TEST_F(PveCall, CertificatesAreVerifiedUnlessPveIgnoreSslIsExactlyTrue) {
    env.unset("SSL_CERT_FILE");  // the node's CA is not among the system's roots
    PveSim node;
    struct Case {
        std::optional<std::string> value;
        bool verified;
    };
    // The comparison is exact: other letter case, surrounding spaces, "1" and "yes" all leave
    // verification on, as do an empty and an unset variable.
    const Case cases[] = {{std::nullopt, true}, {"", true},      {"TRUE", true},  {"True", true}, {"1", true},
                          {"yes", true},        {" true", true}, {"true ", true}, {"true", false}};
    // All cases share one process and one node, and the last one turns the outcome round. The
    // variable therefore has to be read again for later calls; a value remembered from the first
    // call would fail here.
    for (const auto& c : cases) {
        if (c.value)
            env.set("PVE_IGNORE_SSL", *c.value);
        else
            env.unset("PVE_IGNORE_SSL");
        VncConfig config = nodeRecord(node.port());
        LogCapture log;
        runToEnd(config.GenerateApiTicket());
        const auto lines = log.lines();
        const std::string label = "PVE_IGNORE_SSL=" + c.value.value_or("(unset)");
        if (c.verified) {
            ASSERT_EQ(lines.size(), 1u) << label;
            EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << label;
            // The prefix alone would fit any failed login; the word "certificate" ties the failure
            // to verification.
            EXPECT_THAT(lines[0], HasSubstr("certificate")) << label;
            EXPECT_EQ(config.ApiTicket, "") << label;
        } else {
            EXPECT_THAT(lines, IsEmpty()) << label;
            EXPECT_THAT(config.ApiTicket, StartsWith("PVE:")) << label;
        }
    }
}

TEST_F(PveCall, TrustedRootsComeFromSslCertFileAndTheHostNameMustMatch) {
    {
        PveSim node;  // certificate for localhost and 127.0.0.1, signed by the test CA
        // Both names are in the certificate, one as an IP address and one as a DNS name, so both
        // kinds of match are tried.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            VncConfig config = nodeRecord(node.port(), host);
            LogCapture log;
            runToEnd(config.GenerateApiTicket());
            EXPECT_THAT(log.lines(), IsEmpty()) << host;
            EXPECT_THAT(config.ApiTicket, StartsWith("PVE:")) << host;
        }
    }
    // The chain is good here and only the name is wrong, so the failure below can come from
    // nothing but the host name check.
    PveSim other({}, /*otherCertificate=*/true);  // trusted CA, but issued for other.example
    VncConfig config = nodeRecord(other.port());
    {
        LogCapture log;
        runToEnd(config.GenerateApiTicket());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed));
        EXPECT_THAT(lines[0], HasSubstr("127.0.0.1"));
        EXPECT_EQ(config.ApiTicket, "");
    }
    // The same record against the same node now succeeds, so the setting switches off the name
    // check together with the chain check.
    env.set("PVE_IGNORE_SSL", "true");
    LogCapture log;
    runToEnd(config.GenerateApiTicket());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(config.ApiTicket, StartsWith("PVE:"));
}

// --- against the scripted fake node -------------------------------------------------------------

TEST_F(PveCall, LoginRequestIsAFormWithPasswordFirst) {
    // The 401 is enough, as only the requests matter here. One node serves all the logins and
    // records them in order, which lets the loop below pair request i with case i.
    FakeNode node(loginScript(R"({"status": 401})"));
    struct Case {
        std::string user, password, body;
    };
    // Form encoding: a space becomes "+", so a real plus must become %2B, and "&" and "=" are
    // escaped so they cannot split the fields. Text outside ASCII is escaped byte by byte in
    // UTF-8: the two bytes C3 BC give %C3%BC.
    const Case cases[] = {
        {"root@pam", "a b&c", "password=a+b%26c&username=root%40pam"},
        {"", "", "password=&username="},
        {"j\xc3\xbcrgen@pve", "p=1+1/2", "password=p%3D1%2B1%2F2&username=j%C3%BCrgen%40pve"},
    };
    for (const auto& c : cases) {
        VncConfig config = nodeRecord(node.port());
        config.NodeUser = c.user;
        config.NodePassword = c.password;
        runToEnd(config.GenerateApiTicket());
    }
    const auto requests = node.requests();
    // Must be an ASSERT: the loop indexes cases by request number, and an extra request would read
    // past the end of the array.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api2/json/access/ticket");
        EXPECT_EQ(r.body, cases[i].body);
        EXPECT_THAT(r.header("Content-Type"), ElementsAre("application/x-www-form-urlencoded"));
        EXPECT_THAT(r.header("Accept"), IsEmpty());
        EXPECT_THAT(r.header("User-Agent"), ElementsAre(kPveUserAgent));
        // The client offers gzip itself, so it also has to inflate the answers; the gzip cases of
        // the login answers test that side.
        EXPECT_THAT(r.header("Accept-Encoding"), ElementsAre("gzip"));
        EXPECT_THAT(r.header("Cookie"), IsEmpty());
    }
}

// One answer and its outcome, of which there are three: the decoded values are stored, both fields
// are emptied quietly, or the old values stay and an error is logged.
struct LoginAnswer {
    std::string name;
    std::string answer;  // the fake node's answer script
    // Expected outcome: the fields after the call ("old" = unchanged), and a log line.
    std::string ticket, token;
    bool logged;
};

// A success status with a JSON content type is decoded; another status or content type empties the
// fields without a log line. A body that was to be decoded but cannot be, or that is too large, is
// an error and keeps the old values.
TEST_F(PveCall, LoginAnswersAreTakenByStatusAndContentType) {
    // Spliced into the scripts below. The charset parameter shows that the content type is
    // recognised with parameters after it.
    const std::string json = R"("content_type": "application/json;charset=UTF-8")";
    // The raw literal keeps its backslashes, because this text goes inside a JSON string of the
    // script; the node's body then holds plain quotes.
    const std::string good = R"({\"data\":{\"ticket\":\"T\",\"CSRFPreventionToken\":\"C\"}})";
    // Null or absent members decode to empty text, but a wrong type fails the whole answer: the
    // ticket 12345 leaves both fields old. Key case and extra members do not matter. The padded
    // gzip case shows that the size limit also counts inflated bytes, not just those on the wire.
    const LoginAnswer cases[] = {
        {"json", "{" + json + R"(, "body": ")" + good + "\"}", "T", "C", false},
        {"201 json", R"({"status": 201, )" + json + R"(, "body": ")" + good + "\"}", "T", "C", false},
        {"keys in other letter case",
         "{" + json + R"(, "body": "{\"DATA\":{\"Ticket\":\"T\",\"csrfpreventiontoken\":\"C\",\"extra\":[1,{}]}}"})",
         "T", "C", false},
        {"401 json", R"({"status": 401, )" + json + R"(, "body": ")" + good + "\"}", "", "", false},
        {"500 json", R"({"status": 500, )" + json + R"(, "body": ")" + good + "\"}", "", "", false},
        {"204", R"({"status": 204})", "", "", false},
        {"html", R"({"content_type": "text/html", "body": "<html>)" + good + "</html>\"}", "", "", false},
        {"no content type", R"({"body": ")" + good + "\"}", "", "", false},
        {"xml", R"({"content_type": "application/xml", "body": "<data/>"})", "", "", false},
        {"data null", "{" + json + R"(, "body": "{\"data\":null}"})", "", "", false},
        {"null", "{" + json + R"(, "body": "null"})", "", "", false},
        {"ticket null", "{" + json + R"(, "body": "{\"data\":{\"ticket\":null,\"CSRFPreventionToken\":\"C\"}}"})", "",
         "C", false},
        {"gzip", "{" + json + R"(, "encoding": "gzip", "body": ")" + good + "\"}", "T", "C", false},
        {"number as ticket", "{" + json + R"(, "body": "{\"data\":{\"ticket\":12345}}"})", "old", "old", true},
        {"data is a list", "{" + json + R"(, "body": "{\"data\":[]}"})", "old", "old", true},
        {"not JSON after all", "{" + json + R"(, "body": "<html></html>"})", "old", "old", true},
        {"empty body", "{" + json + R"(, "body": ""})", "old", "old", true},
        {"text after the value", "{" + json + R"(, "body": ")" + good + " x\"}", "old", "old", true},
        {"truncated gzip", "{" + json + R"(, "encoding": "gzip-truncated", "body": ")" + good + "\"}", "old", "old",
         true},
        {"corrupt gzip", "{" + json + R"(, "encoding": "gzip-corrupt", "body": ")" + good + "\"}", "old", "old", true},
        {"garbage after gzip", "{" + json + R"(, "encoding": "gzip-garbage-after", "body": ")" + good + "\"}", "old",
         "old", true},
        {"huge body", R"({"huge": 6000000})", "old", "old", true},
        {"huge after inflating", "{" + json + R"(, "encoding": "gzip", "pad": 6000000, "body": ")" + good + "\"}",
         "old", "old", true},
    };
    for (const auto& c : cases) {
        // A node for each case, so the request count at the end of the loop covers this login only
        // and a retry would show as 2.
        FakeNode node(loginScript(c.answer));
        VncConfig config = nodeRecord(node.port());
        config.ApiTicket = "old";
        config.CSRFPreventionToken = "old";
        LogCapture log;
        runToEnd(config.GenerateApiTicket());
        const auto lines = log.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << c.name << ": " << lines[0];
        } else {
            EXPECT_THAT(lines, IsEmpty()) << c.name;
        }
        EXPECT_EQ(config.ApiTicket, c.ticket) << c.name;
        EXPECT_EQ(config.CSRFPreventionToken, c.token) << c.name;
        EXPECT_EQ(node.requests().size(), 1u) << c.name << ": no retries";
    }
}

// The expected text is built from the constant, so the cap may change without touching this test
// as long as it stays below the 6000000 bytes sent.
TEST_F(PveCall, AnswerLargerThanTheCapNamesTheCap) {
    FakeNode node(loginScript(R"({"huge": 6000000})"));
    VncConfig config = nodeRecord(node.port());
    LogCapture log;
    runToEnd(config.GenerateApiTicket());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("answer body larger than " + std::to_string(kMaxPveAnswerBytes) + " bytes"));
}

TEST_F(PveCall, VncProxyRequestCarriesTheAuthenticationHeaders) {
    const std::string ticket = "PVE:root@pam:65F0A1B2::ab+/c=";
    const std::string login =
        R"({"data":{"ticket":"PVE:root@pam:65F0A1B2::ab+/c=","CSRFPreventionToken":"65F0A1B2:x/y+z"}})";
    const std::string proxy = R"({"data":{"ticket":"PVEVNC:1","port":5901}})";
    // The login has an answer of its own, and "*" serves the other paths, here the VNC proxy call.
    FakeNode node(R"({"/api2/json/access/ticket": {"content_type": "application/json", "body": )" + jsonText(login) +
                  R"(}, "*": {"content_type": "application/json", "body": )" + jsonText(proxy) + "}}");
    VncConfig config = nodeRecord(node.port());
    // These three values differ from the defaults seen in the other tests and must turn up as path
    // segments in this order: node name, virtualization, VM id.
    config.NodeName = "pve1";
    config.Virtualization = "lxc";
    config.VmID = DynamicValue::text("123");
    LogCapture log;
    runToEnd(config.GenerateVncTicket());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(config.ApiTicket, ticket);
    EXPECT_EQ(config.VncProxyTicket, "PVEVNC:1");
    EXPECT_EQ(config.VncProxyPort, "5901");

    const auto requests = node.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& r = requests[1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api2/json/nodes/pve1/lxc/123/vncproxy");
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(r.header("Content-Length"), ElementsAre("0"));
    EXPECT_THAT(r.header("Content-Type"), IsEmpty());
    EXPECT_THAT(r.header("Accept"), IsEmpty());
    // The ticket is percent-encoded in the cookie, while the token further down goes out as it
    // came, slash and plus included.
    EXPECT_THAT(r.header("Cookie"), ElementsAre("PVEAuthCookie=PVE%3Aroot%40pam%3A65F0A1B2%3A%3Aab%2B%2Fc%3D;"));
    // The name goes out in canonical form.
    bool canonical = false;
    // Walks the raw list to compare the name's exact spelling; header() would not do, as it finds
    // this header under other letter case too.
    for (const auto& [name, value] : r.headers)
        if (name == "Csrfpreventiontoken") canonical = value == "65F0A1B2:x/y+z";
    EXPECT_TRUE(canonical);
}

// Looks at the second request as the node receives it: both authentication headers are sent
// although their values are empty.
TEST_F(PveCall, VncProxyAfterARejectedLoginGoesOutWithEmptyCredentials) {
    FakeNode node(R"({"/api2/json/access/ticket": {"status": 401}, "*": {"status": 401}})");
    VncConfig config = nodeRecord(node.port());
    LogCapture log;
    runToEnd(config.GenerateVncTicket());
    EXPECT_THAT(log.lines(), IsEmpty());
    const auto requests = node.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[1].header("Cookie"), ElementsAre("PVEAuthCookie=;"));
    EXPECT_THAT(requests[1].header("CSRFPreventionToken"), ElementsAre(""));
    EXPECT_EQ(config.VncProxyTicket, "");
    EXPECT_EQ(config.VncProxyPort, "unsupported type");
}

TEST_F(PveCall, VncProxyPortIsTheTextOfTheAnswersPort) {
    struct Case {
        std::string port, text;
    };
    // Each port is pasted into a body that is a JSON string within the script, hence the doubly
    // escaped quotes in the second case, which yield the JSON string "5901". Numbers lose their
    // fraction without rounding up: 5900.5 gives 5900.
    const Case cases[] = {{"5901", "5901"},
                          {"\\\"5901\\\"", "5901"},
                          {"5901.0", "5901"},
                          {"5900.5", "5900"},
                          {"null", "unsupported type"},
                          {"true", "unsupported type"},
                          {"[5901]", "unsupported type"}};
    for (const auto& c : cases) {
        // "*" answers the login as well. That body has a ticket and no token, which decodes
        // without an error, so the log stays empty.
        FakeNode node(R"({"*": {"content_type": "application/json", "body": "{\"data\":{\"ticket\":\"V\",\"port\":)" +
                      c.port + R"(}}"}})");
        VncConfig config = nodeRecord(node.port());
        LogCapture log;
        runToEnd(config.GenerateVncTicket());
        EXPECT_THAT(log.lines(), IsEmpty()) << c.port;
        EXPECT_EQ(config.VncProxyTicket, "V") << c.port;
        EXPECT_EQ(config.VncProxyPort, c.text) << c.port;
    }
}

TEST_F(PveCall, VncProxyAnswerThatCannotBeDecodedIsLoggedAndKeepsTheFields) {
    // Only the ticket has the wrong type. The port is a good string, yet the old 5999 must stay:
    // an answer is taken whole or not at all.
    FakeNode node(
        R"({"*": {"content_type": "application/json", "body": "{\"data\":{\"ticket\":1,\"port\":\"5901\"}}"}})");
    VncConfig config = nodeRecord(node.port());
    config.VncProxyTicket = "old";
    config.VncProxyPort = "5999";
    LogCapture log;
    runToEnd(config.GenerateVncTicket());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];  // the same answer fails the login too
    EXPECT_TRUE(isErrorLine(lines[1], kVncFailed)) << lines[1];
    EXPECT_EQ(config.VncProxyTicket, "old");
    EXPECT_EQ(config.VncProxyPort, "5999");
}

TEST_F(PveCall, TokenThatWouldAddHeadersFailsTheVncProxyCall) {
    // Two layers of escapes: \\r\\n in the script becomes \r\n in the body, and decoding that
    // gives a real carriage return and line feed in the token.
    FakeNode node(loginScript(
        R"({"content_type": "application/json", "body": "{\"data\":{\"ticket\":\"T\",\"CSRFPreventionToken\":\"C\\r\\nX-Injected: 1\"}}"})"));
    VncConfig config = nodeRecord(node.port());
    config.VncProxyTicket = "old";
    LogCapture log;
    runToEnd(config.GenerateVncTicket());
    const auto lines = log.lines();
    // The login itself succeeds and logs nothing; the token is stored as received and refused only
    // when it is to become a header value.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isErrorLine(lines[0], kVncFailed)) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("invalid header field value"));
    EXPECT_EQ(config.CSRFPreventionToken, "C\r\nX-Injected: 1");
    EXPECT_EQ(config.VncProxyTicket, "old");
    EXPECT_EQ(node.requests().size(), 1u);  // the VNC proxy request never left
}

}  // namespace
}  // namespace cg::pve
