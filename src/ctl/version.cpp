#include "ctl/command.hpp"

namespace cg::ctl {

int runVersion(const Invocation& call) {
    if (!call.args.empty()) return usageError(call, "version", "takes no arguments");
    call.out << "consolegate " << call.build.version;
    if (!call.build.commit.empty()) call.out << " (commit " << call.build.commit << ")";
    call.out << "\n";
    return kExitOk;
}

}  // namespace cg::ctl
