#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"
#include "http/context.hpp"

namespace cg::http {

// A network operation inside a handler that failed and was raised rather than
// returned. One whose peer has gone (ErrorKind::Closed: a broken pipe, a reset
// connection) is recorded as an error of the request, since nobody is left to
// answer; any other kind is a failure like any other.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(Error error) : std::runtime_error(error.text), error_(std::move(error)) {}
    const Error& error() const { return error_; }

private:
    Error error_;
};

// Middleware that turns a failure raised by the rest of the chain into a report
// on standard error and, unless the peer has gone, a 500 answer with an empty body.
Handler recovery();

// The report as written to standard error (colour codes and date included; one
// JSON object at level error when the log is written as JSON lines).
std::string recoveryReport(std::chrono::system_clock::time_point now, const std::string& body);

}  // namespace cg::http
