/*
 * Runs real storage servers as child processes for the tests. Each factory sets the data folder
 * and hands a command line to `start`, which forks, sends the child's output to a log and polls
 * until the server's port is known. The endpoint and both provider builders depend on that port,
 * so they are of use only after a successful start. The destructor acts on `pid_` alone, which
 * must therefore be positive exactly while a child is left to reap.
 */
#include "cloud_sync/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kServers = fs::path(KORVEL_SOURCE_DIR) / "tests" / "cloud_sync" / "servers";

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int free_port() {
    // The zeroed address asks for port 0, so the kernel picks an unused one and getsockname reads
    // it back. Closing the socket frees the number for the server to bind.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void StorageServer::start(const std::vector<std::string>& argv, const fs::path& dir, int fixed_port) {
    fs::create_directories(dir);
    const fs::path log = dir / "server.log";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // Both streams share one open file, so their output does not overwrite each other. If execvp
    // fails, _exit ends the child without running the test process's exit handlers, and the parent
    // sees the end at its next poll instead of waiting 60 s.
    if (pid_ == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        // Without a fixed port, a missing or still empty port file makes the condition false, and
        // the loop goes on to check that the child is alive.
        if (fixed_port > 0) {
            if (accepts(fixed_port)) {
                port_ = fixed_port;
                return;
            }
        } else if (std::ifstream in(dir / "port"); in && (in >> port_) && port_ > 0) {
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so the destructor must not signal a number the system may
            // have given to another process.
            pid_ = -1;
            FAIL() << argv[0] << " ended before it was ready: " << read_file(log);
        }
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << argv[0] << " was not ready within 60 s: " << read_file(log);
}

StorageServer::~StorageServer() {
    // Beyond having nothing to stop, kill with -1 or 0 would signal many processes rather than
    // one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::unique_ptr<StorageServer> StorageServer::s3(const fs::path& dir) {
    std::unique_ptr<StorageServer> s(new StorageServer());
    s->data_ = dir / "data";
    fs::create_directories(s->data_);
    s->start({"node", (kServers / "s3_server.js").string(), s->data_.string(), dir.string(), "korvel"}, dir, 0);
    return s;
}

std::unique_ptr<StorageServer> StorageServer::webdav(const fs::path& dir) {
    std::unique_ptr<StorageServer> s(new StorageServer());
    s->data_ = dir / "data";
    fs::create_directories(s->data_);
    const int port = free_port();
    // The port is chosen first because it goes on the command line; `start` then polls it by
    // connecting. The empty config keeps the user's own rclone settings out.
    s->start({"rclone", "serve", "webdav", s->data_.string(), "--addr", "127.0.0.1:" + std::to_string(port), "--user",
              "korvel", "--pass", "webdav-secret", "--config", "/dev/null"},
             dir, port);
    return s;
}

std::unique_ptr<StorageServer> StorageServer::stub(const fs::path& dir) {
    std::unique_ptr<StorageServer> s(new StorageServer());
    s->data_ = dir;
    s->start({"/usr/bin/python3", (fs::path(KORVEL_SOURCE_DIR) / "tests" / "cloud_sync" / "cloud_stub.py").string(),
              dir.string()},
             dir, 0);
    return s;
}

cloud_sync::CloudProvider StorageServer::s3_provider(std::string secret) const {
    cloud_sync::CloudProvider p;
    p.target = cloud_sync::CloudProvider::S3{endpoint(), "us-east-1", "korvel", "S3RVER", std::move(secret)};
    return p;
}

cloud_sync::CloudProvider StorageServer::webdav_provider(std::string root, std::string password) const {
    cloud_sync::CloudProvider p;
    p.target = cloud_sync::CloudProvider::WebDav{endpoint(), "korvel", std::move(password), std::move(root)};
    return p;
}

std::vector<std::string> StorageServer::requests() const {
    std::vector<std::string> out;
    // A log not yet written reads as no requests.
    std::ifstream in(data_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace korvel::test
