#include "recording/file_name.hpp"

#include <cstdio>
#include <ctime>

#include "common/ascii.hpp"

namespace cg::recording {
namespace {

constexpr std::size_t kLongestPart = 40;
constexpr std::size_t kLongestName = 200;

bool plainCharacter(char c) { return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

std::string namePart(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kLongestPart)) out.push_back(plainCharacter(c) ? c : '-');
    return out.empty() ? "-" : out;
}

}  // namespace

std::string recordingFileName(std::int64_t startUnixMs, std::string_view node, std::string_view guest,
                              std::string_view host, std::uint32_t random) {
    const std::time_t seconds = static_cast<std::time_t>(startUnixMs / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(startUnixMs % 1000));
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", random);
    return std::string(stamp) + "_" + namePart(node) + "_" + namePart(guest) + "_" + namePart(host) + "_" + suffix +
           std::string(kFileExtension);
}

bool isRecordingFileName(std::string_view name) {
    if (name.size() <= kFileExtension.size() || name.size() > kLongestName) return false;
    if (!name.ends_with(kFileExtension) || !isAsciiAlnum(static_cast<unsigned char>(name.front()))) return false;
    for (char c : name)
        if (!plainCharacter(c) && c != '_') return false;
    return true;
}

}  // namespace cg::recording
