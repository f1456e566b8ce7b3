#include "recording/replay_routes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "http/html.hpp"
#include "log/logger.hpp"
#include "metrics/prometheus.hpp"
#include "recording/file_name.hpp"
#include "recording/file_work.hpp"
#include "recording/replay_assets.hpp"
#include "settings/settings.hpp"

namespace cg::recording {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunk = std::size_t{4} << 20;  // replay.js's CHUNK
constexpr std::size_t kPage = 200;

// A directory or file descriptor closed on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string duration(std::uint64_t ms) {
    const std::uint64_t s = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    return text;
}

std::string size(std::uint64_t bytes) {
    char text[32];
    if (bytes < std::uint64_t{1024} * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

std::string percentEncodedName(std::string_view name) {
    // Recording names hold only letters, digits, '.', '_' and '-': nothing to escape.
    return std::string(name);
}

const Asset* asset(std::string_view name) {
    for (const Asset& a : replayAssets())
        if (a.name == name) return &a;
    return nullptr;
}

std::string_view contentTypeOf(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    return "text/javascript; charset=utf-8";
}

// What every answer under /recordings/ carries: recordings hold what was typed,
// so nothing of them is cached, framed elsewhere or leaked in a Referer.
void privateAnswer(http::Context& ctx) {
    ctx.setHeader("Cache-Control", "no-store");
    ctx.setHeader("X-Content-Type-Options", "nosniff");
    ctx.setHeader("Referrer-Policy", "no-referrer");
    ctx.setHeader("Content-Security-Policy",
                  "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; frame-ancestors 'none'");
}

asio::awaitable<void> notFound(http::Context& ctx) { co_await ctx.respond(404, "text/plain", "404 page not found"); }

std::optional<std::uint64_t> offsetOf(std::string_view text) {
    if (text.empty()) return 0;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

Listing listRecordings(const std::string& directory, const std::string& before, std::size_t limit) {
    Listing listing;
    Descriptor dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        listing.problem = "cannot read " + directory + ": " + std::strerror(errno);
        return listing;
    }
    std::vector<std::string> names;
    {
        DIR* stream = ::fdopendir(::dup(dir.fd));
        if (!stream) {
            listing.problem = "cannot read " + directory + ": " + std::strerror(errno);
            return listing;
        }
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (isRecordingFileName(name) && (before.empty() || name < before)) names.push_back(name);
        }
        ::closedir(stream);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    listing.more = names.size() > limit;
    if (listing.more) names.resize(limit);
    for (auto& name : names) {
        ListedRecording listed{std::move(name), std::nullopt, {}};
        auto summary = summarize(dir.fd, listed.name);
        if (summary)
            listed.summary = std::move(summary.value());
        else
            listed.problem = summary.error();
        listing.recordings.push_back(std::move(listed));
    }
    return listing;
}

std::string composeListPage(const Listing& listing) {
    using http::htmlEscape;
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Recordings · consolegate</title>\n<link rel=\"stylesheet\" href=\"replay.css\">\n</head>\n<body>\n"
        "<header><h1>Console recordings</h1>\n"
        "<p>Everything the guests showed and everything typed into them, passwords included.</p></header>\n";
    if (!listing.problem.empty()) page += "<p>" + htmlEscape(listing.problem) + "</p>\n";
    page +=
        "<table>\n<tr><th>Start (UTC)</th><th>Node</th><th>Guest</th><th>User</th><th>Browser</th>"
        "<th>Duration</th><th>Size</th><th>Ended</th></tr>\n";
    for (const ListedRecording& r : listing.recordings) {
        const std::string link = "play?name=" + percentEncodedName(r.name);
        if (!r.summary) {
            page += "<tr><td colspan=\"8\">" + htmlEscape(r.name) + ": " + htmlEscape(r.problem) + "</td></tr>\n";
            continue;
        }
        const Summary& s = r.summary.value();
        const Header& h = s.header;
        const std::uint64_t lasted =
            s.trailer ? s.trailer->durationMs
                      : static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.modifiedUnixMs - h.startUnixMs));
        std::string ended = s.trailer ? s.trailer->ended : "not ended (recording, or cut short)";
        std::replace(ended.begin(), ended.end(), '_', ' ');
        page += "<tr><td><a href=\"" + htmlEscape(link) + "\">" + htmlEscape(utcTimestamp(h.startUnixMs)) +
                "</a></td><td>" + htmlEscape(h.node) + "</td><td>" + htmlEscape(h.guest) + "</td><td>" +
                htmlEscape(h.nodeUser) + "</td><td>" + htmlEscape(h.browser) + "</td><td class=\"duration\">" +
                (s.trailer ? "" : "≥ ") + duration(lasted) + "</td><td class=\"size\">" + size(s.size) + "</td><td>" +
                htmlEscape(ended) + "</td></tr>\n";
    }
    page += "</table>\n";
    if (listing.recordings.empty()) page += "<p>No recordings yet.</p>\n";
    if (listing.more)
        page += "<p><a href=\"?before=" + htmlEscape(percentEncodedName(listing.recordings.back().name)) +
                "\">Older recordings</a></p>\n";
    page += "</body>\n</html>\n";
    return page;
}

