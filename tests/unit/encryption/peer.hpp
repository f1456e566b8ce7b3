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

namespace cg::test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A private folder for one test's files, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/cg-test-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; its exit status.
inline int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs /usr/bin/python3 with `script`, `input` on standard input and `args`;
// its standard output, or nothing when it failed.
inline std::optional<std::string> runPython(const std::string& script, std::string_view input,
                                            const std::string& args = "") {
    ScratchDir dir;
    writeFile(dir.file("script.py"), script);
    writeFile(dir.file("in"), input);
    if (run("/usr/bin/python3 " + dir.file("script.py") + " " + args + " < " + dir.file("in") + " > " +
            dir.file("out")) != 0)
        return std::nullopt;
    return readFile(dir.file("out"));
}

inline std::string toHex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

inline std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
}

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
