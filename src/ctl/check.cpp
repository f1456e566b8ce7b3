// consolegatectl check: what a start in this working directory would run
// with, judged before the restart instead of after it. It reads the settings
// through the service's own code (the .env loader, the settings, the TLS
// loader) and serves nothing.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "ctl/command.hpp"
#include "http/server.hpp"
#include "settings/env_file.hpp"
#include "settings/settings.hpp"

namespace cg::ctl {
namespace {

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
void checkTlsPair(std::vector<std::string>& problems) {
    const std::string certFile = settings::text("TLS_CERT");
    if (certFile.empty()) return;
    const std::string keyFile = settings::text("TLS_KEY");
    if (keyFile.empty()) {
        problems.push_back("TLS_KEY is not set, so HTTPS cannot start (TLS_CERT is " + certFile + ")");
        return;
    }
    const auto loaded = http::loadServerTls(certFile, keyFile);
    if (!loaded) {
        problems.push_back("TLS_CERT, TLS_KEY: " + loaded.error());
        return;
    }
    const X509* certificate = SSL_CTX_get0_certificate(loaded.value()->native_handle());
    if (!certificate) return;
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0)
        problems.push_back("TLS_CERT " + certFile + ": the certificate expired on " +
                           timeText(X509_get0_notAfter(certificate)));
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0)
        problems.push_back("TLS_CERT " + certFile + ": the certificate is not valid before " +
                           timeText(X509_get0_notBefore(certificate)));
}

// The roots that verify the Proxmox nodes, when the operator names a file of
// their own: a file with no certificate in it fails every console.
void checkTrustedRoots(std::vector<std::string>& problems) {
    const std::string file = settings::text("SSL_CERT_FILE");
    if (file.empty()) return;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1)
        problems.push_back("SSL_CERT_FILE " + file + ": no certificate could be read from it, so no Proxmox node can be verified");
}

}  // namespace

int runCheck(const Invocation& call) {
    if (!call.args.empty()) return usageError(call, "check", "takes no arguments");
    std::vector<std::string> problems;
    if (const Status dotEnv = settings::loadDotEnv(); !dotEnv) problems.push_back(dotEnv.error());
    for (std::string& problem : settings::settingProblems()) problems.push_back(std::move(problem));
    checkTlsPair(problems);
    checkTrustedRoots(problems);

    for (const std::string& problem : problems) call.out << problem << "\n";
    if (!problems.empty()) return kExitProblems;
    call.out << "OK: a start here would serve " << (settings::text("TLS_CERT").empty() ? "plain HTTP" : "HTTPS")
             << " on port 8080\n";
    return kExitOk;
}

}  // namespace cg::ctl
