#pragma once

#include <span>
#include <string_view>

namespace cg::recording {

// One file of the replay page (src/recording/replay), compiled in.
struct Asset {
    std::string_view name;
    std::string_view content;
};

std::span<const Asset> replayAssets();

}  // namespace cg::recording
