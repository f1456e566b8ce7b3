// consolegatectl check: what a start in this working directory would run
// with, judged before the restart instead of after it. It reads the settings
// through the service's own code (the .env loader, the settings value, the TLS
// loader) and serves nothing.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctl/command.hpp"
#include "http/server.hpp"
#include "recording/replay_routes.hpp"
#include "settings/env_file.hpp"
#include "settings/settings.hpp"

namespace cg::ctl {
namespace {

namespace names = settings::names;

std::string timeText(const ASN1_TIME* time) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "?";
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The TLS pair the start would load, loaded the same way, and whether its
// certificate is valid today (a pair that loads may still be refused by every
// browser).
void checkTlsPair(const settings::TlsFiles& files, std::vector<std::string>& problems) {
    if (!files.https()) return;
    const std::string cert = names::kTlsCert;
    if (files.key.empty()) {
        problems.push_back(std::string(names::kTlsKey) + " is not set, so HTTPS cannot start (" + cert + " is " +
                           files.certificate + ")");
        return;
    }
    const auto loaded = http::loadServerTls(files.certificate, files.key);
    if (!loaded) {
        problems.push_back(cert + ", " + names::kTlsKey + ": " + loaded.error());
        return;
    }
    const X509* certificate = SSL_CTX_get0_certificate(loaded.value()->native_handle());
    if (!certificate) return;
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0)
        problems.push_back(cert + " " + files.certificate + ": the certificate expired on " +
                           timeText(X509_get0_notAfter(certificate)));
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0)
        problems.push_back(cert + " " + files.certificate + ": the certificate is not valid before " +
                           timeText(X509_get0_notBefore(certificate)));
}

// The roots that verify the Proxmox nodes, when the operator names a file of
// their own: a file with no certificate in it fails every console.
void checkTrustedRoots(std::vector<std::string>& problems) {
    const std::string file = settings::trustedRootsFile();
    if (file.empty()) return;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1)
        problems.push_back(std::string(names::kSslCertFile) + " " + file +
                           ": no certificate could be read from it, so no Proxmox node can be verified");
}

// The recording directory as the start prepares it (one mkdir, no parents),
// without creating it; and the noVNC client the replay page needs. The start
// goes on without either, but then no console is recorded, or none can be watched.
void checkRecordingFiles(const settings::Settings& s, std::vector<std::string>& problems) {
    if (!s.recording) return;
    const std::string& directory = s.recording->directory;
    const std::string name = names::kRecordingDir;
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) problems.push_back(name + " " + directory + " is not a directory");
    } else if (errno != ENOENT) {
        problems.push_back("cannot read " + name + " " + directory + ": " + std::strerror(errno));
    } else {
        const std::string::size_type slash = directory.find_last_of('/', directory.find_last_not_of('/'));
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
        struct stat up {};
        if (::stat(parent.c_str(), &up) != 0 || !S_ISDIR(up.st_mode))
            problems.push_back("cannot create " + name + " " + directory + ": " + std::strerror(ENOENT));
    }
    if (s.recordingViewer && recording::novncFiles(s.recordingViewer->novncDirectory).empty())
        problems.push_back("No noVNC client in " + s.recordingViewer->novncDirectory + " (" +
                           names::kRecordingsNovncDir + "): the replay page cannot play recordings");
}

}  // namespace

int runCheck(const Invocation& call) {
    if (!call.args.empty()) return usageError(call, "check", "takes no arguments");
    std::vector<std::string> problems;
    if (const Status dotEnv = settings::loadDotEnv(); !dotEnv) problems.push_back(dotEnv.error());
    // The value a start here would build, and everything wrong with it.
    const settings::Reading reading = settings::readAll();
    for (std::string& problem : settings::settingProblems(reading)) problems.push_back(std::move(problem));
    checkTlsPair(reading.settings.tls, problems);
    checkTrustedRoots(problems);
    checkRecordingFiles(reading.settings, problems);

    for (const std::string& problem : problems) call.out << problem << "\n";
    if (!problems.empty()) return kExitProblems;
    call.out << "OK: a start here would serve " << (reading.settings.tls.https() ? "HTTPS" : "plain HTTP")
             << " on port 8080\n";
    return kExitOk;
}

}  // namespace cg::ctl
