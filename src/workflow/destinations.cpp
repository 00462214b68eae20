/*
 * Opens the destination folders of a run, keeps watch that their drives stay mounted, and hands
 * the copy engine what it needs to write a file below them. Opening a set takes the roots in
 * order, refuses folders that coincide or nest, and lets destinations on one file system share a
 * sync group. A folder that cannot be opened stays in the set with its reason, which comes out
 * when it or one of its files is checked. Later calls turn full paths into names relative to the
 * held folder. Drive identities are also written to job records and compared with them, to tell
 * whether a folder still lies on the drive the job was written to.
 */
#include "workflow/destinations.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "files/source_paths.hpp"
#include "util/text.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;

namespace {

// The reason a folder could not be opened, in the words a task shows.
Error unusable_reason(const fs::path& root, const Error& why) {
    // A refusal already carries its own wording, so it is only prefixed; other kinds of error get
    // the quoted folder put in front, as their message may not name it.
    if (why.is(ErrorKind::Refused)) return Error(ErrorKind::Refused, fmt::format("Destination {}", why.top_message()));
    return Error(why.kind(), fmt::format("Cannot create destination: {}: {}", text::quoted(root), why.top_message()));
}

// The name with the case of its ASCII letters swapped.
std::string other_case(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        // The cast matters: toupper and tolower are undefined for a negative char, which bytes of
        // a UTF-8 name can be. Digits and punctuation come back unchanged.
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return out;
}

// Whether the file system of `folder` folds the case of names: a probe file
// of mixed case is made, its other case looked up, and the probe removed. A
// folder where nothing can be made (a read-only drive) does not tell: no.
bool probe_folds_names(const files::Folder& folder) {
    // Process id and counter together keep probes of several threads or processes apart. Should
    // the name exist all the same, O_EXCL makes the creation fail and the answer is no.
    static std::atomic<unsigned> counter{0};
    const std::string name = fmt::format(".Korvel-Case-Probe-{}-{}", ::getpid(), counter.fetch_add(1));
    auto made = folder.create_file(name, O_WRONLY | O_EXCL);
    if (!made) return false;
    made->reset();
    // With pid 12 and counter 0 the lookup is for `.kORVEL-cASE-pROBE-12-0`, which is found only
    // where case is folded.
    const bool folds = folder.stat(other_case(name), true).has_value();
    (void)folder.remove_file(name);  // a probe left behind is a small hidden file
    return folds;
}

}  // namespace

// Members are initialised in the order they are declared, so root_ must stay declared before those
// built from it; the parameter has been moved from by then. The closing slash of the prefix keeps
// `/mnt/ab/x` from counting as below `/mnt/a`, and the root `/` does not get a second one.
Destination::Destination(fs::path root, std::size_t index)
    : root_(std::move(root)),
      index_(index),
      root_text_(text::path_text(root_)),
      byte_prefix_(root_.native().ends_with('/') ? root_.native() : root_.native() + "/"),
      text_prefix_(source_paths::dest_prefix(root_)) {}

