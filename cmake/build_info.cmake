# SPDX-License-Identifier: Apache-2.0
# Writes the build's version (the VERSION file) and commit (git, when the
# sources are a checkout) into OUT, touching it only when they change, so a
# new commit relinks the programs and recompiles nothing else.
file(READ "${SOURCE_DIR}/VERSION" version)
string(STRIP "${version}" version)
set(commit "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit AND dirty)
    string(APPEND commit "-dirty")
  endif()
endif()
set(text "// Generated at build time from VERSION and git; not in the repository.
#include \"common/build_info.hpp\"
namespace cg {
std::string_view buildVersion() { return \"${version}\"; }
std::string_view buildCommit() { return \"${commit}\"; }
}  // namespace cg
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
