/*
 * Tracks open consoles by node under one mutex: adding appends even a VM id already listed, and
 * removing drops a single match, so each add needs its own remove.
 */
#include "session/active_sockets.hpp"

#include <algorithm>

namespace cg::session {

std::vector<std::string> removeElement(std::vector<std::string> list, const std::string& value) {
    if (const auto it = std::find(list.begin(), list.end(), value); it != list.end()) list.erase(it);
    return list;
}

void ActiveSockets::addActiveSocket(const std::string& node, const std::string& vmId) {
    std::lock_guard lock(mutex_);
    sockets_[node].push_back(vmId);
}

void ActiveSockets::removeActiveSocket(const std::string& node, const std::string& vmId) {
    std::lock_guard lock(mutex_);
    // Looked up with find because operator[] would list an unknown node.
    const auto it = sockets_.find(node);
    if (it == sockets_.end()) return;
    // With 100, 101, 100 listed, removing 100 leaves 101, 100: the other console stays counted.
    it->second = removeElement(std::move(it->second), vmId);
}

std::size_t ActiveSockets::countActiveSockets(const std::string& node, const std::string& vmId) const {
    std::lock_guard lock(mutex_);
    const auto it = sockets_.find(node);
    return it == sockets_.end() ? 0 : static_cast<std::size_t>(std::count(it->second.begin(), it->second.end(), vmId));
}

ActiveSockets::Map ActiveSockets::copyActiveSockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
}

}  // namespace cg::session