// Never returns null. On failure unusable_ holds the reason while folder_ and guard_ stay empty,
// and an empty guard_ is how the other methods recognise such a destination.
std::unique_ptr<Destination> Destination::open(fs::path root, std::size_t index, bool make_missing,
                                               std::shared_ptr<const files::FileCalls> calls) {
    std::unique_ptr<Destination> d(new Destination(source_paths::normalize_root(root), index));
    auto folder = make_missing ? files::Folder::open_or_create(d->root_, std::move(calls))
                               : files::Folder::open(d->root_, std::move(calls));
    if (!folder) {
        d->unusable_ = unusable_reason(d->root_, folder.error());
        return d;
    }
    // Taken from the descriptor just opened, so the guard describes the folder that will be
    // written to.
    auto guard = volume::MountGuard::of(folder->fd(), d->root_);
    if (!guard) {
        d->unusable_ = unusable_reason(d->root_, guard.error());
        return d;
    }
    // Must be read before the next line moves the folder away.
    d->lineage_ = folder->lineage();
    d->folder_ = std::make_shared<const files::Folder>(std::move(*folder));
    d->guard_ = std::make_shared<const volume::MountGuard>(std::move(*guard));
    const volume::DriveIdentity& id = d->guard_->identity();
    d->kind_ = volume::classify_file_system(volume::statfs_type_of(d->folder_->fd()), id.fs_type, id.mount_source);
    // Rounds of one syncfs only where a syncfs reaches the device.
    if (d->kind_.durability == volume::Durability::FileSystemSync) d->sync_ = copy_engine::SyncGroup::of(*d->folder_);
    if (d->kind_.device) d->device_cache_ = copy_engine::DeviceCache::of(*d->kind_.device, makedev(id.major, id.minor));
    // This makes and removes a file in the destination, even when make_missing is false. It is
    // done once and the answer kept for remove_leftovers.
    d->folds_names_ = probe_folds_names(*d->folder_);
    d->gone_text_ =
        fmt::format("Drive {} is no longer mounted: {}", text::quoted(d->guard_->drive()), text::quoted(d->root_));
    return d;
}

// Dropping the guard makes check() answer with `why` from now on. The check of a DestFile handed
// out earlier holds its own share of the guard and is not affected.
void Destination::refuse(std::string why) {
    unusable_ = Error(ErrorKind::Refused, std::move(why));
    folder_.reset();
    guard_.reset();
}

std::string Destination::gone_text() const {
    if (guard_) return gone_text_;
    return fmt::format("Drive {} is no longer mounted: {}", text::quoted(root_), text::quoted(root_));
}

std::string Destination::drive_text() const { return text::quoted(guard_ ? guard_->drive() : root_); }

// Call it only after the data of the file has been synchronised: the device cache is told that the
// copy is durable before it is asked to prepare the read-back.
void Destination::before_read_back(int fd) const {
    if (kind_.names_branch_files) copy_engine::drop_branch_pages(fd);
    if (!device_cache_) return;
    // What is read back here was written and synchronised just before.
    device_cache_->copy_made_durable();
    device_cache_->before_read_back();
}

Status Destination::check() const {
    if (!guard_) return fail(unusable_ ? *unusable_ : Error(ErrorKind::Refused, "No destination"));
    if (guard_->still_there()) return ok();
    return fail(ErrorKind::NotFound, gone_text());
}

// False for a destination that never opened or was refused: it has no drive to lose, and check()
// gives its reason instead.
bool Destination::lost() const { return guard_ && !guard_->still_there(); }

std::optional<std::string> Destination::relative(const fs::path& dest_file) const {
    // By its bytes, else by its text (a path rebuilt from a task row's text,
    // where bytes that were not UTF-8 read as U+FFFD).
    const auto below = [](std::string_view prefix, std::string_view file) -> std::optional<std::string> {
        // A path equal to the prefix names the root itself, not a file below it, and gives
        // nothing.
        if (file.size() <= prefix.size() || !file.starts_with(prefix)) return std::nullopt;
        std::string_view rel = file.substr(prefix.size());
        while (rel.starts_with('/')) rel.remove_prefix(1);
        // With the root `/mnt/a`, `/mnt/a//clip/1.mov` gives `clip/1.mov`, while `/mnt/a//` leaves
        // nothing once its slashes are gone.
        if (rel.empty()) return std::nullopt;
        return std::string(rel);
    };
    if (auto rel = below(byte_prefix_, dest_file.native())) return rel;
    const std::string root_prefix = root_text_.ends_with('/') ? root_text_ : root_text_ + "/";
    return below(root_prefix, text::path_text(dest_file));
}

// An empty result may mean a missing file, a path outside the root, a lost drive or a destination
// that never opened; check() tells the drive's state apart.
std::optional<struct stat> Destination::stat(const fs::path& dest_file, bool nofollow) const {
    if (!guard_ || lost()) return std::nullopt;
    const auto rel = relative(dest_file);
    if (!rel) return std::nullopt;
    return folder_->stat(*rel, nofollow);
}

