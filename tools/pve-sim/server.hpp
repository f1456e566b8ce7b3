#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tickets.hpp"

namespace pvesim {

struct Options {
    std::string listen = "127.0.0.1";
    unsigned short port = 8006;
    std::map<std::string, std::string> users;                // name@realm -> password
    std::optional<std::pair<std::string, std::string>> vnc;  // host, port; none: echo
    bool acceptAnyVncTicket = false;
    bool log = false;
    bool gzip = false;
    std::chrono::seconds vncTicketTtl{40};
    // Misbehaviour on request, for tests of the client's limits:
    std::chrono::milliseconds loginDelay{0};  // every login answered this much later
    bool holdApiCalls = false;                // API requests read and never answered
    std::string loginRedirect;                // logins answered with a redirect to this address
    unsigned loginRedirectStatus = 307;
    std::string certPem;  // served certificate, also returned as "cert" by vncproxy
};

// Accepts connections on `acceptor` forever; one coroutine per connection.
void startServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context& tls,
                 const Options& options, TicketStore& tickets);

}  // namespace pvesim
