// Servers on 127.0.0.1 that a test starts and stops by their process id:
// a helper program (a Python script) that writes the port it listens on to
// "<out>/port" once it is ready.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::test {

class LocalServer {
public:
    // Starts `argv` (its output goes to "<out>/server.log") and waits until
    // "<out>/port" appears (at most 30 s); fails the test otherwise.
    LocalServer(std::vector<std::string> argv, std::filesystem::path out);
    // Stops the server (SIGTERM, then SIGKILL) and reaps it.
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& out() const { return out_; }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A throw-away CA and a server certificate for 127.0.0.1 and localhost,
// made by openssl in `dir`: ca.pem, server.pem, server.key.
struct TestCertificates {
    std::filesystem::path ca;
    std::filesystem::path cert;
    std::filesystem::path key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// Debian's own interpreter, which sees Debian's Python packages (aiosmtpd).
inline constexpr const char* kDebianPython = "/usr/bin/python3";

// The helper scripts beside this file.
std::filesystem::path support_script(const std::string& name);

}  // namespace korvel::test