// Removes the temporary file of a copy and, when with_copy is set, the copy itself. Failures are
// ignored, and nothing is touched once the drive is gone, as the path may then lead to another
// file system.
void Destination::remove_leftovers(const fs::path& dest_file, bool with_copy) const {
    if (!guard_ || lost()) return;
    const auto rel = relative(dest_file);
    if (!rel) return;
    const auto [parent, name] = files::split_last(*rel);
    auto folder = folder_->open_folder(parent, false);
    if (!folder) return;  // nothing there to remove
    const std::string temp = copy_engine::AtomicWriter::temp_name_for(name);
    // On a drive that folds names, a name may answer for another copy of
    // the job: only a name the folder lists as it is goes.
    std::optional<std::vector<std::string>> listed;
    if (folds_names_)
        if (auto names = folder->list()) listed = std::move(*names);
    const auto held = [&](std::string_view n) {
        // If the folder cannot be listed on a folding drive, nothing is removed. If it lists
        // `A.mov` and `a.mov` is asked for, `A.mov` stays.
        return !folds_names_ || (listed && std::find(listed->begin(), listed->end(), n) != listed->end());
    };
    if (with_copy && held(name)) (void)folder->remove_file(name);
    if (held(temp)) (void)folder->remove_file(temp);
}

copy_engine::DestFile Destination::file(const fs::path& dest_file) const {
    copy_engine::DestFile out;
    out.path = dest_file;
    const std::optional<std::string> rel = relative(dest_file);
    // A missing guard is considered first, so a destination that never opened reports its own
    // reason rather than a misplaced path.
    if (!guard_ || !rel) {
        // Never written: its check answers why.
        Error why = !guard_ ? (unusable_ ? *unusable_ : Error(ErrorKind::Refused, "No destination"))
                            : Error(ErrorKind::Refused, fmt::format("{} does not lie below {}", text::quoted(dest_file),
                                                                    text::quoted(root_)));
        out.check = [why = std::move(why)]() -> Status { return fail(why); };
        return out;
    }
    out.root = folder_;
    out.rel = *rel;
    out.sync_group = sync_;
    out.each_file = kind_.durability == volume::Durability::EachFile;
    if (kind_.name_rules) out.name_rules_drive = drive_text();
    out.device_cache = device_cache_;
    out.drop_branch_pages = kind_.names_branch_files;
    // The check captures the guard and the text by value, so it stays valid even if this
    // destination is refused or destroyed before the copy ends.
    out.check = [guard = guard_, gone = gone_text_]() -> Status {
        if (!guard->still_there()) return fail(ErrorKind::NotFound, gone);
        return ok();
    };
    return out;
}

// The first id of a lineage stands for the folder itself. An empty lineage matches nothing, so two
// unknown folders are not taken for the same.
bool DestinationSet::same_folder(const std::vector<files::FolderId>& a, const std::vector<files::FolderId>& b) {
    return !a.empty() && !b.empty() && a.front() == b.front();
}

// With inner [c, b, a] and outer [b, a], b is found and inner lies inside; the other way round c
// is not found. A folder also counts as inside itself, which is why open() asks same_folder first.
bool DestinationSet::inside(const std::vector<files::FolderId>& inner, const std::vector<files::FolderId>& outer) {
    return !outer.empty() && std::find(inner.begin(), inner.end(), outer.front()) != inner.end();
}

