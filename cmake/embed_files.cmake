# SPDX-License-Identifier: Apache-2.0
# Writes OUT, a C++ file that holds every file of DIR as text: the replay
# page's own files, served by the binary so nothing else has to be installed.
#   cmake -DDIR=<folder> -DOUT=<file.cpp> -P embed_files.cmake
file(GLOB names RELATIVE "${DIR}" "${DIR}/*")
list(SORT names)
set(text "// Generated at build time from the replay page's files; not in the repository.
#include \"recording/replay_assets.hpp\"

namespace cg::recording {

std::span<const Asset> replayAssets() {
    static const Asset assets[] = {
")
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}" content)
  string(FIND "${content}" ")cgasset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the text that ends an embedded file")
  endif()
  string(APPEND text "        {\"${name}\", R\"cgasset(${content})cgasset\"},\n")
endforeach()
string(APPEND text "    };
    return assets;
}

}  // namespace cg::recording
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
