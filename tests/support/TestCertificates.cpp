/*
 * Makes a test CA and three server certificates by running openssl in one temporary directory,
 * once per program run. testCertificates() starts make(), which creates the CA first because
 * certificate() signs with its files; each step goes through openssl(), which throws if the
 * command fails.
 */
#include "support/TestCertificates.h"

#include <sys/wait.h>
#include <stdexcept>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

// Its messages go with its output, which a failure shows.
void openssl(const TempDir& dir, std::vector<std::string> args) {
    // The "sh" after the script becomes $0 and the rest becomes "$@", so arguments reach openssl
    // without being split again. exec makes the exit status openssl's own.
    args.insert(args.begin(), {"sh", "-c", "exec openssl \"$@\" 2>&1", "sh"});
    ChildProcess run(args, dir.path(), {});
    const std::string output = run.readToEnd(std::chrono::seconds(20));
    const std::optional<int> status = run.waitForExit();
    // Index 4 is openssl's first argument, such as "req", after the four put in front.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("openssl " + args.at(4) + " failed: " + output);
}

// An elliptic-curve key, which openssl makes in a moment.
const std::vector<std::string> newKey = {"-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes",  "-days", "2"};

CertificateFiles certificate(const TempDir& dir, const std::string& name, const std::string& names, bool selfSigned) {
    std::vector<std::string> args = {"req",     "-x509",
                                     "-subj",   "/CN=" + name,
                                     "-addext", "subjectAltName=" + names,
                                     "-addext", "basicConstraints=CA:FALSE",
                                     "-keyout", name + ".key",
                                     "-out",    name + ".pem"};
    args.insert(args.end(), newKey.begin(), newKey.end());
    // Without a CA, -x509 signs with the new key itself. The relative names work because openssl
    // runs inside `dir`.
    if (!selfSigned) args.insert(args.end(), {"-CA", "ca.pem", "-CAkey", "ca.key"});
    openssl(dir, args);
    return {dir.file(name + ".pem"), dir.file(name + ".key")};
}

TestCertificates make(const TempDir& dir) {
    std::vector<std::string> ca = {"req",     "-x509",
                                   "-subj",   "/CN=quelvane test CA",
                                   "-addext", "basicConstraints=critical,CA:TRUE",
                                   "-addext", "keyUsage=critical,keyCertSign",
                                   "-keyout", "ca.key",
                                   "-out",    "ca.pem"};
    ca.insert(ca.end(), newKey.begin(), newKey.end());
    openssl(dir, ca);
    const std::string local = "DNS:localhost,IP:127.0.0.1";
    return {dir.file("ca.pem"), certificate(dir, "localhost", local, false),
            certificate(dir, "other.example", "DNS:other.example", false),
            certificate(dir, "self-signed", local, true)};
}

}  // namespace

const TestCertificates& testCertificates() {
    // Must come before `made`, which writes into it. If make() throws, `made` stays unset and the
    // next call tries again in the same directory.
    static const TempDir dir;
    static const TestCertificates made = make(dir);
    return made;
}

}  // namespace quelvane
