#include "session/console_recording.hpp"

#include <boost/asio/this_coro.hpp>

#include "json/dynamic_value.hpp"

namespace cg::session {

namespace asio = boost::asio;

namespace {

// What starting a recording gave.
struct Started {
    std::shared_ptr<recording::Recording> file;
    std::string error;
};

recording::Header headerFor(const types::VncConfig& config, const http::Context& ctx) {
    recording::Header header;
    header.node = config.NodeName;
    header.guest = json::ConvertToString(config.VmID);
    header.virtualization = config.Virtualization;
    header.nodeUser = config.NodeUser;
    header.browser = ctx.clientIp();
    header.peer = ctx.peer().address().to_string();
    return header;
}

}  // namespace

asio::awaitable<ConsoleRecording> ConsoleRecording::start(recording::Recorder* recorder, const types::VncConfig& config,
                                                          const http::Context& ctx) {
    ConsoleRecording console;
    if (!recorder) co_return console;
    std::function<void()> onStop;
    if (recorder->required()) {
        console.stopped_ = std::make_shared<ws::CompletionSignal>(co_await asio::this_coro::executor);
        onStop = [signal = console.stopped_] { signal->fire(); };
    }
    auto create = [recorder, header = headerFor(config, ctx), onStop = std::move(onStop)]() mutable {
        auto made = recorder->start(std::move(header), std::move(onStop));
        return made ? Started{made.value(), {}} : Started{nullptr, made.error()};
    };
    Started started = co_await recorder->fileWork().run(std::move(create));
    console.settle(std::move(started.file), started.error, recorder->required(), config);
    co_return console;
}

void ConsoleRecording::settle(std::shared_ptr<recording::Recording> file, const std::string& error, bool required,
                              const types::VncConfig& config) {
    const std::string where = json::ConvertToString(config.VmID) + " on " + config.NodeName;
    if (!file) {
        log::error("Recording could not start for " + where + ":", log::Value::error(error));
        refused_ = required;
        stopped_.reset();
        return;
    }
    file_ = std::move(file);
    log::write(log::Level::Info, "Recording started for " + where, logFields());
}

ws::MessageObserver ConsoleRecording::observer(recording::From from) const {
    if (!file_) return {};
    return [file = file_, from](ws::MessageType type, std::span<const char> payload) {
        file->add(from, type == ws::MessageType::Text ? recording::Kind::Text : recording::Kind::Binary, payload);
    };
}

asio::awaitable<int> ConsoleRecording::waitFirst(ws::CompletionSignal& fromNode,
                                                 ws::CompletionSignal& fromBrowser) const {
    if (!stopped_) co_return co_await ws::waitFirst(fromNode, fromBrowser);
    co_return co_await ws::waitFirst(fromNode, fromBrowser, *stopped_);
}

void ConsoleRecording::finish(int first) {
    if (file_) file_->finish(first == 0 ? recording::Ending::NodeClosed : recording::Ending::BrowserClosed);
}

void ConsoleRecording::discard() {
    if (file_) file_->discard();
}

std::vector<log::Field> ConsoleRecording::logFields() const {
    if (!file_) return {};
    return {{"recording", file_->name()}};
}

}  // namespace cg::session
