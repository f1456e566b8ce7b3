/*
 * Each route's whole handler chain is built at registration, so answering a request takes a map
 * lookup and a run of the stored chain through the context. Direct and group registrations both
 * end in addRoute, which puts the global middleware in front. Dispatch reads the table without a
 * lock, so registration must be finished before other threads serve requests.
 */
#include "http/router.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "http/html.hpp"
#include "http/url.hpp"

namespace cg::http {

void Router::use(Handler middleware) { global_.push_back(std::move(middleware)); }

void Router::get(std::string_view path, Handler handler) { addRoute(std::string(path), {std::move(handler)}); }

Router::Group Router::group(std::string_view basePath, std::vector<Handler> middleware) {
    return Group(*this, std::string(basePath), std::move(middleware));
}

void Router::Group::get(std::string_view relativePath, Handler handler) {
    // A copy, so the group's next route starts from the same middleware.
    auto handlers = middleware_;
    handlers.push_back(std::move(handler));
    router_.addRoute(joinPaths(base_, relativePath), std::move(handlers));
}

void Router::addRoute(std::string path, std::vector<Handler> handlers) {
    std::vector<Handler> chain = global_;
    chain.insert(chain.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
    // Registering a path again replaces its earlier chain.
    routes_[std::move(path)] = std::move(chain);
}

std::string joinPaths(std::string_view base, std::string_view relative) {
    // An empty member path names the base itself, returned without cleaning.
    if (relative.empty()) return std::string(base);
    std::string joined = cleanPath(std::string(base) + "/" + std::string(relative));
    if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
    return joined;
}

asio::awaitable<void> Router::dispatch(Context& ctx) const {
    const bool isGet = ctx.method() == "GET";
    const std::string& path = ctx.path();
    if (isGet) {
        if (const auto it = routes_.find(path); it != routes_.end()) {
            ctx.setChain(it->second);
            co_await ctx.next();
            co_return;
        }
        // "/" has no counterpart: the lines below would make it "//". Otherwise "/a/" looks for
        // "/a", and "/a" for "/a/".
        if (path != "/") {
            const bool trailing = path.size() > 1 && path.back() == '/';
            const std::string other = trailing ? path.substr(0, path.size() - 1) : path + "/";
            if (routes_.find(other) != routes_.end()) {
                co_await redirectTrailingSlash(ctx);
                co_return;
            }
        }
    }
    // Set before the chain runs, so middleware sees the 404 and may answer or change the status;
    // the default text goes out only if it did neither.
    ctx.setStatus(404);
    ctx.setChain(global_);
    co_await ctx.next();
    if (!ctx.written() && ctx.status() == 404) co_await ctx.respond(404, "text/plain", "404 page not found");
}

namespace {

// Keeps ASCII letters, digits, "/" and "-", then collapses runs of "/".
std::string safePrefix(std::string_view prefix) {
    std::string out;
    for (char c : prefix) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-';
        if (!keep) continue;
        // Compares with what was kept, not with the input: "/api/../x" loses its dots and becomes
        // "/api/x".
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

asio::awaitable<void> Router::redirectTrailingSlash(Context& ctx) const {
    std::string path = ctx.path();
    // Added before the slash is toggled: "/users/" behind "/app" becomes "/app//users/", then
    // "/app//users", which the cleaning below receives.
    if (const auto prefix = cleanPath(ctx.header("X-Forwarded-Prefix")); prefix != ".")
        path = safePrefix(prefix) + "/" + path;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    else
        path.push_back('/');

    // Canonical form: cleaned, trailing "/" kept, then the query as it came.
    const bool trailing = path.back() == '/';
    std::string location = escapePath(cleanPath(path));
    if (trailing && location.back() != '/') location.push_back('/');
    if (const auto query = ctx.rawQuery(); !query.empty()) location += "?" + std::string(query);

    ctx.setHeader("Location", location);
    // The location carries the client's query, so it is escaped for the attribute.
    std::string body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    co_await ctx.respond(301, "text/html; charset=utf-8", std::move(body));
}

}  // namespace cg::http
