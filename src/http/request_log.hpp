#pragma once

#include <chrono>
#include <string>

#include "http/context.hpp"

namespace cg::http {

// The host name for the request log, read once; "unknow" when it cannot be read.
std::string requestLogHostName();

// Middleware that writes one log line per request after the rest of the chain:
// the access message (or the request's error list) with the request's fields,
// at a level that follows the status.
Handler requestLog(std::string hostName);

// The access message of one request, as the request log writes it.
std::string accessMessage(const std::string& clientIp, const std::string& hostName,
                          std::chrono::system_clock::time_point now, std::string_view method, std::string_view path,
                          int status, std::size_t dataLength, std::string_view referer, std::string_view userAgent,
                          long long latencyMs);

// The Referer as the log shows it: without its query or fragment. The page a
// browser came from can carry secrets in its query (the development page's
// Proxmox password, the status key), and the log never shows a query.
std::string_view refererForLog(std::string_view referer);

// Elapsed milliseconds rounded up to a whole number.
long long latencyMilliseconds(std::chrono::nanoseconds elapsed);

// "Error #01: text\n" for each error.
std::string errorList(const std::vector<std::string>& errors);

}  // namespace cg::http
