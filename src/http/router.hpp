#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace cg::http {

// Routes GET requests by exact, case-sensitive match of the decoded path. A GET
// that misses a route only by a trailing "/" is redirected (301) without running
// any middleware; everything else without a route is answered 404 "404 page not
// found" after the global middleware ran. There is never a 405.
class Router {
public:
    // Global middleware, in order; applies to routes registered after it.
    void use(Handler middleware);
    void get(std::string_view path, Handler handler);

    // Routes under a base path that share extra middleware.
    class Group {
    public:
        void get(std::string_view relativePath, Handler handler);

    private:
        friend class Router;
        Group(Router& router, std::string base, std::vector<Handler> middleware)
            : router_(router), base_(std::move(base)), middleware_(std::move(middleware)) {}
        Router& router_;
        std::string base_;
        std::vector<Handler> middleware_;
    };
    Group group(std::string_view basePath, std::vector<Handler> middleware);

    asio::awaitable<void> dispatch(Context& ctx) const;

    bool hasRoute(std::string_view path) const { return routes_.find(path) != routes_.end(); }

private:
    void addRoute(std::string path, std::vector<Handler> handlers);
    asio::awaitable<void> redirectTrailingSlash(Context& ctx) const;

    std::vector<Handler> global_;
    std::map<std::string, std::vector<Handler>, std::less<>> routes_;
};

// Joins a group's base path and a member path: cleaned, with the member's trailing "/" kept.
std::string joinPaths(std::string_view base, std::string_view relative);

}  // namespace cg::http
