#pragma once

#include <stdexcept>
#include <string>

namespace cg {

// A failure raised inside a request handler that the recovery layer turns into
// a 500 answer and a report on standard error. It keeps the call stack of the
// place that raised it, for that report.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& what);
    const std::string& stack() const { return stack_; }

private:
    std::string stack_;
};

}  // namespace cg
