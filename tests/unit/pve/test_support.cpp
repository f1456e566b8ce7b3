/*
 * Starts the peers that the Proxmox client tests talk to, and gives the tests ways to observe them
 * and the test process itself. A child-process wrapper runs the simulator, a scripted Python node
 * and tinyproxy; the first two announce their port in a ready line on standard output and then
 * print what they receive, while tinyproxy is given a port and read through its log file.
 * Certificates are made once per process and shared by the servers and the environment helper.
 * Environment variables and the standard streams belong to the whole process, so the helpers that
 * change them save the old state and put it back. Setup steps that fail throw a runtime_error.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. Passing it to the spawn calls hands children the
// environment as it is at that moment, including changes made through ScopedEnv.
extern char** environ;

namespace cg::pve::testing {

using json::DynamicValue;
using types::VncConfig;

// Runs a coroutine on a private io_context and blocks until no work is left there. An exception
// from the coroutine reaches only the completion handler, so it is stored and rethrown after run()
// returns; otherwise the test would pass in spite of it.
void runToEnd(boost::asio::awaitable<void> call) {
    boost::asio::io_context io;
    std::exception_ptr raised;
    boost::asio::co_spawn(io, std::move(call), [&raised](std::exception_ptr e) { raised = e; });
    io.run();
    if (raised) std::rethrow_exception(raised);
}

// The directory iterator holds a descriptor of its own while it counts, so the result includes it.
// Compare two results of this function with each other rather than with an absolute number.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::size_t threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    // Reached only when no "Threads:" line was found; a running process has at least one thread,
    // so 0 cannot be mistaken for a real count.
    return 0;
}

namespace {

const std::string kPython = "/usr/bin/python3";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string lowercase(std::string s) {
    // std::tolower is undefined for negative values other than EOF, so a char above 127 has to
    // pass through unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The pointers refer to the caller's strings, so the vector must stay alive and unchanged until
// the spawn call is done. The null at the end is how the spawn functions find the end of the list.
std::vector<char*> cArgv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& a : argv) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// A port that was free a moment ago (for programs that need it in a config file).
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still 0, which makes the kernel choose a free port; getsockname then reads
    // back which one it was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Makes a real connection and closes it without sending a byte, so the peer sees a client that
// says nothing.
bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int portFromReadyLine(const std::string& line) {
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) fail("no port in: " + line);
    return std::stoi(line.substr(colon + 1));
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// --- TempDir ---------------------------------------------------------------------------------

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cg-pve-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failures there instead of throwing a filesystem error,
    // which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// --- Child -----------------------------------------------------------------------------------

Child::Child(std::vector<std::string> argv) {
    int fds[2];
    // Both ends close on exec, and only the copy made on the child's standard output survives. The
    // parent also closes its write end after the spawn. If another copy stayed open, reading would
    // not reach end of file when the child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    // Room for everything a test's peers print, since it is read only on demand.
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child leads a new process group whose id equals its pid, so stop() can signal the child
    // and its descendants together through -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    auto args = cArgv(argv);
    // posix_spawn does not search PATH, so the first argument must be a path. It returns the error
    // number instead of setting errno, which is why rc goes to strerror.
    const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // The read end becomes non-blocking so that collect() can empty the pipe and return instead of
    // waiting for more output.
    fd_ = fds[0];
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Child::~Child() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

// Moves what is in the pipe into lines_ and returns false once the output has ended. A partial
// line waits in pending_: reading "ab\ncd" stores "ab" and keeps "cd", and a later "ef\n"
// completes it to "cdef". The callers hold mutex_, since this method takes no lock.
bool Child::collect() {
    char buf[65536];
    while (!closed_) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe is not a closed one. This test must come before the n <= 0 branch, which
        // marks the output as ended for good.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            closed_ = true;
            // The last line may lack a newline, so what is left over counts as a line when the
            // output ends.
            if (!pending_.empty()) lines_.push_back(std::exchange(pending_, {}));
            break;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
    }
    return !closed_;
}

std::optional<std::string> Child::waitForLine(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout, std::size_t from) {
    // The lock is held for the whole wait, so a call to lines() from another thread blocks until
    // this one returns.
    std::lock_guard lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool open = collect();
        // The scan begins at from on each round and also covers lines that arrived before the
        // call. It runs before the checks for end of output and timeout, so the child's last words
        // are still matched and a zero timeout still gets one look.
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (match(lines_[i])) return lines_[i];
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!open || left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

std::vector<std::string> Child::lines() {
    std::lock_guard lock(mutex_);
    collect();
    // Returns a copy of the full history. Lines are only ever appended, so the size of one result
    // can serve as the from index of a later waitForLine().
    return lines_;
}

void Child::stop() {
    // After a stop pid_ is -1, which makes a second call harmless. A pid of 0 must not get through
    // either, because kill would then signal the caller's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // Allows about 5 seconds, 500 rounds of 10 ms, for a clean exit after SIGTERM. After that the
    // group is killed and a blocking waitpid collects the child so that no zombie remains.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);  // anything the child left in its group
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Runs a program to its end with its output discarded and returns its exit code, or -1 if it could
// not be started or was ended by a signal. Unlike Child, it looks the program up in PATH.
int runProgram(const std::vector<std::string>& argvIn) {
    auto argv = argvIn;
    auto args = cArgv(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- certificates ----------------------------------------------------------------------------

const Certificates& certificates() {
    // Declared before certs so that it exists when the files are written. Being static, the
    // directory stays until the process exits, which keeps the returned paths valid for later
    // callers. The language runs the initialization once even if several threads arrive together.
    static TempDir dir;
    static const Certificates certs = [] {
        Certificates c;
        c.caCert = dir.file("ca.pem");
        const std::string caKey = dir.file("ca-key.pem");
        auto ok = [](const std::vector<std::string>& argv) {
            if (runProgram(argv) != 0) fail("openssl failed: " + argv[1]);
        };
        ok({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-256",
            "-nodes",
            "-keyout",
            caKey,
            "-out",
            c.caCert,
            "-days",
            "2",
            "-subj",
            "/CN=consolegate pve test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign"});
        // Makes a key and a signing request, then has the CA sign it. The subject names are
        // supplied in an extension file at the signing step, since that is where the certificate's
        // extensions are set.
        auto leaf = [&](const std::string& name, const std::string& sans, std::string& cert, std::string& key) {
            cert = dir.file(name + ".pem");
            key = dir.file(name + "-key.pem");
            const std::string csr = dir.file(name + ".csr"), ext = dir.file(name + ".ext");
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before openssl reads it.
            std::ofstream(ext) << "subjectAltName=" << sans << "\nbasicConstraints=CA:FALSE\n";
            ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                key, "-out", csr, "-subj", "/CN=" + name});
            ok({"openssl", "x509", "-req", "-in", csr, "-CA", c.caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
                cert, "-days", "2", "-extfile", ext});
        };
        leaf("server", "DNS:localhost,IP:127.0.0.1", c.serverCert, c.serverKey);
        // Signed by the same CA but valid only for other.example, so a client that connects to
        // localhost finds a good chain and a wrong host name.
        leaf("other", "DNS:other.example", c.otherCert, c.otherKey);
        return c;
    }();
    return certs;
}

// --- pve-sim ---------------------------------------------------------------------------------

namespace {
// Port 0 leaves the choice of port to the system, so parallel runs do not collide; the real number
// comes from the ready line. The caller's extra arguments go last.
std::vector<std::string> pveSimArgv(std::vector<std::string> extra, bool other) {
    const auto& c = certificates();
    std::vector<std::string> argv = {CG_BUILD_DIR "/pve-sim",
                                     "--port",
                                     "0",
                                     "--log",
                                     "--user",
                                     "root@pam:secret",
                                     "--cert",
                                     other ? c.otherCert : c.serverCert,
                                     "--key",
                                     other ? c.otherKey : c.serverKey};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}
}  // namespace

PveSim::PveSim(std::vector<std::string> extraArgs, bool otherCertificate)
    : child_(pveSimArgv(std::move(extraArgs), otherCertificate)) {
    // Waiting here means the port is known before a test can connect. No value comes back if the
    // program ends its output or stays silent too long.
    const auto ready = child_.waitForLine([](const std::string& l) { return startsWith(l, "pve-sim listening on "); });
    if (!ready) fail("pve-sim did not start");
    port_ = portFromReadyLine(*ready);
}

std::vector<std::string> PveSim::requests() {
    std::vector<std::string> out;
    for (const auto& l : child_.lines())
        if (!startsWith(l, "pve-sim listening")) out.push_back(l);
    return out;
}

// --- fake node -------------------------------------------------------------------------------

std::vector<std::string> RecordedRequest::header(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (lowercase(k) == lowercase(name)) out.push_back(v);
    return out;
}

FakeNode::FakeNode(const std::string& scriptJson)
    : child_({kPython, CG_SOURCE_DIR "/tests/unit/pve/fake_node.py", "--cert", certificates().serverCert, "--key",
              certificates().serverKey, "--script", scriptJson}) {
    const auto ready =
        child_.waitForLine([](const std::string& l) { return startsWith(l, "fake-node listening on "); });
    if (!ready) fail("fake node did not start");
    port_ = portFromReadyLine(*ready);
}

// This mode gets neither a certificate nor a script. Its "CONNECTION" lines are counted by
// waitForRequests() but skipped by requests().
FakeNode::FakeNode(TcpOnly) : child_({kPython, CG_SOURCE_DIR "/tests/unit/pve/fake_node.py", "--tcp-only"}) {
    const auto ready =
        child_.waitForLine([](const std::string& l) { return startsWith(l, "fake-node listening on "); });
    if (!ready) fail("fake node did not start");
    port_ = portFromReadyLine(*ready);
}

std::vector<RecordedRequest> FakeNode::requests() {
    std::vector<RecordedRequest> out;
    for (const auto& line : child_.lines()) {
        if (!startsWith(line, "REQUEST ")) continue;
        const auto v = boost::json::parse(line.substr(8)).as_object();
        RecordedRequest r;
        r.method = v.at("method").as_string().c_str();
        r.path = v.at("path").as_string().c_str();
        r.body = v.at("body").as_string().c_str();
        // Headers arrive as an array of name and value pairs instead of an object, which preserves
        // their order and repeats.
        for (const auto& h : v.at("headers").as_array()) {
            const auto& pair = h.as_array();
            r.headers.emplace_back(pair[0].as_string().c_str(), pair[1].as_string().c_str());
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Counts from the start of the child's output, not from the previous call, so count is a running
// total.
bool FakeNode::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto all = child_.lines();
        const auto seen = std::count_if(all.begin(), all.end(), [](const std::string& l) {
            return startsWith(l, "REQUEST ") || l == "CONNECTION";
        });
        if (static_cast<std::size_t>(seen) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Starting at all.size() with a match that accepts anything makes this return at the next
        // new line. The 100 ms limit brings the loop back to check the deadline.
        child_.waitForLine([](const std::string&) { return true; }, std::chrono::milliseconds(100), all.size());
    }
}

// --- tinyproxy -------------------------------------------------------------------------------

Tinyproxy::Tinyproxy() {
    // tinyproxy takes its port from the config file; retry if someone took it meanwhile.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
        port_ = freePort();
        std::ofstream(dir_.file("tinyproxy.conf"))
            << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\n"
            << "LogLevel Connect\nLogFile \"" << dir_.file("tinyproxy.log") << "\"\n";
        // The -d option keeps tinyproxy in the foreground, so the process that Child started is
        // the proxy itself and stop() can end it.
        child_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = canConnect(port_);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Destroying the child stops the failed process and leaves child_ empty, which lets the
        // loop try again with another port, up to five times.
        if (!up) child_.reset();
    }
    if (!child_) fail("tinyproxy did not start");
}

// Returns the whole log lines of CONNECT requests. The start-up probes from canConnect() send no
// request and so do not show up here.
std::vector<std::string> Tinyproxy::connects() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("tinyproxy.log"));
    for (std::string line; std::getline(in, line);)
        if (line.find("Request (file descriptor") != std::string::npos && line.find(": CONNECT ") != std::string::npos)
            out.push_back(line);
    return out;
}

// --- environment -----------------------------------------------------------------------------

void ScopedEnv::remember(const std::string& name) {
    // Only the first change of a name saves its value. If a variable was "1" and is set to "2" and
    // then "3", "1" is what comes back. An empty optional marks a variable that was not set, which
    // differs from one set to an empty string.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::startClean() {
    // Proxy settings are read in both upper and lower case by common tools, so both spellings are
    // cleared; a leftover one could send test traffic through the developer's own proxy.
    for (const char* name : {"PVE_IGNORE_SSL", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
        unset(name);
    set("SSL_CERT_FILE", certificates().caCert);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// --- log capture -----------------------------------------------------------------------------

LogCapture::LogCapture() {
    // Text still in the stdio buffers belongs to the time before the capture, so it is flushed to
    // the old streams first.
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/cg-pve-log-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0) fail("mkstemp");
    ::unlink(name);
    // These copies are the only way back to the real streams. Both streams are then pointed at the
    // same open file and share one write position, so their output is appended in order instead of
    // overwriting each other.
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDOUT_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

void LogCapture::restore() {
    if (savedOut_ < 0) return;
    // Flushing must come before the streams are switched back, or buffered log text would land on
    // the real output and be missing from the file.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
}

LogCapture::~LogCapture() {
    restore();
    if (file_ >= 0) ::close(file_);
}

std::vector<std::string> LogCapture::lines() {
    // Reading ends the capture: output printed after this point goes to the real streams. A second
    // call is fine, as it rereads the file from its start.
    restore();
    std::string text;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// --- connection counter ----------------------------------------------------------------------

ConnectionCounter::ConnectionCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) fail("listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts only once the socket is listening and port_ is set. It polls for 50 ms at
    // a time, so it notices stopping_ even if nobody connects.
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            if (p.revents & POLLIN) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    {
                        // Counted before the peer can see the hang-up and return.
                        std::lock_guard lock(mutex_);
                        ++count_;
                    }
                    ::close(c);
                }
            }
        }
    });
}

ConnectionCounter::~ConnectionCounter() {
    {
        // The lock is released before join(), because the thread needs the same mutex to see the
        // flag. The socket is closed only after the thread has ended, so it does not poll a closed
        // or reused descriptor.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
    ::close(fd_);
}

int ConnectionCounter::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// --- records and log lines -------------------------------------------------------------------

VncConfig nodeRecord(int port, const std::string& host) {
    VncConfig c;
    c.NodeUrl = host;
    c.NodePort = DynamicValue::number(port);
    c.NodeUser = "root@pam";
    c.NodePassword = "secret";
    c.NodeName = "pve";
    c.Virtualization = "qemu";
    c.VmID = DynamicValue::number(100);
    return c;
}

bool isErrorLine(const std::string& line, const std::string& prefix) {
    // The closing quote is left out of the search, so the message only has to begin with the
    // prefix: "cannot" matches msg="cannot connect".
    return line.find(" level=error ") != std::string::npos && line.find("msg=\"" + prefix) != std::string::npos;
}

}  // namespace cg::pve::testing
