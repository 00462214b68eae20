// A helper process for the interruption test of the command layer: the
// program's commands over a data folder, one start_offload, and a dead stop
// in the middle of copying the second clip, announced on standard output so
// that the parent can kill the process there.
//
//   commands_offload_child <data folder> <source> <destination>...
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "commands/harness.hpp"
#include "copy_engine/atomic_writer.hpp"
#include "support/write_fault.hpp"

using namespace korvel;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <data folder> <source> <destination>...\n", argv[0]);
        return 2;
    }
    copy_engine::testing::set_write_fault(
        [](const std::filesystem::path& temp, std::uint64_t offset) -> std::optional<int> {
            const auto name = temp.filename();
            if (name == "C003.MOV.tmp")
                for (;;) ::pause();
            // The copy writes a buffer at a time (4 MiB by default): from the second
            // buffer on, the file is part-written.
            if (name != "C002.MOV.tmp" || offset == 0) return std::nullopt;
            // Once: the parent stops reading after the first line.
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) {
                constexpr std::string_view line = "copying\n";
                (void)::write(STDOUT_FILENO, line.data(), line.size());
            }
            for (;;) ::pause();
        });

    test::CommandHarness h{std::filesystem::path(argv[1])};
    json::Json dests = json::Json::array();
    for (int i = 3; i < argc; ++i) dests.push_back(argv[i]);
    const test::Reply r =
        h.call("start_offload", {{"request", {{"name", "Day 1"}, {"sourcePath", argv[2]}, {"destPaths", dests}}}});
    if (!r.success()) {
        std::fprintf(stderr, "start_offload failed: %s\n", r.text.c_str());
        return 1;
    }
    for (;;) ::pause();
}
