// A small ext4 file system on a loop device, mounted on a folder for the
// length of a test, so a test can take a card away (unmount it) mid-run.
// Needs root and a loop device; where either is missing, mount() says why
// and the test skips.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::test {

class LoopMount {
public:
    // An image of `megabytes` in `image`, formatted and mounted on `folder`
    // (created when missing).
    LoopMount(std::filesystem::path image, std::filesystem::path folder, unsigned megabytes = 64);
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    // Unmounts (lazily when busy) and removes the image.
    ~LoopMount();

    // Why the file system could not be mounted, or none when it is mounted.
    const std::optional<std::string>& problem() const { return problem_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Takes the file system away now; true when it is no longer mounted.
    bool unmount();
    // Mounts the image again on its folder (after unmount); true when it is.
    bool mount_again();
    // Makes the mounted file system refuse every write from now on, as a
    // drive mounted read-only does; true when it does.
    bool remount_read_only();
    // Makes a file system remounted read-only take writes again; true when
    // it does.
    bool remount_writable();

private:
    std::filesystem::path image_;
    std::filesystem::path folder_;
    std::optional<std::string> problem_;
    bool mounted_ = false;
};

}  // namespace korvel::test
