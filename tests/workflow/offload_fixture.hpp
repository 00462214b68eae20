// A job's surroundings for whole-run tests: a real SQLite file, real source
// and destination folders in a temporary directory, the event channel, and
// small readers of the rows and events a run leaves.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "copy_engine/atomic_writer.hpp"
#include "hash/hash_engine.hpp"
#include "hash/input_file.hpp"
#include "mhl/verifier.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/job_records.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"
#include "workflow/run.hpp"

namespace korvel::workflow::test_support {

namespace fs = std::filesystem;
using Event = OffloadEvent;

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Changes one byte in place, keeping the file's size and modification time,
// as a flaky card or a decaying drive would.
inline void flip_byte_keep_time(const fs::path& p, off_t at = 0) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, at), 1);
    c = static_cast<char>(c ^ 0x5a);
    ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

inline std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

inline bool any_tmp_below(const fs::path& root) {
    for (const fs::path& p : files_below(root))
        if (p.extension() == ".tmp") return true;
    return false;
}

template <class V>
std::vector<V> only(const std::vector<Event>& evs) {
    std::vector<V> out;
    for (const Event& e : evs)
        if (auto v = e.get_if<V>()) out.push_back(*v);
    return out;
}

inline std::vector<std::string> warnings(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& w : only<Event::Warning>(evs)) out.push_back(w.message);
    return out;
}

inline bool has_warning(const std::vector<Event>& evs, std::string_view needle) {
    for (const auto& w : warnings(evs))
        if (w.find(needle) != std::string::npos) return true;
    return false;
}

// Index of the first event of type V (or evs.size() when none).
template <class V>
std::size_t first_index(const std::vector<Event>& evs) {
    for (std::size_t i = 0; i < evs.size(); ++i)
        if (evs[i].is<V>()) return i;
    return evs.size();
}

inline std::size_t phase_index(const std::vector<Event>& evs, OffloadPhase p, std::string_view message) {
    for (std::size_t i = 0; i < evs.size(); ++i)
        if (auto pc = evs[i].get_if<Event::PhaseChanged>(); pc && pc->phase == p && pc->message == message) return i;
    return evs.size();
}

inline mhl::verifier::MhlVerifyReport verify_history(const fs::path& root) {
    auto r = mhl::verifier::verify_mhl_path(root, {});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : mhl::verifier::MhlVerifyReport{};
}

// The XXH64 digest of a file as it is now (lower-case hex).
inline std::string xxh64_of(const fs::path& file) {
    auto h = hash_engine::hash_file_sync(file, hash_engine::HashConfig{{hash_engine::HashAlgorithm::XXH64}, 1 << 20});
    EXPECT_TRUE(h && !h->empty()) << file;
    return h && !h->empty() ? h->front().hex_digest : std::string();
}

// The files a verification reported as present but listed by no generation.
inline std::set<std::string> not_in_history(const mhl::verifier::MhlVerifyReport& report) {
    std::set<std::string> out;
    for (const auto& issue : report.issues)
        if (issue.kind == mhl::verifier::IssueKind::NotInHistory) out.insert(issue.rel_path.value_or(""));
    return out;
}

// Runs `fn` once a fresh run's copies are written, before they are read back.
inline PhaseEndListener after_copy(std::function<void()> fn) {
    return [fn = std::move(fn)](OffloadPhase ended) {
        if (ended == OffloadPhase::Copying) fn();
    };
}

class OffloadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::init_database(db_path().string());
        ASSERT_TRUE(conn) << conn.error().message();
        db_ = db::share(std::move(*conn));
    }

    fs::path db_path() const { return dir_ / "korvel.db"; }
    fs::path src() const { return dir_ / "src"; }
    fs::path dest(int k) const { return dir_ / fmt::format("d{}", k); }

    OffloadConfig base_config(std::vector<fs::path> dests) const {
        OffloadConfig c;
        c.job_id = text::random_uuid();
        c.job_name = "Day 1";
        c.source_path = src();
        c.dest_paths = std::move(dests);
        c.hash_algorithms = {hash_engine::HashAlgorithm::XXH64, hash_engine::HashAlgorithm::SHA256};
        c.buffer_size = 256 << 10;
        c.source_verify = true;
        c.post_verify = true;
        c.generate_mhl = true;
        c.max_retries = 3;
        c.app_data_dir = dir_ / "app";
        return c;
    }

    OffloadWorkflow& make(OffloadConfig c) {
        auto [tx, rx] = runtime::channel<OffloadEvent>();
        rx_.emplace(std::move(rx));
        wf_.emplace(std::move(c), db_, std::move(tx), cancel_, pause_);
        // A write fault is the fault of the run made after it, not of the next.
        faults_->create_fault = nullptr;
        wf_->set_file_calls(faults_);
        return *wf_;
    }

    // In the run made last, the copy of a destination file that `pick`
    // answers an errno value for fails with it before anything of it is
    // written: the making of its temporary file fails (asked of each
    // attempt at the copy).
    using WritePick = std::function<std::optional<int>(const fs::path& dest_file)>;
    void fail_writes(WritePick pick) {
        faults_->create_fault = [pick = std::move(pick)](const fs::path& path) -> std::optional<int> {
            const std::string& name = path.native();
            if (!name.ends_with(".tmp")) return std::nullopt;
            return pick(fs::path(name.substr(0, name.size() - 4)));
        };
    }

    std::vector<Event> events() {
        std::vector<Event> out;
        while (auto e = rx_->try_recv()) out.push_back(std::move(*e));
        return out;
    }

    std::string job_status(const std::string& job_id) {
        auto g = db_->lock();
        return (*g)->query_value<std::string>("SELECT status FROM jobs WHERE id = ?1", job_id).value();
    }
    void set_job_status(const std::string& job_id, std::string_view status) {
        auto g = db_->lock();
        ASSERT_TRUE(job_store::reopen_job(**g, job_id, *job_store::parse_job_status(status)));
    }

    std::vector<job_store::CheckpointRecord> tasks(const std::string& job_id) {
        auto g = db_->lock();
        auto all = job_store::get_all_tasks(**g, job_id);
        EXPECT_TRUE(all);
        return all ? *all : std::vector<job_store::CheckpointRecord>{};
    }

    // The task of a source file (relative path) on one destination root.
    job_store::CheckpointRecord task(const std::string& job_id, std::string_view rel, const fs::path& root) {
        const std::string source = (src() / rel).string();
        const std::string prefix = root.string() + "/";
        for (const auto& t : tasks(job_id))
            if (t.source_path == source && t.dest_path.rfind(prefix, 0) == 0) return t;
        ADD_FAILURE() << "no task for " << rel << " on " << root;
        return {};
    }

    test::TempDir dir_;
    db::SharedConnection db_;
    CancelToken cancel_;
    PauseToken pause_;
    std::optional<runtime::Receiver<OffloadEvent>> rx_;
    std::optional<OffloadWorkflow> wf_;
    // The file calls of every run the fixture makes: the system's, each
    // first put to the fault a test installs (before its run starts).
    std::shared_ptr<::korvel::test::FileFaults> faults_ = std::make_shared<::korvel::test::FileFaults>();
};

}  // namespace korvel::workflow::test_support
