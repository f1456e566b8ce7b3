// consolegatectl: the operator's commands beside the consolegate service.
#include <iostream>
#include <string_view>
#include <vector>

#include "common/build_info.hpp"
#include "ctl/command.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = cg::ctl::runCommandLine(words, {cg::buildVersion(), cg::buildCommit()}, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
