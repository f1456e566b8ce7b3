// pve-sim: a simulated Proxmox VE node. Serves, over HTTPS, the ticket login,
// the VNC proxy request and the vncwebsocket console endpoint, enough for
// consolegate to open consoles against it in tests, benchmarks and the demo.
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "certificate.hpp"
#include "server.hpp"
#include "tickets.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kUsage = R"(usage: pve-sim [options]
  --listen ADDR            address to listen on (default 127.0.0.1)
  --port N                 port (default 8006; 0 picks a free one, shown in the ready line)
  --user NAME@REALM:PASS   an account that may log in (repeatable; default root@pam:secret)
  --host NAME              CN / subjectAltName of the generated certificate (repeatable;
                           default localhost and 127.0.0.1; the first is the CN)
  --cert FILE --key FILE   serve this certificate and key instead of generating one
  --write-cert FILE        write the served certificate (PEM) to FILE, for clients to trust
  --vnc HOST:PORT          bridge every console to this VNC server (TCP)
  --echo                   echo every console message back with its type (the default)
  --accept-any-vncticket   open consoles for any vncticket and port (login still checked)
  --vnc-ticket-ttl SECONDS how long a VNC ticket stays valid (default 40)
  --gzip                   gzip answers when the client accepts gzip
  --login-delay-ms N       answer every login N ms late (without holding a thread)
  --hold-api-calls         read API requests and never answer them (the connection stays
                           open until the client closes it; logged as METHOD PATH held)
  --login-redirect URL     answer logins with a redirect to URL
  --redirect-status N      the redirect's status (default 307)
  --threads N              I/O threads (default 1)
  --log                    one line per request served: METHOD PATH STATUS
Prints "pve-sim listening on ADDR:PORT" once it accepts connections.
)";

// Leaves through std::exit, so it also ends the program from inside the try block in main, where
// the catch does not see it. Status 2 sets usage errors apart from the status 1 of runtime
// failures.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "pve-sim: " << message << "\n" << kUsage;
    std::exit(2);
}

