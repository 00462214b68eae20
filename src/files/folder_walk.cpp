/*
 * Lists a folder tree depth first without recursion: the folders being listed lie on a stack, and
 * the topmost one supplies the next entry. An entry passes the ignore rule, has its type read and
 * goes to the visitor; a folder answered Continue is pushed, so its entries come before its
 * siblings. Device and inode are checked before a folder is listed, which ends loops made by links
 * or bind mounts. Failures go to the options' handler, whose error, like the visitor's, ends the
 * walk.
 */
#include "files/folder_walk.hpp"

#include <sys/stat.h>

#include <vector>

#include "files/ignore.hpp"
#include "files/source_paths.hpp"
#include "util/text.hpp"

namespace korvel::files {

namespace fs = std::filesystem;

bool SeenFolders::enter(const fs::path& folder) {
    const auto st = calls_.stat_path(folder, false);
    if (!st) return true;
    // emplace adds only a pair not yet held, so one call both tests and records the folder.
    return seen_.emplace(st->st_dev, st->st_ino).second;
}

namespace {

// A folder being listed: its listing, the depth of its entries, and its
// own path below the root as the bytes of its names joined by "/" (empty
// for the root).
struct Listing {
    fs::directory_iterator next;
    fs::path folder;
    int depth = 0;
    std::string rel;
    bool started = false;  // the current entry has been visited: advance first
};

class Walk {
public:
    Walk(const fs::path& root, std::span<const std::string_view> ignore, const WalkVisitor& visit,
         const WalkOptions& options)
        : root_(root),
          ignore_(ignore),
          visit_(visit),
          options_(options),
          calls_(calls_or_system(options.files)),
          seen_(calls_) {}

    Status run() {
        KTRY(open(root_, 0, std::string()));
        while (!open_.empty()) {
            Listing& top = open_.back();
            // Advancing waits until here so that an entry's own subtree, stacked above this
            // listing, is finished first.
            if (top.started) {
                std::error_code ec;
                top.next.increment(ec);
                if (ec) {
                    // Copied out first: pop_back destroys the Listing that `top` refers to.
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
            // The entry's path below the root, as source_paths::relative_path
            // makes it, joined from its folder's instead of taken apart.
            std::string raw = top.rel;
            if (!raw.empty()) raw += '/';
            raw += entry.path().filename().native();
            KTRY(visit_entry(entry, top.depth, std::move(raw)));  // may open a listing: `top` is not used after this
        }
        return ok();
    }

private:
    Status failed(WalkFailure::Step step, const fs::path& path, std::error_code ec) const {
        if (!options_.on_failure) return ok();
        return options_.on_failure(WalkFailure{step, path, ec});
    }

    Status open(const fs::path& folder, int depth, std::string rel) {
        // A folder met again is passed over without a failure, though the visitor has already been
        // given its entry.
        if (!seen_.enter(folder)) return ok();
        std::error_code ec;
        fs::directory_iterator listing = calls_.list_path(folder, ec);
        if (ec) return failed(WalkFailure::Step::ListFolder, folder, ec);
        open_.push_back(Listing{std::move(listing), folder, depth, std::move(rel)});
        return ok();
    }

    Status visit_entry(const fs::directory_entry& entry, int depth, std::string raw) {
        std::string rel = text::lossy_utf8(raw);
        // Tested before the type is read, so an ignored entry cannot raise a ReadType failure.
        if (!ignore_.empty() && should_ignore(rel, ignore_)) return ok();
        std::error_code ec;
        const fs::file_status status = options_.follow_links ? entry.status(ec) : entry.symlink_status(ec);
        if (ec) return failed(WalkFailure::Step::ReadType, entry.path(), ec);
        const WalkEntry visited{entry.path(), std::move(rel), status.type(), depth};
        const Visit answer = KTRY(visit_(visited));
        // Without follow_links a link to a folder has type symlink and is not entered.
        if (answer == Visit::Continue && visited.type == fs::file_type::directory)
            KTRY(open(visited.path, depth + 1, std::move(raw)));
        return ok();
    }

    const fs::path& root_;
    const std::span<const std::string_view> ignore_;
    const WalkVisitor& visit_;
    const WalkOptions& options_;
    const FileCalls& calls_;
    // Must stay declared after calls_, from which it is built: members are initialised in
    // declaration order.
    SeenFolders seen_;
    std::vector<Listing> open_;
};

}  // namespace

Status walk(const fs::path& root, std::span<const std::string_view> ignore, const WalkVisitor& visit,
            const WalkOptions& options) {
    return Walk(root, ignore, visit, options).run();
}

}  // namespace korvel::files
