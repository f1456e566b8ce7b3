#pragma once

// GET /recordings/: the recordings of RECORDING_DIR for those allowed to watch
// them, behind HTTP Basic authentication (the metrics route's check).
//
//   /recordings/                  the list, newest first (?before=NAME: older ones)
//   /recordings/play?name=NAME    the replay page
//   /recordings/data?name=NAME&offset=N   the file's bytes from N, 4 MiB at most
//   /recordings/replay.js, replay.css     the page's own files (compiled in)
//   /recordings/novnc/core/..., /recordings/novnc/vendor/...
//                                 Debian's noVNC client, one route per file
//
// Only names of recordings (file_name.hpp) are looked up, inside the directory,
// without following symbolic links; the noVNC routes are the files found at
// start-up. No other path is ever read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "recording/reader.hpp"
#include "settings/recording_settings.hpp"

namespace cg::recording {

void registerRecordingRoutes(http::Router& router, const std::string& directory,
                             const settings::RecordingViewer& viewer);

// Registers the routes when RECORDINGS_USERNAME and RECORDINGS_PASSWORD are set
// and consoles are recorded; says so in the log when the account is set but
// RECORDING_DIR is not.
void InitRecordingRoutes(http::Router& router, const std::optional<settings::RecordingSettings>& recording,
                         const std::optional<settings::RecordingViewer>& viewer);

// --- the parts, for tests ---

struct ListedRecording {
    std::string name;
    std::optional<Summary> summary;  // absent when the file is no readable recording
    std::string problem;
};

struct Listing {
    std::vector<ListedRecording> recordings;  // newest first
    bool more = false;                        // older ones than these exist
    std::string problem;                      // the directory could not be read
};

// The recordings of `directory` older than `before` (all when empty), newest first, at most `limit`.
Listing listRecordings(const std::string& directory, const std::string& before, std::size_t limit);

std::string composeListPage(const Listing& listing);

struct Chunk {
    bool found = false;
    std::uint64_t size = 0;  // the whole file's
    std::string bytes;
};

// Up to `limit` bytes of the recording `name` of `directory` from `offset`.
Chunk readChunk(const std::string& directory, const std::string& name, std::uint64_t offset, std::size_t limit);

// The JavaScript files of the noVNC client under `root` (core/ and vendor/),
// relative to it; regular files only, no symbolic links followed.
std::vector<std::string> novncFiles(const std::string& root);

}  // namespace cg::recording
