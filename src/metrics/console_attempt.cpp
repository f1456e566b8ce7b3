#include "metrics/console_attempt.hpp"

namespace cg::metrics {
namespace {

// From a local node (milliseconds) to the longest a login and a dial may take
// together (two time limits of 30 s).
const std::vector<double> kOpenBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

}  // namespace

std::string_view reasonOf(ConsoleStep step) {
    switch (step) {
        case ConsoleStep::Token:
            return "token";
        case ConsoleStep::Record:
            return "record";
        case ConsoleStep::Login:
            return "login";
        case ConsoleStep::Dial:
            return "dial";
        case ConsoleStep::Upgrade:
            return "upgrade";
    }
    return "unknown";
}

ConsoleOutcomes::ConsoleOutcomes(Registry& registry)
    : openDuration_(registry.histogram("consolegate_console_open_duration_seconds",
                                       "Time from a console request's start to its relays' start.", kOpenBuckets)) {
    auto& failures =
        registry.metricVec("consolegate_console_failures_total",
                           "Console requests that ended before their relays started, by the step that failed.",
                           MetricType::Counter, {"reason"});
    // Every reason is a series from the start, so a rate over it never lacks one.
    for (const ConsoleStep step : kConsoleSteps)
        failures_[static_cast<std::size_t>(step)] = &failures.with({std::string(reasonOf(step))});
}

void ConsoleOutcomes::opened(std::chrono::steady_clock::duration took) {
    openDuration_.observe(std::chrono::duration<double>(took).count());
}

ConsoleOutcomes& consoleOutcomes() {
    static ConsoleOutcomes outcomes(defaultRegistry());
    return outcomes;
}

}  // namespace cg::metrics
