#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "common/result.hpp"

namespace cg {

// A failure raised inside a request handler that the recovery layer turns into
// a 500 answer and a report on standard error. It keeps the call stack of the
// place that raised it, for that report.
//
// A failure value (Error) may be raised as a Fault too, keeping its kind: one
// whose peer has gone (ErrorKind::Closed: a broken pipe, a reset connection) is
// recorded by the recovery layer as an error of the request, since nobody is
// left to answer; any other kind is a failure like any other.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& what);
    explicit Fault(const Error& error);
    const std::string& stack() const { return stack_; }
    // The kind of the failure value raised, if one was.
    std::optional<ErrorKind> kind() const { return kind_; }

private:
    std::string stack_;
    std::optional<ErrorKind> kind_;
};

}  // namespace cg
