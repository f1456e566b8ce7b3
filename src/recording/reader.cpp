#include "recording/reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/json_record.hpp"

namespace cg::recording {

Result<MappedFile> MappedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<MappedFile>::fail(ErrorKind::Unavailable, path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Result<MappedFile>::fail(ErrorKind::Invalid, path + ": not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = nullptr;
    if (size > 0) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return Result<MappedFile>::fail(ErrorKind::Unavailable, path + ": " + std::strerror(error));
        }
    }
    ::close(fd);
    return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {
    other.size_ = 0;
}

MappedFile::~MappedFile() {
    if (data_ && size_ > 0) ::munmap(data_, size_);
}

namespace {

std::string compactJson(std::string_view text) {
    auto parsed = json::parse(text);
    return parsed ? parsed->compact() : std::string("{}");
}

}  // namespace

Result<Reading> readRecording(std::string_view bytes, const std::function<void(const Record&)>& onMessage) {
    std::size_t offset = 0;
    auto header = readOpening(bytes, offset);
    if (!header) return header.failure();
    Reading reading;
    reading.header = std::move(header.value());
    {
        std::size_t at = kOpeningSize;
        Record record;
        readRecord(bytes, at, record);
        reading.headerJson = compactJson(record.payload);
    }
    reading.wholeBytes = offset;
    for (;;) {
        Record record;
        const Step step = readRecord(bytes, offset, record);
        if (step != Step::Record) {
            reading.completeness = step == Step::Damaged ? Completeness::Damaged : Completeness::CutShort;
            return reading;
        }
        if (record.tag == tag::kHeader) {
            reading.completeness = Completeness::Damaged;
            return reading;
        }
        reading.lastTimeMs = std::max(reading.lastTimeMs, record.timeMs);
        if (record.tag == tag::kTrailer) {
            auto trailer = parseTrailer(record.payload);
            if (!trailer) {
                reading.completeness = Completeness::Damaged;
                return reading;
            }
            reading.wholeBytes = offset;
            reading.trailer = std::move(trailer.value());
            reading.trailerJson = compactJson(record.payload);
            const Step end = readFooter(bytes, offset);
            reading.completeness = end == Step::End       ? Completeness::Complete
                                   : end == Step::Damaged ? Completeness::Damaged
                                                          : Completeness::CutShort;
            if (end == Step::End) reading.wholeBytes = bytes.size();
            return reading;
        }
        reading.wholeBytes = offset;
        const auto side = static_cast<std::size_t>(record.from());
        reading.messages[side] += 1;
        reading.bytes[side] += record.length;
        if (record.withheld()) reading.withheld += 1;
        if (onMessage) onMessage(record);
    }
}

namespace {

// Reads exactly `size` bytes at `offset`, or fewer at the end of the file.
std::string readAt(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        const ssize_t n = ::pread(fd, out.data() + have, size - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

std::optional<Trailer> trailerFromEnd(int fd, std::uint64_t size) {
    if (size < kOpeningSize + kFooterSize) return std::nullopt;
    const std::string footer = readAt(fd, size - kFooterSize, kFooterSize);
    if (footer.size() != kFooterSize || std::string_view(footer).substr(4) != kFooterMark) return std::nullopt;
    std::uint32_t trailerSize = 0;
    for (int i = 3; i >= 0; --i) trailerSize = (trailerSize << 8) | static_cast<std::uint8_t>(footer[i]);
    if (trailerSize == 0 || trailerSize > size - kFooterSize - kOpeningSize) return std::nullopt;
    const std::string bytes = readAt(fd, size - kFooterSize - trailerSize, trailerSize);
    std::size_t offset = 0;
    Record record;
    if (readRecord(bytes, offset, record) != Step::Record || record.tag != tag::kTrailer || offset != bytes.size())
        return std::nullopt;
    auto trailer = parseTrailer(record.payload);
    if (!trailer) return std::nullopt;
    return trailer.value();
}

}  // namespace

Result<Summary> summarize(int directoryFd, const std::string& name) {
    const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Result<Summary>::fail(ErrorKind::Unavailable, name + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Result<Summary>::fail(ErrorKind::Invalid, name + ": not a regular file");
    Summary summary;
    summary.size = static_cast<std::uint64_t>(st.st_size);
    summary.modifiedUnixMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    const std::string opening = readAt(fd, 0, std::size_t{64} * 1024);
    std::size_t offset = 0;
    auto header = readOpening(opening, offset);
    if (!header) return header.failure();
    summary.header = std::move(header.value());
    summary.trailer = trailerFromEnd(fd, summary.size);
    return summary;
}

}  // namespace cg::recording
