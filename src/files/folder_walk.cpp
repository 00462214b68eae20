#include "files/folder_walk.hpp"

#include <sys/stat.h>

#include <vector>

#include "files/ignore.hpp"
#include "files/source_paths.hpp"

namespace korvel::files {

namespace fs = std::filesystem;

bool SeenFolders::enter(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;
    return seen_.emplace(st.st_dev, st.st_ino).second;
}

namespace {

// A folder being listed: its listing, and the depth of its entries.
struct Listing {
    fs::directory_iterator next;
    fs::path folder;
    int depth = 0;
    bool started = false;  // the current entry has been visited: advance first
};

class Walk {
public:
    Walk(const fs::path& root, std::span<const std::string_view> ignore, const WalkVisitor& visit,
         const WalkOptions& options)
        : root_(root), ignore_(ignore), visit_(visit), options_(options) {}

    Status run() {
        KTRY(open(root_, 0));
        while (!open_.empty()) {
            Listing& top = open_.back();
            if (top.started) {
                std::error_code ec;
                top.next.increment(ec);
                if (ec) {
                    const fs::path folder = top.folder;
                    open_.pop_back();
                    KTRY(failed(WalkFailure::Step::NextEntry, folder, ec));
                    continue;
                }
            }
            top.started = true;
            if (top.next == fs::directory_iterator()) {
                open_.pop_back();
                continue;
            }
            const fs::directory_entry entry = *top.next;
            KTRY(visit_entry(entry, top.depth));  // may open a listing: `top` is not used after this
        }
        return ok();
    }

private:
    Status failed(WalkFailure::Step step, const fs::path& path, std::error_code ec) const {
        if (!options_.on_failure) return ok();
        return options_.on_failure(WalkFailure{step, path, ec});
    }

    Status open(const fs::path& folder, int depth) {
        if (!seen_.enter(folder)) return ok();
        std::error_code ec;
        fs::directory_iterator listing(folder, ec);
        if (ec) return failed(WalkFailure::Step::ListFolder, folder, ec);
        open_.push_back(Listing{std::move(listing), folder, depth});
        return ok();
    }

    Status visit_entry(const fs::directory_entry& entry, int depth) {
        std::string rel = source_paths::relative_path(root_, entry.path());
        if (!ignore_.empty() && should_ignore(rel, ignore_)) return ok();
        std::error_code ec;
        const fs::file_status status = options_.follow_links ? entry.status(ec) : entry.symlink_status(ec);
        if (ec) return failed(WalkFailure::Step::ReadType, entry.path(), ec);
        const WalkEntry visited{entry.path(), std::move(rel), status.type(), depth};
        const Visit answer = KTRY(visit_(visited));
        if (answer == Visit::Continue && visited.type == fs::file_type::directory) KTRY(open(visited.path, depth + 1));
        return ok();
    }

    const fs::path& root_;
    const std::span<const std::string_view> ignore_;
    const WalkVisitor& visit_;
    const WalkOptions& options_;
    SeenFolders seen_;
    std::vector<Listing> open_;
};

}  // namespace

Status walk(const fs::path& root, std::span<const std::string_view> ignore, const WalkVisitor& visit,
            const WalkOptions& options) {
    return Walk(root, ignore, visit, options).run();
}

}  // namespace korvel::files
