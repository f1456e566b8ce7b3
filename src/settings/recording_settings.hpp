#pragma once

// The settings of console recording, read once at start-up. Recording is off
// unless RECORDING_DIR is set; with it off nothing of this is used.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace cg::settings {

struct RecordingSettings {
    std::string directory;                          // RECORDING_DIR
    std::uint64_t maxBytes = std::uint64_t{1} << 30;  // RECORDING_MAX_BYTES, per recording
    bool required = false;                          // RECORDING_REQUIRED: no console without its recording
};

// Nothing when RECORDING_DIR is unset or empty; a failure naming a malformed
// RECORDING_MAX_BYTES.
Result<std::optional<RecordingSettings>> readRecording();

// Who may watch recordings at /recordings/: RECORDINGS_USERNAME and
// RECORDINGS_PASSWORD, both needed; RECORDINGS_NOVNC_DIR, where Debian's
// noVNC client lies (the replay page plays recordings with it).
struct RecordingViewer {
    std::string username;
    std::string password;
    std::string novncDirectory;
};

// Nothing unless both RECORDINGS_USERNAME and RECORDINGS_PASSWORD are set and not empty.
std::optional<RecordingViewer> readRecordingViewer();

}  // namespace cg::settings
