// The commands consolegatectl knows: one entry each, in the order of its help.
#include "ctl/command.hpp"
#include "recording/commands.hpp"

namespace cg::ctl {
namespace {

int runRecording(const Invocation& call) { return recording::recordingCommand(call.args, call.out, call.err); }

constexpr Command kCommands[] = {
    {"version", "", "print the version and the commit this build comes from", runVersion},
    {"check", "", "check what a start in this directory would use: environment, .env, TLS pair", runCheck},
    {"recording", "dump|info FILE", "print a console recording as JSON lines (dump), or its summary (info)",
     runRecording},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

}  // namespace cg::ctl
