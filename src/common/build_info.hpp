#pragma once

#include <string_view>

namespace cg {

// What this build is: the version from the VERSION file, and the commit it was
// built from ("" when the sources were not a git checkout; "-dirty" appended
// when they had uncommitted changes). Defined in a file generated at build time
// and linked only into the programs (target cg_build_info): libraries are
// handed these values by their program's main, so tests need no generated file.
std::string_view buildVersion();
std::string_view buildCommit();

}  // namespace cg