Result<std::shared_ptr<DestinationSet>> DestinationSet::open(const std::vector<fs::path>& roots, bool make_missing,
                                                             std::shared_ptr<const files::FileCalls> calls) {
    std::shared_ptr<DestinationSet> set(new DestinationSet());
    for (const fs::path& root : roots) {
        // The index is the size of the set so far, which equals the position in `roots` because
        // unusable destinations are added too.
        std::unique_ptr<Destination> d = Destination::open(root, set->destinations_.size(), make_missing, calls);
        for (const auto& earlier : set->destinations_) {
            if (!d->usable() || !earlier->usable()) continue;
            // Folders are compared by id, not by path, so one folder reached by two paths is
            // caught. Both directions of nesting are tried, as either may come first in `roots`.
            if (same_folder(d->lineage(), earlier->lineage()))
                return fail(ErrorKind::Refused, "Destination {} is the same folder as destination {}",
                            text::quoted(root), text::quoted(earlier->root()));
            if (inside(d->lineage(), earlier->lineage()) || inside(earlier->lineage(), d->lineage()))
                return fail(ErrorKind::Refused, "Destinations {} and {} are nested: one lies inside the other",
                            text::quoted(earlier->root()), text::quoted(root));
        }
        // Destinations on one file system share its syncs.
        for (const auto& earlier : set->destinations_)
            if (d->usable() && earlier->usable() && earlier->sync_ &&
                earlier->identity()->device == d->identity()->device)
                d->sync_ = earlier->sync_;
        set->destinations_.push_back(std::move(d));
    }
    return set;
}

const Destination* DestinationSet::find(const fs::path& root) const {
    // The same bytes are the same path, without taking it apart.
    for (const auto& d : destinations_)
        if (d->root().native() == root.native()) return d.get();
    // Path equality goes component by component, so `/mnt//a` matches `/mnt/a` here although the
    // bytes differ.
    for (const auto& d : destinations_)
        if (d->root() == root) return d.get();
    // Stored roots were normalised when opened, so the last attempt normalises the given one in
    // the same way.
    const fs::path normal = source_paths::normalize_root(root);
    for (const auto& d : destinations_)
        if (d->root() == normal) return d.get();
    return nullptr;
}

// An unknown root yields a DestFile whose check fails, so callers meet it the same way as an
// unusable destination.
copy_engine::DestFile DestinationSet::file(const fs::path& root, const fs::path& dest_file) const {
    if (const Destination* d = find(root)) return d->file(dest_file);
    copy_engine::DestFile none;
    none.path = dest_file;
    none.check = [root]() -> Status {
        return fail(ErrorKind::Refused, "{} is not a destination of this run", text::quoted(root));
    };
    return none;
}

const Destination* DestinationSet::holding(std::string_view dest_file) const {
    const Destination* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : destinations_) {
        // Task rows hold paths as text, as the prefix is made.
        const std::string& prefix = d->text_prefix_;
        // The longest prefix wins: for `/mnt/a/b/c`, `/mnt/a/b/` beats `/mnt/a/`. Unusable
        // destinations take part too, and those may be nested, since open() compares only usable
        // ones.
        if (dest_file.size() > prefix.size() && dest_file.starts_with(prefix) && (!best || prefix.size() > best_len)) {
            best = d.get();
            best_len = prefix.size();
        }
    }
    return best;
}

namespace {

// dest_path is stored as text, not raw bytes, so later lookups must compare it with path_text of a
// root.
job_store::JobDrive record_of(std::size_t position, const fs::path& root, const volume::DriveIdentity& id) {
    job_store::JobDrive r;
    r.position = static_cast<std::int64_t>(position);
    r.dest_path = text::path_text(root);
    r.fs_uuid = id.fs_uuid;
    r.fs_type = id.fs_type;
    r.mount_source = id.mount_source;
    r.mount_point = text::path_text(id.mount_point);
    r.device = static_cast<std::int64_t>(id.device);
    r.inode = static_cast<std::int64_t>(id.inode);
    r.mount_id = static_cast<std::int64_t>(id.mount_id);
    return r;
}

}  // namespace

std::vector<job_store::JobDrive> DestinationSet::recorded_drives() const {
    std::vector<job_store::JobDrive> out;
    // Destinations without an identity are skipped but positions come from index(), so the records
    // may run 0, 2 with a gap.
    for (const auto& d : destinations_)
        if (const volume::DriveIdentity* id = d->identity()) out.push_back(record_of(d->index(), d->root(), *id));
    return out;
}

