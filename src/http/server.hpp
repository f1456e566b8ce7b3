#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace cg::http {

// Loads the PEM certificate chain and private key for HTTPS; the error text on failure.
struct TlsLoadResult {
    std::shared_ptr<asio::ssl::context> context;
    std::string error;
};
TlsLoadResult loadServerTls(const std::string& certFile, const std::string& keyFile);

// Serves HTTP/1.1 (or HTTPS when given a TLS context) on all interfaces. Each
// connection runs on its own coroutine on its own strand; keep-alive and
// pipelining are supported, and no time limit is set on anything.
class Server {
public:
    Server(asio::io_context& io, const Router& router, std::shared_ptr<asio::ssl::context> tls);

    // Opens the listening socket (port 0: any free port); the error text on failure.
    std::optional<std::string> listen(unsigned short port);
    // The port listened on, once listening.
    unsigned short port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }
    // Starts accepting; connections are served while the io_context runs.
    void start();

private:
    asio::awaitable<void> acceptLoop();
    asio::io_context& io_;
    const Router& router_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<tcp::acceptor> acceptor_;
};

// Serves one connection until it closes or is handed over.
asio::awaitable<void> serveConnection(net::Stream stream, const Router& router);

}  // namespace cg::http
