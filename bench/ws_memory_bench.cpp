// Heap held by idle WebSocket connections, measured with mallinfo2 around the
// creation of N of them in this process (kernel socket buffers not included):
//
//   ws_memory_bench [N]
//
// 1. server role over plain TCP: the Connection and its read waiting for data
// 2. client role over plain TCP: the same
// 3. one TLS endpoint after its handshake (the TLS socket and OpenSSL's state)
// 4. an idle console as the service holds it: browser connection (plain),
//    Proxmox connection (TLS client), two relays waiting, their signals
// The TLS connections have read one message (the node speaks first) before
// they are measured idle. The TLS 1.3 session tickets that the server end
// sends (OpenSSL's default, two) leave about 17 KB of session state in each
// client connection; with NO_SESSION_TICKETS set in the environment the server
// ends send none, which shows the connection's own share.
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ws/connection.hpp"
#include "ws/relay.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace cg::ws;

std::size_t heapInUse() {
    const auto mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void drain(asio::io_context& io) {
    io.restart();
    io.poll();
}

std::vector<std::pair<tcp::socket, tcp::socket>> socketPairs(asio::io_context& io, int n) {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        pairs.emplace_back(acceptor.accept(), std::move(client));
    }
    return pairs;
}

// Reads until reading fails: after the first message it waits as an idle console does.
asio::awaitable<void> idleRead(std::shared_ptr<Connection> c) {
    for (;;) {
        auto m = co_await c->readMessage();
        if (!m) break;
    }
}

// The node speaks first (a VNC server sends its version at once); after that
// message the connection is idle.
void sendGreetings(asio::io_context& io, std::vector<std::unique_ptr<cg::net::TlsSocket>>& serverEnds) {
    static const char frame[] = {'\x82', '\x0c', 'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
    int done = 0;
    for (auto& end : serverEnds) asio::async_write(*end, asio::buffer(frame), [&done](auto, auto) { ++done; });
    while (done < static_cast<int>(serverEnds.size())) io.run_one();
    drain(io);
}

double perItem(std::size_t before, std::size_t after, int n) {
    return (static_cast<double>(after) - static_cast<double>(before)) / n;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    asio::io_context io;

    // Plain TCP, one role at a time.
    for (Role role : {Role::Server, Role::Client}) {
        auto pairs = socketPairs(io, n);
        const std::size_t before = heapInUse();
        std::vector<std::shared_ptr<Connection>> conns;
        conns.reserve(static_cast<std::size_t>(n));
        const std::size_t vectorBytes = heapInUse() - before;
        for (auto& p : pairs) {
            conns.push_back(Connection::create(cg::net::Stream(std::move(p.first)), role));
            asio::co_spawn(io, idleRead(conns.back()), asio::detached);
        }
        drain(io);
        std::printf("%-56s %8.0f bytes\n",
                    role == Role::Server ? "idle connection, server role (browser), plain:"
                                         : "idle connection, client role (Proxmox), plain:",
                    perItem(before + vectorBytes, heapInUse(), n));
        for (auto& c : conns) c->close();
        drain(io);
    }

    // TLS: a throwaway certificate for the server ends.
    const auto dir = std::filesystem::temp_directory_path() / ("cg-ws-mem-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                     "/k.pem -out " + d + "/c.pem -days 1 -subj /CN=localhost >/dev/null 2>&1")
                        .c_str()) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    asio::ssl::context serverTls(asio::ssl::context::tls_server);
    serverTls.use_certificate_chain_file(d + "/c.pem");
    serverTls.use_private_key_file(d + "/k.pem", asio::ssl::context::pem);
    SSL_CTX_set_mode(serverTls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (std::getenv("NO_SESSION_TICKETS")) SSL_CTX_set_num_tickets(serverTls.native_handle(), 0);
    asio::ssl::context clientTls(asio::ssl::context::tls_client);
    SSL_CTX_set_mode(clientTls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    std::filesystem::remove_all(dir);

    // Handshaken TLS pairs; each end is one TLS endpoint.
    auto tlsPairs = [&](std::vector<std::unique_ptr<cg::net::TlsSocket>>& clientEnds,
                        std::vector<std::unique_ptr<cg::net::TlsSocket>>& serverEnds) {
        auto pairs = socketPairs(io, n);
        int done = 0;
        const std::size_t before = heapInUse();
        for (auto& p : pairs) {
            serverEnds.push_back(std::make_unique<cg::net::TlsSocket>(std::move(p.first), serverTls));
            clientEnds.push_back(std::make_unique<cg::net::TlsSocket>(std::move(p.second), clientTls));
            serverEnds.back()->async_handshake(asio::ssl::stream_base::server, [&done](auto) { ++done; });
            clientEnds.back()->async_handshake(asio::ssl::stream_base::client, [&done](auto) { ++done; });
        }
        io.restart();
        while (done < 2 * n) io.run_one();
        return perItem(before, heapInUse(), 2 * n);
    };

    std::vector<std::unique_ptr<cg::net::TlsSocket>> clientEnds, serverEnds;
    std::printf("%-56s %8.0f bytes\n",
                "TLS endpoint after handshake, nothing pending (average):", tlsPairs(clientEnds, serverEnds));
    std::size_t before = heapInUse();
    std::vector<std::shared_ptr<Connection>> kept;
    for (auto& end : clientEnds) {
        kept.push_back(Connection::create(cg::net::Stream(std::move(*end)), Role::Client));
        asio::co_spawn(io, idleRead(kept.back()), asio::detached);
    }
    drain(io);
    sendGreetings(io, serverEnds);
    std::printf("%-56s %8.0f bytes\n",
                "idle connection, client role, TLS, beyond the endpoint:", perItem(before, heapInUse(), n));

    // A whole idle console: browser connection (plain), node connection (TLS
    // client), two relays waiting on reads, their signals. The peers' ends and
    // the TLS endpoint of the node connection are outside the figure.
    std::vector<std::unique_ptr<cg::net::TlsSocket>> nodeClientEnds, nodeServerEnds;
    tlsPairs(nodeClientEnds, nodeServerEnds);
    auto browserPairs = socketPairs(io, n);
    before = heapInUse();
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        auto browser = Connection::create(cg::net::Stream(std::move(browserPairs[k].first)), Role::Server);
        auto node = Connection::create(cg::net::Stream(std::move(*nodeClientEnds[k])), Role::Client);
        auto a = std::make_shared<CompletionSignal>(io.get_executor());
        auto b = std::make_shared<CompletionSignal>(io.get_executor());
        asio::co_spawn(io, bridgeConnections(node, browser, a), asio::detached);
        asio::co_spawn(io, bridgeConnections(browser, node, b), asio::detached);
    }
    drain(io);
    sendGreetings(io, nodeServerEnds);
    std::printf("%-56s %8.0f bytes\n",
                "idle console (2 connections, 2 relays), beyond TLS:", perItem(before, heapInUse(), n));
    std::printf("sizeof(Connection) = %zu, of which the stream %zu\n", sizeof(Connection), sizeof(cg::net::Stream));
    // The process ends here; tearing the consoles down would only log their ends.
    return 0;
}
