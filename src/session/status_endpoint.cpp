/*
 * Builds the status handler and the JSON body it sends. A request's key is compared first; only
 * after a match is the registry copied and handed to statusJson together with the uptime. The
 * handler keeps a reference to the registry, which must therefore outlive it.
 */
#include "session/status_endpoint.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "json/json_string.hpp"
#include "log/number_format.hpp"
#include "settings/settings.hpp"

namespace cg::session {

// Node a with guests 1 and 2 becomes "a":["1","2"]; an empty map leaves "activeSockets":{}.
std::string statusJson(const ActiveSockets::Map& sockets, double uptimeSeconds) {
    std::string out = "{\"activeSockets\":{";
    bool firstNode = true;
    for (const auto& [node, vmIds] : sockets) {  // std::map: byte order
        if (!firstNode) out.push_back(',');
        firstNode = false;
        cg::json::appendJsonString(out, node);
        out += ":[";
        for (std::size_t i = 0; i < vmIds.size(); ++i) {
            if (i) out.push_back(',');
            cg::json::appendJsonString(out, vmIds[i]);
        }
        out.push_back(']');
    }
    out += "},\"uptime\":";
    out += log::formatJsonNumber(uptimeSeconds);
    out.push_back('}');
    return out;
}

http::Handler statusEndpoint(std::chrono::steady_clock::time_point startTime, const ActiveSockets& registry) {
    return [startTime, &registry](http::Context& ctx) -> boost::asio::awaitable<void> {
        const std::string given = ctx.query("key");
        const std::string key = settings::signingKey();
        // An unset key refuses every request. The sizes must match first, since CRYPTO_memcmp
        // reads key.size() bytes from both sides; its running time does not reveal where they
        // differ.
        const bool allowed =
            !key.empty() && given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
        if (!allowed) {
            co_await ctx.text(403, "Forbidden");
            co_return;
        }
        const auto elapsed = std::chrono::steady_clock::now() - startTime;
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nanos);
        // 2500000000 ns gives 2 whole seconds plus 500000000 / 1e9, so 2.5.
        const double uptime =
            static_cast<double>(seconds.count()) + static_cast<double>((nanos - seconds).count()) / 1e9;
        co_await ctx.json(200, statusJson(registry.copyActiveSockets(), uptime));
    };
}

}  // namespace cg::session
