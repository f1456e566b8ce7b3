#include "settings/recording_settings.hpp"

#include "settings/settings.hpp"

namespace cg::settings {

Result<std::optional<RecordingSettings>> readRecording() {
    using Settings = std::optional<RecordingSettings>;
    RecordingSettings s;
    s.directory = text("RECORDING_DIR");
    if (s.directory.empty()) return Settings{};
    auto maxBytes = wholeNumber("RECORDING_MAX_BYTES", s.maxBytes, 64 * 1024, std::uint64_t{1} << 50);
    if (!maxBytes) return maxBytes.failure();
    s.maxBytes = maxBytes.value();
    s.required = isOn("RECORDING_REQUIRED");
    return Settings{std::move(s)};
}

std::optional<RecordingViewer> readRecordingViewer() {
    RecordingViewer v{text("RECORDINGS_USERNAME"), text("RECORDINGS_PASSWORD"), text("RECORDINGS_NOVNC_DIR")};
    if (v.username.empty() || v.password.empty()) return std::nullopt;
    if (v.novncDirectory.empty()) v.novncDirectory = "/usr/share/novnc";
    return v;
}

}  // namespace cg::settings
