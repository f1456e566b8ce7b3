#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace cg::settings {

// Variables of an environment file, by name. The empty name can appear (a last
// line without separator); it is never put into the environment.
using EnvFileVariables = std::map<std::string, std::string>;

// References inside values may copy earlier values many times over, so a file
// of a few hundred bytes could otherwise grow into gigabytes before the process
// even starts. A file whose references copy more than this many bytes in total
// counts as malformed. Real files stay far below it (a 4 KiB certificate could
// be referenced 256 times); one environment entry handed to a child process
// cannot exceed 128 KiB anyway.
inline constexpr std::size_t kMaxReferencedBytes = 1u << 20;

// Parses the text of an environment file (`NAME=value` statements, comments,
// quoting and `$NAME` references to earlier statements of the same text).
// No environment is read or written. A malformed text fails with the line where
// its first bad statement begins and why ("line 3: unclosed double quote"),
// and then none of its variables may be used.
Result<EnvFileVariables> parseEnvFile(std::string_view text);

// The file loadDotEnv() reads, relative to the working directory.
inline constexpr const char* kDotEnvFile = ".env";

// Reads `.env` from the working directory and puts every variable it defines
// into the process environment unless the environment already has that name
// (even with an empty value). A missing, unreadable or malformed file changes
// nothing. The failure says what went wrong with a file that is there but
// unusable (".env line 3: unclosed double quote (...)"); reporting it is the
// caller's choice. Meant to run once, first thing in main(), while the
// process has no other threads.
Status loadDotEnv();

}  // namespace cg::settings
