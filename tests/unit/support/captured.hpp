#pragma once

// Redirects one standard stream (STDOUT_FILENO, STDERR_FILENO) to a temporary
// file while alive, so a test can read what the service wrote there.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace cg::test {

class Captured {
public:
    explicit Captured(int fd) : fd_(fd) {
        std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
        saved_ = ::dup(fd);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), fd_);
    }
    ~Captured() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::fclose(file_);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    std::string text() {
        std::string out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    int fd_;
    int saved_;
    std::FILE* file_;
};

}  // namespace cg::test
