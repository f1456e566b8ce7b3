#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "settings/env_file.hpp"

extern char** environ;

namespace cg::settings {
namespace {

// The whole file; nullopt when there is none; a failure when it is there but
// cannot be opened or read to its end.
Result<std::optional<std::string>> readWholeFile(const char* path) {
    using R = Result<std::optional<std::string>>;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
    if (fd < 0) return R::fail(ErrorKind::Unavailable, std::strerror(errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return R::fail(ErrorKind::Unavailable, std::strerror(error));
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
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

Status loadDotEnv() {
    constexpr std::string_view kConsequence = " (the whole file is ignored)";
    const auto text = readWholeFile(kDotEnvFile);
    if (!text) {
        return Status::fail(text.errorKind(),
                            std::string(kDotEnvFile) + ": cannot be read: " + text.error() + std::string(kConsequence));
    }
    if (!text.value()) return {};
    const auto vars = parseEnvFile(*text.value());
    if (!vars)
        return Status::fail(vars.errorKind(),
                            std::string(kDotEnvFile) + " " + vars.error() + std::string(kConsequence));
    const auto existing = existingNames();
    for (const auto& [name, value] : vars.value()) {
        // setenv cannot hold these: it would refuse the empty name and cut the
        // value at its first NUL. Such a variable is skipped, the others stay.
        if (name.empty() || value.find('\0') != std::string::npos) continue;
        if (existing.contains(name)) continue;
        (void)::setenv(name.c_str(), value.c_str(), 1);
    }
    return {};
}

}  // namespace cg::settings
