#pragma once

// Reading recordings back: a whole file through a read-only mapping, or just
// its opening and trailer for a listing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "recording/format.hpp"

namespace cg::recording {

// A file's bytes, mapped read-only for as long as the object lives.
class MappedFile {
public:
    static Result<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_;
    std::size_t size_;
};

// How far a recording could be read.
enum class Completeness { Complete, CutShort, Damaged };

struct Reading {
    Header header;
    std::string headerJson;  // as stored, compacted to one line
    std::optional<Trailer> trailer;
    std::string trailerJson;
    Completeness completeness = Completeness::CutShort;
    std::size_t wholeBytes = 0;  // where the last whole record ends
    std::uint64_t lastTimeMs = 0;
    std::uint64_t messages[2] = {0, 0};  // by From
    std::uint64_t bytes[2] = {0, 0};
    std::uint64_t withheld = 0;
};

// Reads every record of `bytes` in order, handing each message to `onMessage`
// (if given). Fails only when the bytes are not a recording at all.
Result<Reading> readRecording(std::string_view bytes, const std::function<void(const Record&)>& onMessage = {});

// What a listing shows of a file, read from its opening and its end only.
struct Summary {
    Header header;
    std::optional<Trailer> trailer;  // absent while recording, or when cut short
    std::uint64_t size = 0;
    std::int64_t modifiedUnixMs = 0;
};

// `name` inside the directory open as `directoryFd`; symbolic links are not
// followed and only regular files are read.
Result<Summary> summarize(int directoryFd, const std::string& name);

}  // namespace cg::recording
