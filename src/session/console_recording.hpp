#pragma once

// A console's recording, when the service records consoles (RECORDING_DIR):
// started once the node's console is open and before the browser's upgrade,
// so a console whose recording is required but cannot start is refused like a
// failed dial; fed by both relays; finished when the console ends. Without a
// recorder every part of it does nothing.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "http/context.hpp"
#include "log/logger.hpp"
#include "recording/recorder.hpp"
#include "types/vnc_config.hpp"
#include "ws/relay.hpp"

namespace cg::session {

class ConsoleRecording {
public:
    // Starts the recording of this console (the file is made off the I/O thread).
    static boost::asio::awaitable<ConsoleRecording> start(recording::Recorder* recorder, const types::VncConfig& config,
                                                          const http::Context& ctx);

    // Recording is required and could not start: the console must not open.
    bool refused() const { return refused_; }

    // What a relay calls with each message it passes on (nothing when off).
    ws::MessageObserver observer(recording::From from) const;

    // Waits for the first relay to end, as ws::waitFirst does, or, where
    // recording is required, for the recording to stop (then 2).
    boost::asio::awaitable<int> waitFirst(ws::CompletionSignal& fromNode, ws::CompletionSignal& fromBrowser) const;

    // The console ended; `first` as waitFirst gave it.
    void finish(int first);
    // The console never opened: no recording of it is kept.
    void discard();

    // The field that names the recording in the console's log lines (none when off).
    std::vector<log::Field> logFields() const;

private:
    // Takes what starting gave (a file, or the failure) and logs it.
    void settle(std::shared_ptr<recording::Recording> file, const std::string& error, bool required,
                const types::VncConfig& config);

    std::shared_ptr<recording::Recording> file_;
    std::shared_ptr<ws::CompletionSignal> stopped_;  // fired when a required recording stops
    bool refused_ = false;
};

}  // namespace cg::session
