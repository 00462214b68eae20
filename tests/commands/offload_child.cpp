// A helper process for the interruption tests of the command layer: the
// program's commands over a data folder, one start_offload, and a dead stop
// at a chosen point of the run, announced on standard output (one line
// naming the point) so that the parent can kill the process there:
//
//   (no option)   in the middle of copying the second clip ("copying");
//   --verifying   in the middle of reading back the first destination's copy
//                 of the second clip ("verifying");
//   --proxies     with proxies asked for, as the first proxy is about to be
//                 made ("proxies");
//   --copied      without ASC MHL (so the job owes no seal), once every copy
//                 is made and recorded, as the job is about to turn to its
//                 verification ("copied").
//
//   commands_offload_child [option] <data folder> <source> <destination>...
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands/harness.hpp"
#include "copy_engine/atomic_writer.hpp"
#include "support/fs_hook.hpp"
#include "support/read_hook.hpp"
#include "support/write_fault.hpp"
#include "util/text.hpp"

using namespace korvel;

namespace {

// Says `line` once, then stops this thread for good.
[[noreturn]] void stop_here(std::string_view line) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        const std::string said = std::string(line) + "\n";
        (void)::write(STDOUT_FILENO, said.data(), said.size());
    }
    for (;;) ::pause();
}

void stop_mid_copy() {
    copy_engine::testing::set_write_fault(
        [](const std::filesystem::path& temp, std::uint64_t offset) -> std::optional<int> {
            const auto name = temp.filename();
            if (name == "C003.MOV.tmp")
                for (;;) ::pause();
            // The copy writes a buffer at a time (4 MiB by default): from the second
            // buffer on, the file is part-written.
            if (name != "C002.MOV.tmp" || offset == 0) return std::nullopt;
            stop_here("copying");
        });
}

void stop_mid_verification(const std::filesystem::path& first_destination) {
    test::set_read_hook(
        [prefix = text::path_text(first_destination) + "/"](const std::filesystem::path& path, std::uint64_t) {
            if (path.filename() == "C002.MOV" && text::path_text(path).starts_with(prefix)) stop_here("verifying");
        });
}

void stop_before_the_first_proxy() {
    // The proxy's temporary file is created just before the tool writes it.
    test::set_fs_hook([](test::FsCall call, const std::filesystem::path& path) {
        if (call == test::FsCall::CreateFile && path.native().ends_with("_proxy.mp4.tmp")) stop_here("proxies");
    });
}

// The job's turn to "verifying" never lands: the run stops inside that
// write, so the database holds the job as the copy phase left it.
void stop_before_the_verification(test::CommandHarness& h) {
    auto guard = h.state().db->lock();
    if (!guard) return;
    const auto stop = [](sqlite3_context*, int, sqlite3_value**) { stop_here("copied"); };
    (void)sqlite3_create_function((*guard)->handle(), "stop_here", 0, SQLITE_UTF8, nullptr, stop, nullptr, nullptr);
    (void)(*guard)->execute_batch(
        "CREATE TEMP TRIGGER stop_before_verifying BEFORE UPDATE OF status ON jobs "
        "WHEN NEW.status = 'verifying' BEGIN SELECT stop_here(); END;");
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const std::string_view option = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (option.starts_with("--")) ++first;
    if (argc - first < 3) {
        std::fprintf(stderr, "usage: %s [--verifying|--proxies|--copied] <data folder> <source> <destination>...\n",
                     argv[0]);
        return 2;
    }
    json::Json request = {{"name", "Day 1"}, {"sourcePath", argv[first + 1]}, {"destPaths", json::Json::array()}};
    for (int i = first + 2; i < argc; ++i) request["destPaths"].push_back(argv[i]);
    if (option == "--verifying") {
        stop_mid_verification(argv[first + 2]);
    } else if (option == "--proxies") {
        request["generateProxies"] = true;
        request["proxyConfig"] = {{"format", "H264"}, {"width", 160}, {"burnTimecode", false}, {"crf", 35}};
        stop_before_the_first_proxy();
    } else if (option == "--copied") {
        request["postVerify"] = true;
        request["generateMhl"] = false;
    } else if (option.empty() || !option.starts_with("--")) {
        stop_mid_copy();
    } else {
        std::fprintf(stderr, "unknown option %s\n", argv[1]);
        return 2;
    }

    test::CommandHarness h{std::filesystem::path(argv[first])};
    if (option == "--copied") stop_before_the_verification(h);
    const test::Reply r = h.call("start_offload", {{"request", request}});
    if (!r.success()) {
        std::fprintf(stderr, "start_offload failed: %s\n", r.text.c_str());
        return 1;
    }
    for (;;) ::pause();
}
