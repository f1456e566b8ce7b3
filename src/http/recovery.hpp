#pragma once

#include <chrono>
#include <string>

#include "http/context.hpp"

namespace cg::http {

// Middleware that turns a failure raised by the rest of the chain into a report
// on standard error and, unless the peer has gone (a Fault of ErrorKind::Closed),
// a 500 answer with an empty body.
Handler recovery();

// The report as written to standard error (colour codes and date included; one
// JSON object at level error when the log is written as JSON lines).
std::string recoveryReport(std::chrono::system_clock::time_point now, const std::string& body);

}  // namespace cg::http
