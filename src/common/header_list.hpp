#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cg {

// HTTP header fields to send, in order: (name, value).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace cg
