/*
 * Turns the raising thread's return addresses into lines of text while the exception is still
 * being constructed.
 */
#include "common/fault.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace cg {

Fault::Fault(const std::string& what) : std::runtime_error(what) {
    void* frames[32];
    const int n = ::backtrace(frames, 32);
    // One malloc block holds both the array and its strings, so a single free releases everything.
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
    if (!symbols) return;
    for (int i = 1; i < n; ++i) {  // frame 0 is this constructor
        stack_ += symbols.get()[i];
        stack_.push_back('\n');
    }
}

Fault::Fault(const Error& error) : Fault(error.text) { kind_ = error.kind; }

}  // namespace cg
