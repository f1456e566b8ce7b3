#include "recording/file_io.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace cg::recording {

int writeAll(int fd, std::string_view bytes, std::size_t* written) {
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written) *written = done;
    return error;
}

void cutTo(int fd, std::uint64_t size) {
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0 && errno == EINTR) {
    }
}

std::uint32_t randomWord() {
    std::uint32_t word = 0;
    if (::getrandom(&word, sizeof word, 0) == static_cast<ssize_t>(sizeof word)) return word;
    // Only the name's uniqueness depends on it, and creation refuses a name
    // that exists: the clock will do.
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace cg::recording
