#pragma once

// The operator's commands on recording files, as the companion command runs them:
//
//   consolegatectl recording dump FILE   JSON lines: the header, one object per
//                                        message in relay order, the trailer
//   consolegatectl recording info FILE   the header, duration, counts and whether
//                                        the file is complete
//
// `args` are the words after "recording". Exit status: 0 for a recording
// (also one cut short: what was read is printed, and a line on `err` says
// where it stops), 1 for a file that is not a recording or cannot be read, 2
// for a wrong command line.

#include <ostream>
#include <span>
#include <string_view>

namespace cg::recording {

int recordingCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace cg::recording