// The whole text must be a number that fits T. For the port, "80x", an empty string, "-1" and
// "70000" all end in a usage error, the last because it exceeds 65535.
template <class T>
T number(const std::string& text, const char* what) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) usageError(std::string("bad ") + what + ": " + text);
    return value;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usageError("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Many consoles at once need many descriptors: take the hard limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    // If either call fails the process carries on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Options are parsed in full first, then the certificate, TLS context, ticket store and listener
// are set up, and the I/O threads run last. The coroutines hold references to the options, the TLS
// context and the ticket store, which are declared ahead of the io_context and so outlive it.
int main(int argc, char** argv) {
    pvesim::Options options;
    std::vector<std::string> hosts;
    std::string certFile, keyFile, writeCert;
    int threads = 1;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value, so the loop does not read it again as an option. Whatever
        // follows is taken as it stands, even if it begins with dashes.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) usageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--listen") {
            options.listen = value();
        } else if (a == "--port") {
            options.port = number<unsigned short>(value(), "port");
        } else if (a == "--user") {
            const std::string& v = value();
            // The first colon splits account from password, so a password may contain colons. The
            // @ has to come before it: "root@pam:secret" has them at 4 and 8, while "root:p@ss" is
            // refused. A missing @ gives npos, which is greater than any position, and is refused
            // too. Repeating an account replaces its password.
            const auto colon = v.find(':');
            if (colon == std::string::npos || v.find('@') > colon) usageError("--user wants NAME@REALM:PASSWORD");
            options.users[v.substr(0, colon)] = v.substr(colon + 1);
        } else if (a == "--host") {
            hosts.push_back(value());
        } else if (a == "--cert") {
            certFile = value();
        } else if (a == "--key") {
            keyFile = value();
        } else if (a == "--write-cert") {
            writeCert = value();
        } else if (a == "--vnc") {
            const std::string& v = value();
            // The last colon splits off the port, so an IPv6 host survives: "[::1]:5900" gives
            // "[::1]" and "5900", and the brackets are then removed because the resolver wants the
            // bare address. The port stays text.
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) usageError("--vnc wants HOST:PORT");
            std::string host = v.substr(0, colon);
            if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            options.vnc = std::make_pair(host, v.substr(colon + 1));
        } else if (a == "--echo") {
            // Drops an earlier --vnc, so whichever of the two options comes last decides.
            options.vnc.reset();
        } else if (a == "--accept-any-vncticket") {
            options.acceptAnyVncTicket = true;
        } else if (a == "--vnc-ticket-ttl") {
            options.vncTicketTtl = std::chrono::seconds(number<long>(value(), "ttl"));
        } else if (a == "--gzip") {
            options.gzip = true;
        } else if (a == "--login-delay-ms") {
            options.loginDelay = std::chrono::milliseconds(number<long>(value(), "delay"));
        } else if (a == "--hold-api-calls") {
            options.holdApiCalls = true;
        } else if (a == "--login-redirect") {
            options.loginRedirect = value();
        } else if (a == "--redirect-status") {
            options.loginRedirectStatus = number<unsigned>(value(), "status");
            if (options.loginRedirectStatus < 300 || options.loginRedirectStatus > 399)
                usageError("--redirect-status wants 3xx");
        } else if (a == "--threads") {
            threads = number<int>(value(), "thread count");
            if (threads < 1) usageError("--threads must be at least 1");
        } else if (a == "--log") {
            options.log = true;
        } else if (a == "--help" || a == "-h") {
            // Takes effect as soon as it is reached, so later arguments are not checked.
            std::cout << kUsage;
            return 0;
        } else {
            usageError("unknown option " + a);
        }
    }
    // The default account exists only when no --user was given; naming one account removes it.
    if (options.users.empty()) options.users["root@pam"] = "secret";
    if (hosts.empty()) hosts = {"localhost", "127.0.0.1"};
    // The two flags differ exactly when one file was named without the other.
    if (certFile.empty() != keyFile.empty()) usageError("--cert and --key go together");

    try {
        raiseDescriptorLimit();
        std::string keyPem;
        // The host list is used only in this branch, so --host changes nothing when a certificate
        // file is given.
        if (certFile.empty()) {
            const auto generated = pvesim::makeSelfSigned(hosts);
            options.certPem = generated.certPem;
            keyPem = generated.keyPem;
        } else {
            options.certPem = readFile(certFile);
            keyPem = readFile(keyFile);
        }
        // The file is complete before the ready line is printed, so a client that waits for that
        // line can load it at once. The flush reports a failed open as well as a failed write.
        if (!writeCert.empty()) {
            std::ofstream out(writeCert, std::ios::binary | std::ios::trunc);
            out << options.certPem;
            if (!out.flush()) usageError("cannot write " + writeCert);
        }

        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        // The chain form reads the server's own certificate first and then any intermediates that
        // follow it in the PEM text.
        tls.use_certificate_chain(asio::buffer(options.certPem));
        tls.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
        // Idle consoles should not hold TLS buffers.
        SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);

        pvesim::TicketStore tickets(options.users, options.vncTicketTtl);
        // The thread count is passed as the concurrency hint and matches the number of threads
        // that call run below.
        asio::io_context io(threads);
        // make_address accepts literal addresses only. A host name throws and ends in the catch
        // below with status 1.
        tcp::endpoint endpoint(asio::ip::make_address(options.listen), options.port);
        tcp::acceptor acceptor(io);
        acceptor.open(endpoint.protocol());
        // Lets a restarted simulator bind the same port while old connections are still in
        // TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // This only queues the accept loop, and nothing is accepted until run is called. Clients
        // that connect in between wait in the listen backlog.
        pvesim::startServer(io, acceptor, tls, options, tickets);

        // The port is read back from the socket because port 0 makes the system choose one.
        const auto bound = acceptor.local_endpoint();
        const std::string address =
            bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
        std::printf("pve-sim listening on %s:%u\n", address.c_str(), static_cast<unsigned>(bound.port()));
        // Output to a pipe is block-buffered, so without the flush a script waiting for the ready
        // line would not see it.
        std::fflush(stdout);

        std::vector<std::thread> workers;
        // The count starts at 1 because the main thread is one of the workers: --threads 4 starts
        // three more.
        for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& w : workers) w.join();
    } catch (const std::exception& e) {
        std::cerr << "pve-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
