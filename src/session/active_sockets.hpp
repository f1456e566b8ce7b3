#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cg::session {

// The consoles open right now: node name -> VM id texts, one entry per open
// console, in the order they opened. A node stays listed (possibly with an empty
// list) once it has had a console. One lock; nothing else is done under it.
class ActiveSockets {
public:
    using Map = std::map<std::string, std::vector<std::string>>;  // node names in byte order

    void addActiveSocket(const std::string& node, const std::string& vmId);
    void removeActiveSocket(const std::string& node, const std::string& vmId);
    // How many consoles of this VM id are open on the node.
    std::size_t countActiveSockets(const std::string& node, const std::string& vmId) const;
    // An independent copy taken under the lock.
    Map copyActiveSockets() const;

private:
    mutable std::mutex mutex_;
    Map sockets_;
};

// `list` without its first element equal to `value` (unchanged when there is none).
std::vector<std::string> removeElement(std::vector<std::string> list, const std::string& value);

}  // namespace cg::session
