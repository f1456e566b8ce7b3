#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cg::recording {

inline constexpr std::string_view kFileExtension = ".cgrec";

// A recording's file name: the UTC start time to the millisecond first, so
// names sort by time, then node, guest and instance, then 32 random bits, so
// instances sharing one directory never pick the same name:
//   20250601T120000.123Z_pve1_100_cg1_3fa9c2d1.cgrec
// Characters other than letters, digits, '.' and '-' in the parts become '-'.
std::string recordingFileName(std::int64_t startUnixMs, std::string_view node, std::string_view guest,
                              std::string_view host, std::uint32_t random);

// Whether `name` can be a recording of a directory: letters, digits, '.', '_'
// and '-' only, starting with a letter or digit, ending in ".cgrec". No path
// that leaves a directory passes.
bool isRecordingFileName(std::string_view name);

}  // namespace cg::recording
