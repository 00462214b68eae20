// The destinations of one run, each held as the drive it lies on.
//
// When a run starts (fresh, resumed or re-run) every destination folder is
// opened once, made first through its parent's descriptor when it does not
// exist, and held open until the run ends. Every write, read-back and seal
// below a destination goes through that descriptor (`file`, `folder`),
// never through the destination's path again: a drive that is unmounted
// under the run cannot make anything land in the mount folder it leaves
// behind, whatever the timing. The run asks `check` (or `lost`) to notice
// that a drive left, and finishes that destination alone.
//
// Invariants:
// - one Destination per configured folder, in configuration order, and no
//   two of them the same folder or one inside another (compared by device
//   and inode, after opening: a bind mount, a link or another spelling of a
//   folder is that folder);
// - a destination is usable (its folder is held open, with its drive's
//   identity) or unusable (it could not be opened; `check` answers why, and
//   nothing is ever written there);
// - a usable destination whose drive left is lost from then on, and is
//   never written again;
// - a lost destination is settled once (`settle`): its tasks are failed and
//   its warning given by the run, once.
//
// Thread safety: `check`, `lost`, `file` and `folder` may be called from
// any thread (the copy and read-back workers); `settle` and the settled
// state belong to the run's own thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "copy_engine/atomic_writer.hpp"
#include "copy_engine/device_cache.hpp"
#include "files/folder.hpp"
#include "store/job_store.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"
#include "volume/file_system.hpp"
#include "volume/mount_guard.hpp"

namespace korvel::workflow {

class Destination {
public:
    // The folder as the configuration names it (lexically normal).
    const std::filesystem::path& root() const { return root_; }
    // Its place in the configuration, from 0.
    std::size_t index() const { return index_; }
    bool usable() const { return folder_ != nullptr; }
    // The folder held open (null when unusable).
    const std::shared_ptr<const files::Folder>& folder() const { return folder_; }
    // The drive as it was when the folder was opened (null when unusable).
    const volume::DriveIdentity* identity() const { return guard_ ? &guard_->identity() : nullptr; }
    // The identities of the folder and the folders above it (empty when
    // unusable): what "the same folder" and "inside" are judged by.
    const std::vector<files::FolderId>& lineage() const { return lineage_; }

    // Ok while the drive is there; "Drive {} is no longer mounted: {}" (the
    // drive and the folder, quoted; kind NotFound) once it left, asking
    // again; the reason it could not be opened when unusable.
    Status check() const;
    // Whether the drive left (asking again). Never true for an unusable one.
    bool lost() const;
    // "Drive {} is no longer mounted: {}".
    std::string gone_text() const;
    // The drive as messages name it (quoted): its mount point, or the folder
    // when unusable.
    std::string drive_text() const;

    // What its file system is, as the proof of a copy goes (learnt when the
    // folder was opened): how copies are made durable there, whether names
    // have rules, the device under a FUSE driver.
    const volume::FileSystemKind& file_system() const { return kind_; }
    // Whether the file system folds the case of names ("A001.MOV" and
    // "a001.mov" are one file there), as a probe below the folder found
    // when it was opened.
    bool folds_names() const { return folds_names_; }
    // Before a file Korvel wrote and synchronised on this drive (beside the
    // copies: a proxy), open as `fd`, is read back to prove it: the cached
    // pages below a FUSE file system dropped too (the device under a driver,
    // when this process may open it; the file below a pool's file), so the
    // read reaches the drive. Copies are dropped for by their own reads
    // (DestFile::device_cache, DestFile::drop_branch_pages).
    void before_read_back(int fd) const;
    // The file `dest_file` (a whole path below the folder, as task rows
    // hold it), reached through the held folder; its check is this
    // destination's, and it is synchronised with the other copies of its
    // file system. A path that does not lie below the folder fails its
    // check and is never written.
    copy_engine::DestFile file(const std::filesystem::path& dest_file) const;
    // The path of `dest_file` below the folder ("/"-separated); none when it
    // does not lie below it.
    std::optional<std::string> relative(const std::filesystem::path& dest_file) const;
    // What `dest_file` (a whole path below the folder) is, asked through the
    // held folder (links followed unless `nofollow`); none when nothing is
    // there, when it does not lie below the folder, or when the drive left
    // or the destination is unusable.
    std::optional<struct stat> stat(const std::filesystem::path& dest_file, bool nofollow = true) const;
    // Removes what a copy of `dest_file` left behind (its temporary file,
    // and with `with_copy` the file itself), through the held folder;
    // nothing when the drive left or the destination is unusable. Never
    // removes a folder or follows a link.
    void remove_leftovers(const std::filesystem::path& dest_file, bool with_copy) const;

    // Opens (and where missing and `make_missing`, makes) the folder `root`,
    // the set's `index`-th, through `calls` (null: the system's), which every
    // call below it then goes through (a test's fault among them); unusable
    // with the reason when it cannot be opened.
    static std::unique_ptr<Destination> open(std::filesystem::path root, std::size_t index, bool make_missing = true,
                                             std::shared_ptr<const files::FileCalls> calls = nullptr);
    // Unusable for the rest of the run, with `why`: nothing more is
    // written there. Only before any worker holds one of its files.
    void refuse(std::string why);

private:
    friend class DestinationSet;
    Destination(std::filesystem::path root, std::size_t index);

