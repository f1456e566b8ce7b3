#include <algorithm>
#include <ostream>

#include "ctl/command.hpp"

namespace cg::ctl {
namespace {

constexpr std::string_view kProgram = "consolegatectl";

void writeHelp(std::ostream& out) {
    out << "Usage: " << kProgram << " COMMAND [ARGUMENTS]\n"
        << "\n"
        << "The operator's companion of consolegate (the service itself takes no arguments).\n"
        << "\n"
        << "Commands:\n";
    std::size_t width = 0;
    for (const Command& command : commands()) {
        width = std::max(width, command.name.size() + (command.arguments.empty() ? 0 : command.arguments.size() + 1));
    }
    for (const Command& command : commands()) {
        std::string head(command.name);
        if (!command.arguments.empty()) head.append(" ").append(command.arguments);
        out << "  " << head << std::string(width - head.size() + 2, ' ') << command.summary << "\n";
    }
    out << "\n"
        << "Options:\n"
        << "  --help, -h     this text\n"
        << "  --version      the same as the version command\n";
}

const Command* findCommand(std::string_view name) {
    for (const Command& command : commands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

int usageError(const Invocation& call, std::string_view commandName, std::string_view what) {
    call.err << kProgram << " " << commandName << ": " << what << "\n"
             << "Try '" << kProgram << " --help'.\n";
    return kExitUsage;
}

int runCommandLine(std::span<const std::string_view> words, BuildIdentity build, std::ostream& out, std::ostream& err) {
    if (words.empty()) {
        writeHelp(err);
        return kExitUsage;
    }
    const std::string_view first = words.front();
    if (first == "--help" || first == "-h" || first == "help") {
        writeHelp(out);
        return kExitOk;
    }
    const Command* command = findCommand(first == "--version" ? "version" : first);
    if (!command) {
        err << kProgram << ": unknown command \"" << first << "\"\n"
            << "Try '" << kProgram << " --help'.\n";
        return kExitUsage;
    }
    const Invocation call{{words.begin() + 1, words.end()}, build, out, err};
    return command->run(call);
}

}  // namespace cg::ctl
