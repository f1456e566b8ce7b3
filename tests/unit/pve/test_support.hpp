#pragma once

// Real peers for the Proxmox call tests: pve-sim, the scripted fake node
// (fake_node.py), tinyproxy; certificates made with the openssl tool; the
// log lines a call writes; environment settings undone after each test.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "types/vnc_config.hpp"

namespace cg::pve::testing {

using json::DynamicValue;
using types::VncConfig;

// Runs a call (a coroutine, e.g. config.GenerateApiTicket()) to its end on an
// io_context of its own, as a request's coroutine would; rethrows what it throws.
void runToEnd(boost::asio::awaitable<void> call);

// Descriptors and threads this test program holds now (from /proc/self).
std::size_t openDescriptors();
std::size_t threadCount();

// A directory that is removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process (its own process group) whose standard output is read into
// lines whenever they are asked for, so every line the child wrote before the
// question is in the answer. Stopped with SIGTERM (then SIGKILL) when destroyed.
class Child {
public:
    explicit Child(std::vector<std::string> argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line from index `from` on that satisfies `match`; nothing when
    // none came within `timeout` or the process closed its output.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                           std::size_t from = 0);
    std::vector<std::string> lines();
    void stop();
    pid_t pid() const { return pid_; }

private:
    // Reads what the pipe holds now; false once the child closed its output.
    bool collect();
    pid_t pid_ = -1;
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
    std::mutex mutex_;
};

// Runs a program to its end; its exit status.
int runProgram(const std::vector<std::string>& argv);

// Certificates for the whole test program, signed by one test CA: `server` for
// localhost and 127.0.0.1, `other` for other.example only.
struct Certificates {
    std::string caCert;
    std::string serverCert, serverKey;
    std::string otherCert, otherKey;
};
const Certificates& certificates();

// pve-sim from the build folder on a free port. Its --log lines are its requests.
class PveSim {
public:
    explicit PveSim(std::vector<std::string> extraArgs = {}, bool otherCertificate = false);
    int port() const { return port_; }
    // "METHOD PATH STATUS" lines served so far.
    std::vector<std::string> requests();

private:
    Child child_;
    int port_ = 0;
};

struct RecordedRequest {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
    // Values of header `name` (compared without regard to case).
    std::vector<std::string> header(const std::string& name) const;
};

// The scripted fake node (see fake_node.py for the script format).
class FakeNode {
public:
    explicit FakeNode(const std::string& scriptJson);
    struct TcpOnly {};
    explicit FakeNode(TcpOnly);
    int port() const { return port_; }
    std::vector<RecordedRequest> requests();
    // Waits until `count` requests (or TCP connections, for TcpOnly) have come in.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void stop() { child_.stop(); }

private:
    Child child_;
    int port_ = 0;
};

// tinyproxy on a free loopback port, logging the CONNECT requests it serves.
class Tinyproxy {
public:
    Tinyproxy();
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Lines of its log that record a CONNECT request.
    std::vector<std::string> connects() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Child> child_;
};

// Sets environment variables for the rest of the scope and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // What every Proxmox call test starts from: our test CA trusted, no proxy,
    // no relaxed TLS.
    void startClean();

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// Everything written to standard output and standard error (where the shared
// logger writes) while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Stops capturing (if still capturing) and returns the lines.
    std::vector<std::string> lines();

private:
    void restore();
    int file_ = -1, savedOut_ = -1, savedErr_ = -1;
};

// A plain TCP listener that counts the connections made to it and closes each at once.
class ConnectionCounter {
public:
    ConnectionCounter();
    ~ConnectionCounter();
    int port() const { return port_; }
    int count() const;

private:
    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    int count_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A record aimed at a node on 127.0.0.1:port with the usual test account and guest.
VncConfig nodeRecord(int port, const std::string& host = "127.0.0.1");

// Whether `line` is an error log line whose message starts with `prefix`.
bool isErrorLine(const std::string& line, const std::string& prefix);

}  // namespace cg::pve::testing
