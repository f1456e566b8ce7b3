// The commands consolegatectl knows: one entry each, in the order of its help.
#include "ctl/command.hpp"

namespace cg::ctl {
namespace {

constexpr Command kCommands[] = {
    {"version", "", "print the version and the commit this build comes from", runVersion},
    {"check", "", "check what a start in this directory would use: environment, .env, TLS pair", runCheck},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

}  // namespace cg::ctl
