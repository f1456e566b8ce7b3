#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "http/head_budget.hpp"
#include "http/idle_connections.hpp"
#include "http/router.hpp"
#include "net/socket_options.hpp"

namespace cg::http {

// Loads the PEM certificate chain and private key for HTTPS.
Result<std::shared_ptr<asio::ssl::context>> loadServerTls(const std::string& certFile, const std::string& keyFile);

// Bounds on what a client may hold before it has sent a whole request, and
// how connections begin. Nothing after a request has a time limit: a console
// may idle for hours.
struct FrontLimits {
    // From a request's first byte to the end of its head and of any body; from
    // accept to the end of the PROXY header and the TLS handshake. Past it the
    // connection is closed quietly.
    std::chrono::seconds headTimeout{30};
    // All unfinished heads together; past it the newest is refused with 431.
    std::size_t headMemory = 64u << 20;
    net::KeepAlive keepAlive;
    // Every connection starts with a PROXY protocol header (v1 or v2) from a
    // load balancer, naming the client in place of the peer; it must arrive
    // within headTimeout of accept, before the TLS handshake. A connection
    // without a valid one is closed.
    bool proxyProtocol = false;
};

// What serving one connection needs besides the connection.
struct ConnectionSettings {
    const Router& router;
    HeadBudget& headBudget;
    std::chrono::seconds headTimeout{30};
    // When set, connections between requests are listed here and close once it closes.
    IdleConnections* idle = nullptr;
};

// Serves HTTP/1.1 (or HTTPS when given a TLS context) on all interfaces. Each
// connection is one coroutine on one of the I/O contexts, taken in turn, where
// it stays for its whole life; keep-alive and pipelining are supported.
class Server {
public:
    Server(std::vector<asio::io_context*> contexts, const Router& router, std::shared_ptr<asio::ssl::context> tls,
           FrontLimits limits = {});
    // All connections on one context. Each context must be run by one thread
    // only: a connection's handlers rely on never running at the same time.
    Server(asio::io_context& io, const Router& router, std::shared_ptr<asio::ssl::context> tls, FrontLimits limits = {})
        : Server(std::vector<asio::io_context*>{&io}, router, std::move(tls), limits) {}

    // Opens the listening socket (port 0: any free port). A shared port (SO_REUSEPORT) lets a new instance start on it
    // while this one drains.
    Status listen(unsigned short port, bool sharedPort = false);
    // The port listened on, once listening.
    unsigned short port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }
    // Starts accepting; connections are served while the io_context runs.
    // With `drainable`, idle connections are tracked so that drain() can close them.
    void start(bool drainable = false);

    // The first step of a graceful stop: new connections are refused at once,
    // connections waiting between requests are closed, and the others close
    // after their current request. Handed-over connections (consoles) go on.
    void drain();

    // New connections get `tls` from now on (a reloaded certificate); those
    // already accepted keep the context they began with, which their OpenSSL
    // objects hold on to. Only for a server that serves TLS.
    void replaceTls(std::shared_ptr<asio::ssl::context> tls);

    const HeadBudget& headBudget() const { return headBudget_; }

    // For tests: runs on every accepted connection where setting it up can
    // fail (the TLS state, memory); what it raises stands for such a failure.
    void setAcceptHook(std::function<void(tcp::socket&)> hook) { acceptHook_ = std::move(hook); }

private:
    asio::awaitable<void> acceptLoop();
    void serveAccepted(tcp::socket socket, asio::io_context& home, const ConnectionSettings& settings);
    std::vector<asio::io_context*> contexts_;
    std::size_t nextContext_ = 0;
    const Router& router_;
    std::shared_ptr<asio::ssl::context> tls_;
    FrontLimits limits_;
    HeadBudget headBudget_;
    IdleConnections idle_;
    bool drainable_ = false;
    std::optional<tcp::acceptor> acceptor_;
    std::function<void(tcp::socket&)> acceptHook_;
};

// Serves one connection until it closes or is handed over. Nothing leaves it:
// a failure it does not expect (an exception of any library) is logged once
// and closes the connection.
asio::awaitable<void> serveConnection(net::Stream stream, ConnectionSettings settings);
// The same with the default limits and a budget of the process's own.
asio::awaitable<void> serveConnection(net::Stream stream, const Router& router);
// serveConnection without that guard: what it would log is raised instead,
// for a fuzzer that must see it.
asio::awaitable<void> serveConnectionRaising(net::Stream stream, ConnectionSettings settings);

}  // namespace cg::http
