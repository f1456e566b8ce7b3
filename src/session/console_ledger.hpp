#pragma once

#include <mutex>
#include <string>

#include "metrics/console_metrics.hpp"
#include "session/active_sockets.hpp"

namespace cg::session {

// The books of the open consoles: the registry, the vnc_proxy_sessions flag of
// each guest and the current-sessions gauge, kept in step. A guest's flag drops
// to 0 only when the registry holds no console of it any more, so the registry
// change and the flag change happen together under one lock: a console opening
// while another of the same guest closes can never be left flagged 0.
class ConsoleLedger {
public:
    ConsoleLedger(ActiveSockets& registry, metrics::ConsoleMetrics& metrics) : registry_(registry), metrics_(metrics) {}

    // One console's place in the books, given back by its destructor on every
    // way out: counted (processed, current) from the moment it is opened,
    // listed (registry, flag) once its relays run.
    class Entry {
    public:
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();
        void list();

    private:
        friend class ConsoleLedger;
        Entry(ConsoleLedger& ledger, std::string node, std::string vmId);
        ConsoleLedger& ledger_;
        std::string node_;
        std::string vmId_;
        bool listed_ = false;
    };

    // The console of `vmId` on `node` has been accepted: count it.
    Entry open(std::string node, std::string vmId) { return Entry(*this, std::move(node), std::move(vmId)); }

private:
    ActiveSockets& registry_;
    metrics::ConsoleMetrics& metrics_;
    std::mutex mutex_;
};

}  // namespace cg::session