    std::filesystem::path root_;
    std::size_t index_ = 0;
    // Asked for every file of a run, so made once: the folder's text, and
    // its bytes and its text each with one "/" after them (the prefix of
    // its files' paths, and of task rows' destination text).
    std::string root_text_;
    std::string byte_prefix_;
    std::string text_prefix_;
    std::string gone_text_;  // with the drive it was opened on
    std::shared_ptr<const files::Folder> folder_;
    std::shared_ptr<const volume::MountGuard> guard_;
    // Its file system's copies made durable together (shared by the
    // destinations of one file system); null: each file on its own.
    std::shared_ptr<copy_engine::SyncGroup> sync_;
    volume::FileSystemKind kind_;
    bool folds_names_ = false;
    std::shared_ptr<copy_engine::DeviceCache> device_cache_;
    std::vector<files::FolderId> lineage_;
    std::optional<Error> unusable_;  // why it could not be opened
};

class DestinationSet {
public:
    // Opens (and where missing makes) every folder, in order. A folder that
    // cannot be opened makes an unusable destination with the reason
    // ("Destination {} is a link to a missing folder: {}" for a link whose
    // target is missing, else "Cannot create destination: {}: {reason}").
    // Fails (kind Refused) when two folders are one ("Destination {} is the
    // same folder as destination {}") or one lies inside the other
    // ("Destinations {} and {} are nested: one lies inside the other").
    // Without `make_missing` nothing is made: a missing folder is an
    // unusable destination (what a repair of a job's leftovers opens).
    // `calls`: the file calls every folder is opened and used through (null:
    // the system's; files/file_calls.hpp).
    static Result<std::shared_ptr<DestinationSet>> open(const std::vector<std::filesystem::path>& roots,
                                                        bool make_missing = true,
                                                        std::shared_ptr<const files::FileCalls> calls = nullptr);

    DestinationSet(const DestinationSet&) = delete;
    DestinationSet& operator=(const DestinationSet&) = delete;

    std::size_t size() const { return destinations_.size(); }
    const Destination& at(std::size_t i) const { return *destinations_.at(i); }
    // The destination of a configured folder (compared as configured);
    // null when the set has none.
    const Destination* find(const std::filesystem::path& root) const;
    // The destination that holds `dest_file` (a whole path as text): the
    // longest folder it lies below (destinations may be nested in name
    // when one was given through a link); null when none.
    const Destination* holding(std::string_view dest_file) const;
    // find(root)->file(dest_file); a root the set does not hold gives a
    // file whose check fails, never written.
    copy_engine::DestFile file(const std::filesystem::path& root, const std::filesystem::path& dest_file) const;

    // Whether `a` and `b` are one folder, or one lies inside the other, by
    // their lineages.
    static bool same_folder(const std::vector<files::FolderId>& a, const std::vector<files::FolderId>& b);
    static bool inside(const std::vector<files::FolderId>& inner, const std::vector<files::FolderId>& outer);

    // The drives as a job records them, in order (unusable ones left out).
    std::vector<job_store::JobDrive> recorded_drives() const;
    // The destinations that now lie on another file system than the one
    // `recorded` names for them (matched by folder text), in order, each
    // with "{} is not on the drive this job was written to" (the folder,
    // quoted), followed by "; that drive is now mounted at {}" (quoted) when
    // the recorded file system (its UUID) is mounted elsewhere now. Empty
    // when every destination is where the job was written (a destination
    // without a record, or unusable, is not judged here).
    struct MovedDrive {
        std::filesystem::path root;
        std::string text;
    };
    std::vector<MovedDrive> moved_drives(const std::vector<job_store::JobDrive>& recorded) const;
    // Makes the destination of `root` unusable for this run with `why`
    // (its writes then fail with that text). Only before the run's first
    // copy starts.
    void refuse(const std::filesystem::path& root, std::string why);

    // A lost destination finished by the run (its tasks failed and its
    // warning given). Once per destination.
    bool settled(const Destination& destination) const { return settled_.contains(destination.index()); }
    void settle(const Destination& destination) { settled_.insert(destination.index()); }

private:
    DestinationSet() = default;

    std::vector<std::unique_ptr<Destination>> destinations_;
    std::set<std::size_t> settled_;
};

// The drives `roots` lie on now, as a job records them (their nearest
// existing folders asked; nothing is made): for a job made without a run,
// and for the checks before a run opens its destinations. A root none of
// whose folders can be opened is left out.
std::vector<job_store::JobDrive> current_drives(const std::vector<std::filesystem::path>& roots);

// The first destination of `now` that lies on another file system than the
// one `recorded` names for it (matched by folder text), worded as
// DestinationSet::moved_drives words it; none when there is none (a folder
// without a record is not judged).
std::optional<std::string> first_moved_drive(const std::vector<job_store::JobDrive>& recorded,
                                             const std::vector<job_store::JobDrive>& now);

}  // namespace korvel::workflow
