#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "metrics/registry.hpp"

namespace cg::metrics {

// The steps of opening a console, in order; a request that ends before its
// relays run is counted as a failure of the step it had reached.
enum class ConsoleStep {
    Token,    // the payload parameter is missing or its token is refused
    Record,   // the record cannot be decrypted or decoded
    Login,    // the Proxmox login gave no ticket (so the dial was refused too)
    Dial,     // the node's console WebSocket could not be dialled
    Upgrade,  // the browser's request could not be upgraded to a WebSocket
};
inline constexpr std::array kConsoleSteps = {ConsoleStep::Token, ConsoleStep::Record, ConsoleStep::Login,
                                             ConsoleStep::Dial, ConsoleStep::Upgrade};

// The reason label of a step's failures: token, record, login, dial, upgrade.
std::string_view reasonOf(ConsoleStep step);

// How console requests end: consolegate_console_failures_total{reason}, one
// series per step from the start, and consolegate_console_open_duration_seconds,
// the time from a request's start to its relays' start.
class ConsoleOutcomes {
public:
    explicit ConsoleOutcomes(Registry& registry);
    void failed(ConsoleStep step) { failures_[static_cast<std::size_t>(step)]->inc(); }
    void opened(std::chrono::steady_clock::duration took);

private:
    std::array<Gauge*, kConsoleSteps.size()> failures_{};
    Histogram& openDuration_;
};

// The outcomes in the default registry.
ConsoleOutcomes& consoleOutcomes();

// One console request from its start until its relays run. Leaving it without
// opened() (an answer, a raised failure, a request that is dropped) counts a
// failure of the step it had reached, so every way out is counted once.
class ConsoleAttempt {
public:
    explicit ConsoleAttempt(ConsoleOutcomes& outcomes)
        : outcomes_(outcomes), start_(std::chrono::steady_clock::now()) {}
    ~ConsoleAttempt() {
        if (!opened_) outcomes_.failed(step_);
    }
    ConsoleAttempt(const ConsoleAttempt&) = delete;
    ConsoleAttempt& operator=(const ConsoleAttempt&) = delete;

    // The request has got this far: from here on a failure is this step's.
    void reached(ConsoleStep step) { step_ = step; }
    // The relays run: records how long opening took; nothing is counted later.
    void opened() {
        opened_ = true;
        outcomes_.opened(std::chrono::steady_clock::now() - start_);
    }

private:
    ConsoleOutcomes& outcomes_;
    std::chrono::steady_clock::time_point start_;
    ConsoleStep step_ = ConsoleStep::Token;
    bool opened_ = false;
};

}  // namespace cg::metrics
