#pragma once

#include <chrono>
#include <string>

#include "http/context.hpp"

namespace cg::http {

// An unexpected failure of a network operation inside a handler (a write that
// found the peer gone). A broken pipe or reset connection is recorded as an error
// of the request rather than answered.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Middleware that turns a failure raised by the rest of the chain into a report
// on standard error and, unless the peer has gone, a 500 answer with an empty body.
Handler recovery();

// The report as written to standard error (colour codes and date included).
std::string recoveryReport(std::chrono::system_clock::time_point now, const std::string& body);

}  // namespace cg::http