std::vector<job_store::JobDrive> current_drives(const std::vector<fs::path>& roots) {
    std::vector<job_store::JobDrive> out;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const fs::path root = source_paths::normalize_root(roots[i]);
        // Climbs to the nearest folder that opens, without creating one. If `/mnt/a/new` does not
        // exist but `/mnt/a` does, the drive of `/mnt/a` is recorded under the full destination
        // path.
        for (fs::path p = root;; p = p.parent_path()) {
            if (auto folder = files::Folder::open(p)) {
                if (auto id = volume::identify_drive(folder->fd())) out.push_back(record_of(i, root, *id));
                // Stops at the first folder that opens even if its drive cannot be identified;
                // that root then has no record.
                break;
            }
            // The parent of `/` is `/` itself, and a relative path ends up empty; without this
            // test the climb would not end.
            if (p.parent_path() == p || p.empty()) break;
        }
    }
    return out;
}

namespace {

// Device, inode and mount id are not carried over, so comparisons made with the result rest on the
// UUID, type and mount source alone.
volume::DriveIdentity identity_of(const job_store::JobDrive& r) {
    volume::DriveIdentity id;
    id.fs_uuid = r.fs_uuid;
    id.fs_type = r.fs_type;
    id.mount_source = r.mount_source;
    return id;
}

// The record of the folder `root` in `recorded`; null when it has none.
const job_store::JobDrive* record_of_folder(const std::vector<job_store::JobDrive>& recorded, const std::string& root) {
    const auto it = std::find_if(recorded.begin(), recorded.end(),
                                 [&](const job_store::JobDrive& r) { return r.dest_path == root; });
    // The pointer leads into `recorded` and is valid only as long as that vector is unchanged.
    return it == recorded.end() ? nullptr : &*it;
}

// Whether `now` (of the folder `root`) lies where `recorded` says the job
// was written; true when the folder has no record.
bool where_recorded(const std::vector<job_store::JobDrive>& recorded, const std::string& root,
                    const volume::DriveIdentity& now) {
    const job_store::JobDrive* r = record_of_folder(recorded, root);
    return !r || volume::DriveIdentity::same_file_system(identity_of(*r), now);
}

// "{} is not on the drive this job was written to" (the folder, quoted),
// and where that drive is when its file system is mounted elsewhere now.
std::string moved_text(const fs::path& root, const std::vector<job_store::JobDrive>& recorded) {
    std::string text = fmt::format("{} is not on the drive this job was written to", text::quoted(root));
    if (const job_store::JobDrive* r = record_of_folder(recorded, text::path_text(root)))
        if (const auto mounted = volume::mount_point_of(identity_of(*r)))
            text += fmt::format("; that drive is now mounted at {}", text::quoted(*mounted));
    return text;
}

}  // namespace

// Destinations without an identity are passed over, and so are folders the job has no record of;
// neither counts as moved.
std::vector<DestinationSet::MovedDrive> DestinationSet::moved_drives(
    const std::vector<job_store::JobDrive>& recorded) const {
    std::vector<MovedDrive> out;
    for (const auto& d : destinations_)
        if (const volume::DriveIdentity* now = d->identity())
            if (!where_recorded(recorded, text::path_text(d->root()), *now))
                out.push_back({d->root(), moved_text(d->root(), recorded)});
    return out;
}

// Does the same comparison from records alone, such as those of current_drives, so no set has to
// be opened. It stops at the first mismatch.
std::optional<std::string> first_moved_drive(const std::vector<job_store::JobDrive>& recorded,
                                             const std::vector<job_store::JobDrive>& now) {
    for (const job_store::JobDrive& d : now)
        if (!where_recorded(recorded, d.dest_path, identity_of(d))) return moved_text(fs::path(d.dest_path), recorded);
    return std::nullopt;
}

void DestinationSet::refuse(const fs::path& root, std::string why) {
    const fs::path normal = source_paths::normalize_root(root);
    // The loop does not stop at a match, because the same unusable root can be in the set twice;
    // `why` is therefore copied, not moved. An unknown root changes nothing.
    for (auto& d : destinations_)
        if (d->root() == normal) d->refuse(why);
}

}  // namespace korvel::workflow
