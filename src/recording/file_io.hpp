#pragma once

// The few system calls the recorder needs, with their failures as errno values.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cg::recording {

// Writes all of `bytes` to `fd`; 0, or the errno of the write that failed.
// `written` (if given) says how many bytes went out before it failed.
int writeAll(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Cuts the file back to `size` bytes (best effort).
void cutTo(int fd, std::uint64_t size);

// 32 bits from the kernel's random source.
std::uint32_t randomWord();

}  // namespace cg::recording