Chunk readChunk(const std::string& directory, const std::string& name, std::uint64_t offset, std::size_t limit) {
    Chunk chunk;
    if (!isRecordingFileName(name)) return chunk;
    Descriptor dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return chunk;
    Descriptor file{::openat(dir.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return chunk;
    chunk.found = true;
    chunk.size = static_cast<std::uint64_t>(st.st_size);
    if (offset >= chunk.size) return chunk;
    chunk.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, chunk.size - offset)));
    std::size_t have = 0;
    while (have < chunk.bytes.size()) {
        const ssize_t n =
            ::pread(file.fd, chunk.bytes.data() + have, chunk.bytes.size() - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    chunk.bytes.resize(have);
    return chunk;
}

std::vector<std::string> novncFiles(const std::string& root) {
    std::vector<std::string> files;
    // Depth-first through core/ and vendor/; lstat, so a link is never followed out.
    std::vector<std::string> folders = {"core", "vendor"};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        DIR* stream = ::opendir(std::string(root).append("/").append(folder).c_str());
        if (!stream) continue;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name.front() == '.') continue;
            const std::string relative = std::string(folder).append("/").append(name);
            struct stat st {};
            if (::lstat(std::string(root).append("/").append(relative).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode))
                folders.push_back(relative);
            else if (S_ISREG(st.st_mode) && name.ends_with(".js"))
                files.push_back(relative);
        }
        ::closedir(stream);
    }
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

http::Handler assetHandler(const Asset& a) {
    return [&a](http::Context& ctx) -> asio::awaitable<void> {
        privateAnswer(ctx);
        co_await ctx.respond(200, std::string(contentTypeOf(a.name)), std::string(a.content));
    };
}

http::Handler novncHandler(const std::shared_ptr<FileWork>& files, std::string path) {
    return [files, path = std::move(path)](http::Context& ctx) -> asio::awaitable<void> {
        auto read = [path] {
            Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
            std::string content;
            if (file.fd < 0) return std::optional<std::string>();
            char buffer[64 * 1024];
            for (ssize_t n; (n = ::read(file.fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::optional<std::string>();
                content.append(buffer, static_cast<std::size_t>(n));
            }
            return std::optional<std::string>(std::move(content));
        };
        std::optional<std::string> content = co_await files->run(std::move(read));
        privateAnswer(ctx);
        if (!content) {
            co_await notFound(ctx);
            co_return;
        }
        co_await ctx.respond(200, "text/javascript; charset=utf-8", std::move(*content));
    };
}

}  // namespace

void registerRecordingRoutes(http::Router& router, const std::string& directory,
                             const settings::RecordingViewer& viewer) {
    auto group = router.group("/recordings", {metrics::basicAuth(viewer.username, viewer.password)});
    auto files = std::make_shared<FileWork>("The recordings viewer's file work");

    group.get("/", [directory, files](http::Context& ctx) -> asio::awaitable<void> {
        auto list = [directory, before = ctx.query("before")] { return listRecordings(directory, before, kPage); };
        const Listing listing = co_await files->run(std::move(list));
        privateAnswer(ctx);
        co_await ctx.respond(200, "text/html; charset=utf-8", composeListPage(listing));
    });

    group.get("/play", [](http::Context& ctx) -> asio::awaitable<void> {
        privateAnswer(ctx);
        if (!isRecordingFileName(ctx.query("name"))) {
            co_await notFound(ctx);
            co_return;
        }
        co_await ctx.respond(200, "text/html; charset=utf-8", std::string(asset("replay.html")->content));
    });

    group.get("/data", [directory, files](http::Context& ctx) -> asio::awaitable<void> {
        privateAnswer(ctx);
        const std::string name = ctx.query("name");
        const auto offset = offsetOf(ctx.query("offset"));
        if (!isRecordingFileName(name) || !offset) {
            co_await notFound(ctx);
            co_return;
        }
        auto read = [directory, name, at = *offset] { return readChunk(directory, name, at, kChunk); };
        Chunk chunk = co_await files->run(std::move(read));
        if (!chunk.found) {
            co_await notFound(ctx);
            co_return;
        }
        ctx.setHeader("X-Recording-Size", std::to_string(chunk.size));
        co_await ctx.respond(200, "application/octet-stream", std::move(chunk.bytes));
    });

    for (const Asset& a : replayAssets())
        if (a.name != "replay.html") group.get("/" + std::string(a.name), assetHandler(a));

    const auto novnc = novncFiles(viewer.novncDirectory);
    for (const std::string& file : novnc)
        group.get("/novnc/" + file, novncHandler(files, viewer.novncDirectory + "/" + file));

    log::info("Recordings are available at /recordings/");
    if (novnc.empty())
        log::warning("No noVNC client in ", viewer.novncDirectory, " (", settings::names::kRecordingsNovncDir,
                     "): the replay page cannot play recordings");
}

void InitRecordingRoutes(http::Router& router, const std::optional<settings::RecordingSettings>& recording,
                         const std::optional<settings::RecordingViewer>& viewer) {
    if (!viewer) return;
    if (!recording) {
        log::warning(settings::kViewerWithoutRecordings);
        return;
    }
    registerRecordingRoutes(router, recording->directory, *viewer);
}

}  // namespace cg::recording
