// A helper process for the interruption tests: runs one direct offload and
// stops dead in the middle of copying C002.MOV, after telling its parent on
// standard output, so the parent can kill it at that point.
//
//   workflow_offload_child <database> <job id> <source> <destination>...
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

#include "copy_engine/atomic_writer.hpp"
#include "store/db.hpp"
#include "support/file_faults.hpp"
#include "workflow/offload_workflow.hpp"

using namespace korvel;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <database> <job id> <source> <destination>...\n", argv[0]);
        return 2;
    }
    auto conn = db::init_database(argv[1]);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().message().c_str());
        return 2;
    }

    workflow::OffloadConfig config;
    config.job_id = argv[2];
    config.job_name = "Day 1";
    config.source_path = argv[3];
    for (int i = 4; i < argc; ++i) config.dest_paths.emplace_back(argv[i]);
    config.hash_algorithms = {hash_engine::HashAlgorithm::XXH64, hash_engine::HashAlgorithm::SHA256};
    config.buffer_size = 256 << 10;
    config.source_verify = true;
    config.post_verify = true;
    config.generate_mhl = true;
    config.max_retries = 3;

    // The run copies several files at once and records them in order. Once
    // C001.MOV is recorded and a megabyte of C002.MOV is written, every
    // writer of C002.MOV and C003.MOV stops here for good: the job is in the
    // middle of a copy, with its temporary files, and nothing after C001 is
    // finished.
    static std::atomic<bool> first_recorded{false};
    static std::atomic<bool> told{false};
    auto faults = std::make_shared<test::FileFaults>();
    faults->write_fault = [](const std::filesystem::path& temp, std::uint64_t offset) -> std::optional<int> {
        const auto name = temp.filename();
        if (name == "C003.MOV.tmp")
            for (;;) ::pause();
        if (name != "C002.MOV.tmp" || offset < (1u << 20)) return std::nullopt;
        first_recorded.wait(false);
        if (!told.exchange(true)) {
            constexpr std::string_view line = "copying\n";
            (void)::write(STDOUT_FILENO, line.data(), line.size());
        }
        for (;;) ::pause();
    };

    auto [tx, rx] = runtime::channel<workflow::OffloadEvent>();
    std::thread events([rx = std::move(rx)]() mutable {
        while (auto e = rx.recv())
            if (auto done = e->get_if<workflow::OffloadEvent::FileCopyCompleted>();
                done && done->rel_path == "A001/C001.MOV") {
                first_recorded.store(true);
                first_recorded.notify_all();
            }
    });
    events.detach();
    workflow::OffloadWorkflow wf(std::move(config), db::share(std::move(*conn)), std::move(tx), workflow::CancelToken{},
                                 workflow::PauseToken{});
    wf.set_file_calls(std::move(faults));
    auto result = wf.execute();
    if (!result) std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return result ? 0 : 1;
}
