// Feeds arbitrary bytes to the .env parser. Beyond not crashing, a result must
// be usable by the loader: names that setenv can take apart from the empty
// one, and values no bigger than the text (an invalid byte grows into a
// three-byte U+FFFD) plus the bytes references may copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto vars = cg::settings::parseEnvFile(text);
    if (!vars) return 0;
    std::size_t total = 0;
    for (const auto& [name, value] : vars.value()) {
        if (name.find_first_of(std::string_view("=:\n\0", 4)) != std::string::npos) std::abort();
        total += value.size();
    }
    if (total > 3 * size + cg::settings::kMaxReferencedBytes) std::abort();
    return 0;
}
