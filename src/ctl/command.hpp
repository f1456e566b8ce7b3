#pragma once

// consolegatectl, the operator's companion of the service: the service itself
// takes no arguments (launchers may pass it anything), so the tools an
// operator runs by hand live in this second, small program. It is built from
// the service's own libraries, so it reads settings exactly as a start does.

#include <ostream>
#include <span>
#include <string_view>
#include <vector>

namespace cg::ctl {

// What the program was built from; handed in by main(), so that the commands
// need no generated file (and their tests none either).
struct BuildIdentity {
    std::string_view version;
    std::string_view commit;  // "" when unknown
};

// One run of one command.
struct Invocation {
    std::vector<std::string_view> args;  // the words after the command's name
    BuildIdentity build;
    std::ostream& out;
    std::ostream& err;
};

// The exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;  // the command ran and found something wrong
inline constexpr int kExitUsage = 2;     // the command line itself is wrong

struct Command {
    std::string_view name;
    std::string_view arguments;  // for the help text: "" or e.g. "dump|info FILE"
    std::string_view summary;    // one line for the help text
    int (*run)(const Invocation& call);
};

// Every command, in the order the help lists them (command_table.cpp).
std::span<const Command> commands();

// Runs the command line `words` (without the program's name): a command of the
// table, or --help / --version. Returns the process's exit status.
int runCommandLine(std::span<const std::string_view> words, BuildIdentity build, std::ostream& out, std::ostream& err);

// For commands: says the command takes other arguments, and returns kExitUsage.
int usageError(const Invocation& call, std::string_view commandName, std::string_view what);

// The commands of the table.
int runVersion(const Invocation& call);
int runCheck(const Invocation& call);

}  // namespace cg::ctl
