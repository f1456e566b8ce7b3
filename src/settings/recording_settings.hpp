#pragma once

// The parts of the Settings value (settings.hpp) that console recording uses.
// Recording is off unless RECORDING_DIR is set; with it off nothing of this is used.

#include <cstdint>
#include <string>

namespace cg::settings {

struct RecordingSettings {
    std::string directory;                            // RECORDING_DIR
    std::uint64_t maxBytes = std::uint64_t{1} << 30;  // RECORDING_MAX_BYTES, per recording
    bool required = false;                            // RECORDING_REQUIRED: no console without its recording
};

// Who may watch recordings at /recordings/: RECORDINGS_USERNAME and
// RECORDINGS_PASSWORD, both needed; RECORDINGS_NOVNC_DIR, where Debian's
// noVNC client lies (the replay page plays recordings with it).
struct RecordingViewer {
    std::string username;
    std::string password;
    std::string novncDirectory;
};

}  // namespace cg::settings
