#include "recording/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace cg::recording {

BlockBuffer::~BlockBuffer() { std::free(data_); }

void BlockBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    std::size_t grown = capacity_ ? capacity_ : kBlock;
    while (grown < capacity) grown *= 2;
    void* fresh = nullptr;
    if (::posix_memalign(&fresh, kBlock, grown) != 0) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(fresh);
    capacity_ = grown;
}

void BlockBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void BlockBuffer::release() {
    std::free(std::exchange(data_, nullptr));
    size_ = capacity_ = 0;
}

void BlockBuffer::swap(BlockBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

std::size_t BlockBuffer::padToBlock() {
    const std::size_t padded = (size_ + kBlock - 1) / kBlock * kBlock;
    if (padded == 0) return 0;
    reserve(padded);
    std::memset(data_ + size_, 0, padded - size_);
    return padded;
}

int createRecordingFile(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fd;
    // A file system without O_DIRECT (an older tmpfs) refuses it here: such
    // files are written through the page cache, the same way otherwise.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_DIRECT);
    return fd;
}

int writeAllAt(int fd, const char* data, std::size_t length, std::uint64_t offset, std::size_t* written) {
    std::size_t done = 0;
    int error = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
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

void writeThroughCache(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT)) ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

std::uint32_t randomWord() {
    std::uint32_t word = 0;
    if (::getrandom(&word, sizeof word, 0) == static_cast<ssize_t>(sizeof word)) return word;
    // Only the name's uniqueness depends on it, and creation refuses a name
    // that exists: the clock will do.
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace cg::recording
