/*
 * Counts a console when its entry is built, lists it on request, and undoes in the destructor only
 * what was done.
 */
#include "session/console_ledger.hpp"

namespace cg::session {

ConsoleLedger::Entry::Entry(ConsoleLedger& ledger, std::string node, std::string vmId)
    : ledger_(ledger), node_(std::move(node)), vmId_(std::move(vmId)) {
    ledger_.metrics_.totalProcessed.inc();
    ledger_.metrics_.currentSessions.inc();
}

void ConsoleLedger::Entry::list() {
    std::lock_guard lock(ledger_.mutex_);
    ledger_.registry_.addActiveSocket(node_, vmId_);
    ledger_.metrics_.setSession(node_, vmId_, 1);
    listed_ = true;
}

ConsoleLedger::Entry::~Entry() {
    if (listed_) {
        std::lock_guard lock(ledger_.mutex_);
        ledger_.registry_.removeActiveSocket(node_, vmId_);
        // Counting follows the removal, or the closing console would count itself and the flag
        // would stay at 1.
        if (ledger_.registry_.countActiveSockets(node_, vmId_) == 0) ledger_.metrics_.setSession(node_, vmId_, 0);
    }
    ledger_.metrics_.currentSessions.dec();
}

}  // namespace cg::session
