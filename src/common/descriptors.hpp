#pragma once

#include <cerrno>
#include <string_view>

namespace cg {

// What to say when a socket, pipe or file could not be had for want of a
// descriptor: the system's own texts ("Too many open files") do not tell an
// operator that the process ran out, rather than the peer failing. Empty for
// every other error number.
inline std::string_view descriptorShortage(int errorNumber) {
    if (errorNumber == EMFILE) return "the process is out of file descriptors";
    if (errorNumber == ENFILE) return "the system is out of file descriptors";
    return {};
}

}  // namespace cg
