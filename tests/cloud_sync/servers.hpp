// Storage servers on 127.0.0.1 for the cloud tests, started by the test and
// stopped by their process id: s3rver (with its signature check, see
// servers/s3_server.js), `rclone serve webdav`, and a small stub whose
// requests misbehave on purpose (cloud_stub.py).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/cloud_config.hpp"

namespace korvel::test {

class StorageServer {
public:
    StorageServer(const StorageServer&) = delete;
    StorageServer& operator=(const StorageServer&) = delete;
    // SIGTERM, then SIGKILL after 5 s; always reaped.
    ~StorageServer();

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the server stores, as files.
    const std::filesystem::path& data() const { return data_; }

    // Bucket "korvel", access key "S3RVER", secret "S3RVER".
    static std::unique_ptr<StorageServer> s3(const std::filesystem::path& dir);
    // User "korvel", password "webdav-secret", serving `data()`.
    static std::unique_ptr<StorageServer> webdav(const std::filesystem::path& dir);
    // The fault stub; its requests are logged to `data() / "requests.log"`.
    static std::unique_ptr<StorageServer> stub(const std::filesystem::path& dir);

    cloud_sync::CloudProvider s3_provider(std::string secret = "S3RVER") const;
    cloud_sync::CloudProvider webdav_provider(std::string root = "/", std::string password = "webdav-secret") const;

    // The stub's request log: "METHOD path" lines.
    std::vector<std::string> requests() const;

private:
    StorageServer() = default;
    // Starts `argv` with its output in "<dir>/server.log"; the port is read
    // from "<dir>/port" once written, or, when `fixed_port` is set, the
    // server is ready once that port accepts connections. Fails the test
    // after 60 s.
    void start(const std::vector<std::string>& argv, const std::filesystem::path& dir, int fixed_port);

    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path data_;
};

// A port on 127.0.0.1 that nothing listens on right now.
int free_port();

}  // namespace korvel::test
