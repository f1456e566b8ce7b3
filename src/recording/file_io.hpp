#pragma once

// The recorder's files: whole disk blocks written past the page cache
// (O_DIRECT) where the file system allows it, and the few system calls around
// them, with failures as errno values.
//
// Writing a recording through the page cache cost about 2 s of system time
// per GB on the machines this runs on (new pages for every byte), more than
// relaying those bytes did; written past it, about 0.15 s. O_DIRECT wants
// whole, aligned blocks: the writer rewrites the last partial block with each
// batch, and zeros fill the block until the next batch or the end (a reader
// takes zeros where a record would begin as the end; the file is cut to its
// exact length when it is closed).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cg::recording {

inline constexpr std::size_t kBlock = 4096;

// A growable byte buffer whose start and capacity are aligned to kBlock.
class BlockBuffer {
public:
    BlockBuffer() = default;
    ~BlockBuffer();
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }

    // Throws std::bad_alloc when it cannot grow (the bytes held stay).
    void append(std::string_view bytes);
    void shrinkTo(std::size_t size) { size_ = size < size_ ? size : size_; }
    void clear() { size_ = 0; }
    // Gives the memory back.
    void release();
    void swap(BlockBuffer& other) noexcept;
    // Zeros after the bytes up to the next block boundary; the length to write.
    std::size_t padToBlock();

private:
    void reserve(std::size_t capacity);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Opens `path` as a new file (mode 0600, never an existing name or a link),
// writing past the page cache where the file system allows it; -1 with errno.
int createRecordingFile(const char* path);

// Writes all `length` bytes at `offset`; 0, or the errno of the write that
// failed. `written` (if given) says how many bytes went out before it failed.
int writeAllAt(int fd, const char* data, std::size_t length, std::uint64_t offset, std::size_t* written = nullptr);

// Cuts the file to `size` bytes (best effort).
void cutTo(int fd, std::uint64_t size);

// Turns writing past the page cache off for `fd` (for writes of any length).
void writeThroughCache(int fd);

// 32 bits from the kernel's random source.
std::uint32_t randomWord();

}  // namespace cg::recording
