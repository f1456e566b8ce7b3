#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pvesim {

using Clock = std::chrono::steady_clock;

struct Login {
    std::string user;
    std::string ticket;  // "PVE:<user>:<hex time>::<base64 signature>"
    std::string csrf;    // "<hex time>:<base64>"
};

struct VncGrant {
    std::string ticket;  // "PVEVNC:<hex time>::<base64>", holds ':', '=', '+' and '/'
    std::string port;    // "5900" ... "5999"
    std::string node, type, vmid, user;
    Clock::time_point expires;
};

// The tickets this node issued. Shared by all connections, one lock.
class TicketStore {
public:
    TicketStore(std::map<std::string, std::string> users, std::chrono::seconds vncTicketTtl)
        : users_(std::move(users)), vncTtl_(vncTicketTtl) {}

    // A new login ticket when user and password match a configured account.
    std::optional<Login> login(const std::string& user, const std::string& password);
    // The login a cookie ticket belongs to (still valid), if any.
    std::optional<Login> session(const std::string& ticket) const;
    // A new VNC ticket and port for the guest.
    VncGrant grantVnc(const std::string& user, const std::string& node, const std::string& type,
                      const std::string& vmid);
    // Whether `ticket` was granted for this port and guest and has not expired.
    bool checkVnc(const std::string& ticket, const std::string& port, const std::string& node, const std::string& type,
                  const std::string& vmid) const;

private:
    struct Session {
        Login login;
        Clock::time_point expires;
    };
    void purgeExpired(Clock::time_point now);

    const std::map<std::string, std::string> users_;
    const std::chrono::seconds vncTtl_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Session> sessions_;
    std::unordered_map<std::string, VncGrant> grants_;
    std::uint64_t nextPort_ = 0;
    std::size_t nextPurge_ = 0;
};

// Helpers shared with the server.
std::string randomBase64(std::size_t bytes, bool pad);
std::string hexTime();

}  // namespace pvesim
