#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "settings/env_file.hpp"

extern char** environ;

namespace cg::settings {
namespace {

// The whole file, or nothing when it cannot be opened or read to its end.
std::optional<std::string> readWholeFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// Names present in the environment before anything is set; a name with an
// empty value counts as present.
std::set<std::string> existingNames() {
    std::set<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        names.emplace(text.substr(0, text.find('=')));
    }
    return names;
}

}  // namespace

void loadDotEnv() {
    const auto text = readWholeFile(".env");
    if (!text) return;
    const auto vars = parseEnvFile(*text);
    if (!vars) return;
    const auto existing = existingNames();
    for (const auto& [name, value] : *vars) {
        // setenv cannot hold these: it would refuse the empty name and cut the
        // value at its first NUL. Such a variable is skipped, the others stay.
        if (name.empty() || value.find('\0') != std::string::npos) continue;
        if (existing.contains(name)) continue;
        (void)::setenv(name.c_str(), value.c_str(), 1);
    }
}

}  // namespace cg::settings
