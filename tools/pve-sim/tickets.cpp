/*
 * Issues login and VNC tickets and later recognises them by exact lookup in two in-memory tables.
 * Ticket text is assembled from a wall-clock time and base64 of random bytes, but validity depends
 * on the stored entry: its expiry is on the steady clock, so nothing parses the ticket. Issuing
 * calls build the text first, then take the one mutex, sweep expired entries and insert.
 */
#include "tickets.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace pvesim {
namespace {

constexpr auto kLoginTtl = std::chrono::hours(2);
constexpr std::size_t kPurgeThreshold = 4096;

std::string base64(const std::vector<unsigned char>& bytes, bool pad) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; its return value leaves
    // the NUL out, so the resize drops it. 64 input bytes need 4 * 22 + 1 = 89 here and end as 88
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    if (!pad) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

std::vector<unsigned char> randomBytes(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    if (n != 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

}  // namespace

std::string randomBase64(std::size_t bytes, bool pad) { return base64(randomBytes(bytes), pad); }

std::string hexTime() {
    char buf[17];
    // At least eight digits, zero-padded; 17 bytes hold the 16 digits of a full 64-bit value plus
    // the NUL.
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(std::time(nullptr)));
    return buf;
}

std::optional<Login> TicketStore::login(const std::string& user, const std::string& password) {
    const auto it = users_.find(user);
    if (it == users_.end() || it->second != password) return std::nullopt;
    Login login;
    login.user = user;
    // Shaped like Proxmox's: a signed text whose signature is base64 with '+' and '/'.
    std::vector<unsigned char> signature = {0xFB, 0xFF, 0xBF};
    // 3 + 61 = 64 bytes leave a remainder of 1 modulo 3, so this signature ends in "==".
    const auto random = randomBytes(61);
    signature.insert(signature.end(), random.begin(), random.end());
    const std::string time = hexTime();
    login.ticket = "PVE:" + user + ":" + time + "::" + base64(signature, true);
    login.csrf = time + ":" + randomBase64(32, false);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    purgeExpired(now);
    sessions_[login.ticket] = Session{login, now + kLoginTtl};
    return login;
}

std::optional<Login> TicketStore::session(const std::string& ticket) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(ticket);
    // Expired entries can linger until a sweep, so the expiry is tested here too.
    if (it == sessions_.end() || it->second.expires < Clock::now()) return std::nullopt;
    return it->second.login;
}

VncGrant TicketStore::grantVnc(const std::string& user, const std::string& node, const std::string& type,
                               const std::string& vmid) {
    VncGrant grant;
    // 3 fixed bytes ("+/+/") and 46 random ones: 49 bytes end in "==" padding.
    std::vector<unsigned char> body = {0xFB, 0xFF, 0xBF};
    const auto random = randomBytes(46);
    body.insert(body.end(), random.begin(), random.end());
    grant.ticket = "PVEVNC:" + hexTime() + "::" + base64(body, true);
    grant.node = node;
    grant.type = type;
    grant.vmid = vmid;
    grant.user = user;
    const auto now = Clock::now();
    grant.expires = now + vncTtl_;
    std::lock_guard lock(mutex_);
    // Runs under the lock because it advances the shared counter. Ports go from 5900 to 5999, then
    // the 101st grant gets 5900 again.
    grant.port = std::to_string(5900 + nextPort_++ % 100);
    purgeExpired(now);
    grants_[grant.ticket] = grant;
    return grant;
}

bool TicketStore::checkVnc(const std::string& ticket, const std::string& port, const std::string& node,
                           const std::string& type, const std::string& vmid) const {
    std::lock_guard lock(mutex_);
    const auto it = grants_.find(ticket);
    if (it == grants_.end()) return false;
    const VncGrant& g = it->second;
    return g.expires >= Clock::now() && g.port == port && g.node == node && g.type == type && g.vmid == vmid;
}

// The caller must already hold mutex_, which is not recursive.
void TicketStore::purgeExpired(Clock::time_point now) {
    // Amortised: sweep only when the tables have doubled since the last sweep.
    if (sessions_.size() + grants_.size() < nextPurge_) return;
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires < now; });
    std::erase_if(grants_, [&](const auto& kv) { return kv.second.expires < now; });
    // The floor keeps small tables from being swept often: 1000 survivors give 4096, 3000 give
    // 6000.
    nextPurge_ = std::max(kPurgeThreshold, 2 * (sessions_.size() + grants_.size()));
}

}  // namespace pvesim
