#pragma once

// Helpers for tests that hold our results against independent tools (the
// openssl command line, Python's standard library) and read the log lines.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "support/tools.hpp"

namespace cg::test {

// Collects everything written to file descriptor 1 (where the shared logger
// writes after Init) while the object lives, up to lines().
class StdoutCapture {
public:
    StdoutCapture() {
        cg::log::Init();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Stops capturing and returns the lines written.
    std::vector<std::string> lines() {
        restore();
        return splitLines(readFile(dir_.file("stdout")));
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    ScratchDir dir_;
    int saved_ = -1;
};

// The message part of a plain log line at level error: `level=error msg="<text>"`.
inline std::string errorLineWith(const std::string& messageInQuotes) {
    return "level=error msg=\"" + messageInQuotes + "\"";
}

// Sets (or, with nothing, unsets) JWT_SIGN_KEY while the object lives.
class SigningKey {
public:
    explicit SigningKey(std::optional<std::string> key) {
        if (const char* old = std::getenv("JWT_SIGN_KEY")) previous_ = old;
        set(key);
    }
    ~SigningKey() { set(previous_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    static void set(const std::optional<std::string>& key) {
        if (key)
            ::setenv("JWT_SIGN_KEY", key->c_str(), 1);
        else
            ::unsetenv("JWT_SIGN_KEY");
    }

private:
    std::optional<std::string> previous_;
};

}  // namespace cg::test
