#include "pve/name_lookup.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/ascii.hpp"
#include "common/descriptors.hpp"

namespace cg::pve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string_view withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool isBlankOrComma(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

bool isIpAddress(std::string_view host) {
    boost::system::error_code error;
    (void)asio::ip::make_address(std::string(withoutBrackets(host)), error);
    return !error;
}

bool proxyExcludes(std::string_view exclusions, std::string_view host) {
    host = withoutBrackets(host);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::size_t i = 0;
    while (i < exclusions.size()) {
        while (i < exclusions.size() && isBlankOrComma(exclusions[i])) ++i;
        const std::size_t start = i;
        while (i < exclusions.size() && !isBlankOrComma(exclusions[i])) ++i;
        std::string_view token = exclusions.substr(start, i - start);
        if (token == "*") return true;
        if (!token.empty() && token.front() == '.') token.remove_prefix(1);
        while (!token.empty() && token.back() == '.') token.remove_suffix(1);
        if (token.empty() || token.size() > host.size()) continue;
        const std::string_view tail = host.substr(host.size() - token.size());
        if (!equalsIgnoringAsciiCase(tail, token)) continue;
        if (tail.size() == host.size() || host[host.size() - token.size() - 1] == '.') return true;
    }
    return false;
}

asio::awaitable<Result<std::string>> lookUpForCurl(std::string host, std::string port,
                                                   std::chrono::steady_clock::time_point deadline) {
    using R = Result<std::string>;
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, deadline);
    auto outcome = co_await (
        resolver.async_resolve(host, port, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    const std::string failed = "Could not resolve host: " + host;
    if (outcome.index() == 1) co_return R::fail(ErrorKind::Unavailable, failed + " (no answer in time)");
    const auto& [error, endpoints] = std::get<0>(outcome);
    if (error) {
        std::string why = error.message();
        if (const auto note = descriptorShortage(error.value());
            !note.empty() && error.category() == boost::system::system_category())
            why += " (" + std::string(note) + ")";
        co_return R::fail(ErrorKind::Unavailable, failed + " (" + why + ")");
    }
    std::vector<std::string> addresses;
    for (const auto& endpoint : endpoints) {
        const auto address = endpoint.endpoint().address();
        std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    }
    if (addresses.empty()) co_return R::fail(ErrorKind::Unavailable, failed + " (no address)");
    std::string entry = host + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i == 0 ? "" : ",") + addresses[i];
    co_return entry;
}

}  // namespace cg::pve
