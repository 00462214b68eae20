/*
 * Copies one source file to one or several destinations in a single read that also computes the
 * hashes asked for. The source's size is taken first, and the skip test, the space check and the
 * final byte count are all measured against it. For several destinations, skips_of picks those to
 * leave alone, open_sinks makes a DestinationSink for each that can be written, read_pass feeds
 * them, and result_of turns their outcomes into results in list order. There a destination's
 * failure is told in its own result, while copy_file_single returns it as the call's error. The
 * hash, space and page cache helpers at the end also serve callers directly.
 */
#include "copy_engine/copy_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "hash/input_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::copy_engine {

namespace {

using hash_engine::InputFile;
using hash_engine::io_error;

constexpr const char* kLogTarget = "korvel::copy_engine";

// The size by path, following links, so a link counts with the size of the file it leads to.
Result<std::uint64_t> source_size(const std::filesystem::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        // Kept before the message is formatted, since formatting allocates and may overwrite
        // errno.
        const int err = errno;
        return fail(Error(fmt::format("Cannot read source file: {}", text::quoted(source)), io_error(err)));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// One destination of a copy: writes the chunks on its own thread, and at the
// end either moves the file into place or discards it.
class DestinationSink final : public hash_engine::PassSink {
public:
    // A sink starts as Writing and leaves that state once, through settle(), for one of the four
    // others.
    enum class Outcome {
        Writing,
        DroppedOut,  // a write failed while the source was read
        Copied,
        SizeMismatch,    // the bytes read differ from the source's size
        FinalizeFailed,  // synchronising or moving into place failed
    };

    // `expected` is the source's size in bytes; the file is moved into place only if exactly that
    // many were written.
    DestinationSink(AtomicWriter writer, std::uint64_t expected) : writer_(std::move(writer)), expected_(expected) {}

    // Another destination writing the very same temporary file (the list
    // named one place twice) finishes first, as it would in list order.
    void finish_after(const DestinationSink* earlier) { earlier_ = earlier; }

    // The failure is both kept for the result and returned to the pass. Afterwards `writer_` is
    // empty, so the pass must call neither consume() nor finish() on this sink again: both use the
    // writer without looking.
    Status consume(std::span<const std::byte> chunk) override {
        Status st = writer_->write(chunk);
        if (!st) {
            // Remove the temporary file at once; this destination is out.
            std::move(*writer_).abort();
            // The writer goes before settle() wakes a sink that waits for this one on the same
            // temporary file.
            writer_.reset();
            error_ = st.error();
            settle(Outcome::DroppedOut);
        }
        return st;
    }

    // Hands the file to its destination's sync group when it can be moved
    // into place (its size is right, no other destination writes it).
    bool start_finish() override {
        // Both cases are left to finish(): it waits for the earlier sink first, and it discards a
        // file of the wrong size. False therefore means "not handed over", not "failed".
        if (earlier_ || writer_->bytes_written() != expected_) return false;
        started_ = writer_->start_finalize();
        return started_;
    }

    // Ends the file whether or not start_finish() handed it over. It blocks until the earlier sink
    // of the same file has settled, so the two must be able to run on different threads, or be
    // finished in list order.
    void finish() override {
        if (earlier_) earlier_->wait_settled();
        written_ = writer_->bytes_written();
        Outcome outcome = Outcome::Copied;
        // A file handed over has passed the size test in start_finish(), and its group may already
        // be working on it, so it goes straight to finalize(). Example: 900 bytes written of 1000
        // expected leaves `started_` false, and the temporary file is removed.
        if (!started_ && written_ != expected_) {
            std::move(*writer_).abort();
            outcome = Outcome::SizeMismatch;
        } else if (Status st = std::move(*writer_).finalize(); !st) {
            error_ = st.error();
            outcome = Outcome::FinalizeFailed;
        }
        // Destroyed before the outcome is published, so that a waiting sink begins once this one
        // has nothing more to do with the shared file.
        writer_.reset();
        settle(outcome);
    }

    // The temporary file's identity while it is open.
    std::optional<std::pair<dev_t, ino_t>> file_identity() const {
        // Device and inode together name a file whatever path led to it, so two spellings of one
        // place are recognised as the same. No identity is given when the file cannot be examined,
        // and such a sink is not chained.
        struct stat st {};
        if (!writer_ || ::fstat(writer_->fd(), &st) != 0) return std::nullopt;
        return std::pair{st.st_dev, st.st_ino};
    }

    // A plain read that does not wait for settle(); call it once the pass has returned.
    Outcome outcome() const { return outcome_; }
    // Filled in by finish(), so it stays 0 for a sink that dropped out.
    std::uint64_t written() const { return written_; }
    // The failure of DroppedOut and FinalizeFailed.
    const Error& error() const { return *error_; }

private:
    // The outcome is stored before the flag, and the release order pairs with the acquire in
    // wait_settled(): a thread that sees the flag also sees everything this sink did before. Each
    // way out of Writing must come through here, or a sink chained behind this one waits forever.
    void settle(Outcome outcome) {
        outcome_ = outcome;
        settled_.store(true, std::memory_order_release);
        settled_.notify_all();
    }
    void wait_settled() const { settled_.wait(false, std::memory_order_acquire); }

    // Empty once the sink has settled. It must not move between start_finalize() and finalize(),
    // which holds because the sink itself can be neither copied nor moved.
    std::optional<AtomicWriter> writer_;
    const std::uint64_t expected_;
    const DestinationSink* earlier_ = nullptr;
    bool started_ = false;  // handed to its sync group
    std::atomic<bool> settled_{false};
    Outcome outcome_ = Outcome::Writing;
    std::uint64_t written_ = 0;
    // Set for DroppedOut and FinalizeFailed alone; error() must not be called for another outcome.
    std::optional<Error> error_;
};

// Orders the finishing of destinations that write the same file.
void chain_same_files(std::span<const std::unique_ptr<DestinationSink>> sinks) {
    // Must run after the temporary files are opened and before the pass starts, since the links
    // are read on the sinks' threads without a lock.
    std::vector<std::optional<std::pair<dev_t, ino_t>>> ids(sinks.size());
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (!sinks[i] || !(ids[i] = sinks[i]->file_identity())) continue;
        // Searches backwards for the nearest sink with the same file, which makes a chain: if
        // slots 0, 2 and 3 share one file, 2 waits for 0 and 3 waits for 2. Links point to lower
        // slots only, so no circle of waits can form.
        for (std::size_t j = i; j-- > 0;) {
            if (ids[j] == ids[i]) {
                sinks[i]->finish_after(sinks[j].get());
                break;
            }
        }
    }
}

// A destination's failure as its result tells it: the writer's text and,
// after ": ", the reason beneath (the drive is full, an I/O error), which is
// what the user acts on.
std::string failure_text(const Error& error) {
    // A name the drive refuses is told in its own words alone.
    if (error.is(ErrorKind::BadName)) return error.top_message();
    if (!error.cause() || error.cause()->top_message().empty()) return error.top_message();
    // Only the first cause is added; anything deeper is left out. A failed write thus reads
    // "Failed to write to temp file: ...", then ": " and the system's reason.
    return error.top_message() + ": " + error.cause()->top_message();
}

// A skip counts as a success, so a caller that must know whether bytes were written has to look at
// `skipped` as well. No hashes are filled in.
CopyFileResult skipped_result(const std::filesystem::path& source, const std::filesystem::path& dest) {
    CopyFileResult r;
    r.source = source;
    r.dest = dest;
    r.success = true;
    r.skipped = true;
    return r;
}

CopyFileResult dropped_result(const std::filesystem::path& source, const std::filesystem::path& dest, std::string error,
                              bool name_refused = false) {
    CopyFileResult r;
    r.source = source;
    r.dest = dest;
    r.error = std::move(error);
    r.name_refused = name_refused;
    return r;
}

// Takes exactly 32 lowercase hex digits, 4 bits each, which fill the 128 bits with no overflow.
// Capital letters are refused.
Result<Hash128> parse_hash128(std::string_view hex) {
    if (hex.size() != 32) return fail(ErrorKind::Refused, "Malformed XXH128 digest");
    Hash128 v = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return fail(ErrorKind::Refused, "Malformed XXH128 digest");
        // The first digit ends up highest. Example: with v = 1 and the next character 'f' (d =
        // 15), v becomes 1 * 16 + 15 = 31.
        v = (v << 4) | static_cast<Hash128>(d);
    }
    return v;
}

}  // namespace

Result<std::vector<CopyFileResult>> copy_file_multi(const std::filesystem::path& source,
                                                    std::span<const std::filesystem::path> destinations,
                                                    const CopyConfig& config, const TransferControl& control) {
    // An empty list is refused, so it cannot pass for a copy in which everything succeeded.
    if (destinations.empty()) return fail(ErrorKind::Refused, "No destinations specified");
    std::vector<DestFile> held;
    // One entry per destination, in the same order, whether or not it could be opened: the results
    // are matched to the destinations by index.
    held.reserve(destinations.size());
    for (const std::filesystem::path& dest : destinations) {
        auto file = DestFile::at(dest);
        if (file) {
            held.push_back(std::move(*file));
            continue;
        }
        // Unreachable: it drops out with the reason, as a failed writer does.
        DestFile unreachable;
        unreachable.path = dest;
        // With no root, the skip test and the space check pass this entry by. open_sinks asks
        // `check` before it does anything else with a destination, so the reason kept here becomes
        // the entry's error and no writer is attempted.
        unreachable.check = [why = std::move(file).error()]() -> Status { return fail(why); };
        held.push_back(std::move(unreachable));
    }
    return copy_file_multi(source, std::span<const DestFile>(held), config, control);
}

namespace {

// A destination file opened through its folder, for reading.
Result<InputFile> open_dest(const DestFile& file) {
    if (!file.root) return fail(ErrorKind::NotFound, "No folder");
    // O_NONBLOCK keeps the open from hanging when the name turns out to be a FIFO with no writer;
    // reads of a regular file are not affected.
    auto fd = file.root->open_file(file.rel, O_NONBLOCK);
    if (!fd) return fail(std::move(fd).error());
    // release() gives up the descriptor, so that the InputFile alone closes it.
    return InputFile::adopt(fd->release());
}

// The writers of one copy, one slot per destination: a sink, or the text
// of why that destination dropped out before the read (empty for one left
// alone).
struct Sinks {
    // Held by pointer because a sink cannot be moved (it has an atomic member), and so that the
    // addresses given to the pass and to chained sinks stay valid.
    std::vector<std::unique_ptr<DestinationSink>> sinks;
    // Set exactly where a destination was not skipped and has no sink; result_of reads it there
    // without testing.
    std::vector<std::optional<std::string>> early_errors;
    std::vector<bool> early_name_refused;  // the early error is a name the drive refuses
};

// Prepares the destinations one by one; a failure fills that slot's early error and the loop goes
// on, so one bad drive does not stop the others. All three vectors keep the length and order of
// `destinations`.
Sinks open_sinks(std::span<const DestFile> destinations, const std::vector<bool>& skip, std::uint64_t expected) {
    const std::size_t n = destinations.size();
    Sinks out{std::vector<std::unique_ptr<DestinationSink>>(n), std::vector<std::optional<std::string>>(n),
              std::vector<bool>(n, false)};
    for (std::size_t i = 0; i < n; ++i) {
        if (skip[i]) continue;
        // Asked before the space is measured, so that a changed drive is reported as such and not
        // as a full one.
        if (destinations[i].check)
            if (Status there = destinations[i].check(); !there) {
                out.early_errors[i] = there.error().top_message();
                continue;
            }
        // Tested before the writer is created, so a destination without room gets neither new
        // folders nor a temporary file.
        if (Status space = check_available_space(destinations[i], expected); !space) {
            out.early_errors[i] = space.error().top_message();
            continue;
        }
        // The writer receives its own copy of the DestFile and with it a share in the open root
        // folder, which stays open as long as the writer needs it.
        auto writer = AtomicWriter::create(destinations[i]);
        if (!writer) {
            out.early_errors[i] = failure_text(writer.error());
            out.early_name_refused[i] = writer.error().is(ErrorKind::BadName);
            continue;
        }
        out.sinks[i] = std::make_unique<DestinationSink>(std::move(*writer), expected);
    }
    return out;
}

// `pass` may be null only if no slot has a sink: the first two returns then cover every slot and
// it is never read.
CopyFileResult result_of(const std::filesystem::path& source, const DestFile& dest, bool skipped, const Sinks& sinks,
                         std::size_t i, const hash_engine::PassResult* pass, std::uint64_t expected) {
    if (skipped) return skipped_result(source, dest.path);
    if (!sinks.sinks[i]) return dropped_result(source, dest.path, *sinks.early_errors[i], sinks.early_name_refused[i]);
    const DestinationSink& s = *sinks.sinks[i];
    using Outcome = DestinationSink::Outcome;
    // A destination that dropped out did not receive the whole source, so its result carries no
    // hashes and no byte count.
    if (s.outcome() == Outcome::DroppedOut) return dropped_result(source, dest.path, failure_text(s.error()));
    CopyFileResult r;
    r.source = source;
    r.dest = dest.path;
    // The hashes are those of the source as it was read, and they are set even if the size or the
    // move into place then failed; `success` tells whether the file is there.
    r.hashes = pass->hashes;
    r.bytes = s.written();
    if (s.outcome() == Outcome::Copied) {
        r.success = true;
    } else if (s.outcome() == Outcome::SizeMismatch) {
        r.error = fmt::format("Size mismatch: expected {} got {}", expected, s.written());
    } else {
        r.error = failure_text(s.error());
        r.name_refused = s.error().is(ErrorKind::BadName);
    }
    return r;
}

// The copy of one open source to every destination not to be skipped.
Result<std::vector<CopyFileResult>> copy_from(const std::filesystem::path& source, const InputFile& file,
                                              std::uint64_t expected, const std::vector<bool>& skip,
                                              std::span<const DestFile> destinations, const CopyConfig& config,
                                              const TransferControl& control) {
    // `skip` must have one flag per destination.
    const std::size_t buffer_size = hash_engine::effective_buffer_size(config.buffer_size);
    const std::size_t n = destinations.size();
    Sinks sinks = open_sinks(destinations, skip, expected);
    std::vector<hash_engine::PassSink*> live;
    for (const auto& s : sinks.sinks)
        if (s) live.push_back(s.get());
    std::vector<CopyFileResult> out;
    out.reserve(n);
    // With nobody left to write to, the source is not read at all, and each result tells of a skip
    // or an early error.
    if (live.empty()) {
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(result_of(source, destinations[i], skip[i], sinks, i, nullptr, expected));
        return out;
    }
    chain_same_files(sinks.sinks);

    // A failure here (cancellation, a read error) destroys the sinks, and
    // with them every unfinished temporary file.
    hash_engine::PassResult pass =
        KTRY(hash_engine::read_pass(file, expected, hash_engine::HashConfig{config.hash_algorithms, buffer_size},
                                    control, live, hash_engine::SinkFailure::DropsOut));
    // By now the sinks have settled, so their outcomes can be read without waiting.
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(result_of(source, destinations[i], skip[i], sinks, i, &pass, expected));
    return out;
}

// The skip test of each destination in turn, the source's hash computed at
// most once (by `source_hash`).
std::vector<bool> skips_of(const std::filesystem::path& source, std::span<const DestFile> destinations,
                           std::uint64_t expected, std::uint64_t buffer_size, ConflictCheck check,
                           const std::function<std::optional<Hash128>()>& source_hash) {
    // A flag is set only when both files were hashed and the digests agree. A missing file,
    // another size or a failed hash leaves it false, and the file is copied.
    std::vector<bool> skip(destinations.size(), false);
    if (check == ConflictCheck::Overwrite) return skip;
    std::optional<Hash128> known;
    // Kept apart from `known` so that a source that could not be hashed is not read again for the
    // next destination.
    bool hashed = false;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const DestFile& dest = destinations[i];
        if (!dest.root) continue;
        const auto st = dest.root->stat(dest.rel);
        // The cheap test comes first: files of different sizes cannot be equal, and hashing reads
        // both of them in full.
        if (!st || static_cast<std::uint64_t>(st->st_size) != expected) continue;
        KLOG_INFO(kLogTarget, "SkipIfVerified: size match ({} bytes), hashing source: {}", expected,
                  text::quoted(source));
        if (!hashed) {
            known = source_hash();
            hashed = true;
        }
        if (!known) continue;
        KLOG_INFO(kLogTarget, "SkipIfVerified: hashing dest: {}", text::quoted(dest.path));
        auto dest_hash = quick_content_hash(dest, buffer_size);
        skip[i] = dest_hash && *dest_hash == *known;
        if (skip[i])
            KLOG_INFO(kLogTarget, "SkipIfVerified: identical content, skipping {}", text::quoted(source.filename()));
    }
    return skip;
}

bool all_set(const std::vector<bool>& flags) {
    return std::all_of(flags.begin(), flags.end(), [](bool s) { return s; });
}

}  // namespace

Result<std::vector<CopyFileResult>> copy_file_multi(const std::filesystem::path& source,
                                                    std::span<const DestFile> destinations, const CopyConfig& config,
                                                    const TransferControl& control) {
    if (destinations.empty()) return fail(ErrorKind::Refused, "No destinations specified");
    // Measured by path before the source is opened for the copy. If the bytes then written come to
    // another number, the destinations end as size mismatches.
    const std::uint64_t expected = KTRY(source_size(source));
    const std::size_t buffer_size = hash_engine::effective_buffer_size(config.buffer_size);
    const std::vector<bool> skip =
        skips_of(source, destinations, expected, buffer_size, config.conflict_check, [&]() -> std::optional<Hash128> {
            auto h = quick_content_hash(source, buffer_size);
            return h ? std::optional(*h) : std::nullopt;
        });
    // Nothing is left to copy, so the source is not opened again. The results carry no hashes,
    // even when the configuration asks for some.
    if (all_set(skip)) {
        std::vector<CopyFileResult> out;
        for (const auto& dest : destinations) out.push_back(skipped_result(source, dest.path));
        return out;
    }
    const InputFile file = KTRY(InputFile::open(source));
    return copy_from(source, file, expected, skip, destinations, config, control);
}

Result<std::vector<CopyFileResult>> copy_file_multi(const DestFile& source, std::span<const DestFile> destinations,
                                                    const CopyConfig& config, const TransferControl& control) {
    if (destinations.empty()) return fail(ErrorKind::Refused, "No destinations specified");
    auto opened = open_dest(source);
    if (!opened)
        return fail(
            Error(fmt::format("Cannot read source file: {}", text::quoted(source.path)), std::move(opened).error()));
    // The size comes from the open descriptor, so it belongs to the very file that is read below,
    // even if the name is given to another file meanwhile.
    struct stat st {};
    if (::fstat(opened->fd(), &st) != 0)
        return fail(Error(fmt::format("Cannot read source file: {}", text::quoted(source.path)), io_error(errno)));
    const auto expected = static_cast<std::uint64_t>(st.st_size);
    const std::size_t buffer_size = hash_engine::effective_buffer_size(config.buffer_size);
    const std::vector<bool> skip = skips_of(source.path, destinations, expected, buffer_size, config.conflict_check,
                                            [&]() -> std::optional<Hash128> {
                                                auto h = quick_content_hash(source, buffer_size);
                                                return h ? std::optional(*h) : std::nullopt;
                                            });
    if (all_set(skip)) {
        std::vector<CopyFileResult> out;
        for (const auto& dest : destinations) out.push_back(skipped_result(source.path, dest.path));
        return out;
    }
    return copy_from(source.path, *opened, expected, skip, destinations, config, control);
}

// The path form makes its tests before DestFile::at opens a folder, then hands over to the form
// below, which makes them again through that folder.
Result<CopyFileResult> copy_file_single(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        const CopyConfig& config, const TransferControl& control) {
    const std::uint64_t expected = KTRY(source_size(source));
    const std::size_t buffer_size = hash_engine::effective_buffer_size(config.buffer_size);
    if (should_skip_conflict(source, destination, expected, buffer_size, config.conflict_check, std::nullopt).skip)
        return skipped_result(source, destination);
    KTRY(check_available_space(destination, expected));
    return copy_file_single(source, KTRY(DestFile::at(destination)), config, control);
}

// With a single destination there is no list to report in, so every failure comes back as the
// call's error. A result is returned only for a finished copy or a skip.
Result<CopyFileResult> copy_file_single(const std::filesystem::path& source, const DestFile& destination,
                                        const CopyConfig& config, const TransferControl& control) {
    const std::uint64_t expected = KTRY(source_size(source));
    const std::size_t buffer_size = hash_engine::effective_buffer_size(config.buffer_size);
    if (should_skip_conflict(source, destination, expected, buffer_size, config.conflict_check, std::nullopt).skip)
        return skipped_result(source, destination.path);
    if (destination.check) KTRY(destination.check());
    KTRY(check_available_space(destination, expected));
    // Opened before the writer is created, so an unreadable source leaves no folders or temporary
    // file behind.
    auto file = InputFile::open(source);
    if (!file)
        return fail(Error(fmt::format("Cannot open source file: {}", text::quoted(source)), std::move(file).error()));
    // If the pass below fails, leaving the function destroys the sink and its writer, which
    // removes the temporary file.
    DestinationSink sink(KTRY(AtomicWriter::create(destination)), expected);

    hash_engine::PassSink* sinks[] = {&sink};
    hash_engine::PassResult pass =
        KTRY(hash_engine::read_pass(*file, expected, hash_engine::HashConfig{config.hash_algorithms, buffer_size},
                                    control, sinks, hash_engine::SinkFailure::EndsPass));

    // Handled apart because a size mismatch sets no error in the sink; the two other failures do.
    if (sink.outcome() == DestinationSink::Outcome::SizeMismatch)
        return fail("Size mismatch after copy: source={} copied={}", expected, sink.written());
    if (sink.outcome() != DestinationSink::Outcome::Copied) return fail(sink.error());
    CopyFileResult r;
    r.source = source;
    r.dest = destination.path;
    r.hashes = std::move(pass.hashes);
    r.bytes = sink.written();
    r.success = true;
    return r;
}

namespace {

// Takes the open attempt itself, so both forms of quick_content_hash report a file that cannot be
// opened in the same words.
Result<Hash128> content_hash_of(Result<InputFile> file, const std::filesystem::path& path, std::uint64_t buffer_size) {
    if (!file)
        return fail(Error(fmt::format("Cannot open file for hash verification: {}", text::quoted(path)),
                          std::move(file).error()));
    const hash_engine::HashConfig config{{HashAlgorithm::XXH128}, buffer_size};
    hash_engine::PassResult pass = KTRY(hash_engine::read_pass(*file, 0, config, TransferControl{}));
    // The configuration names one algorithm, so its digest is the first entry.
    return parse_hash128(pass.hashes.at(0).hex_digest);
}

}  // namespace

Result<Hash128> quick_content_hash(const std::filesystem::path& path, std::uint64_t buffer_size) {
    return content_hash_of(InputFile::open(path), path, buffer_size);
}

Result<Hash128> quick_content_hash(const DestFile& file, std::uint64_t buffer_size) {
    return content_hash_of(open_dest(file), file.path, buffer_size);
}

// The folder opened here is held just for this test. One that cannot be opened means "do not
// skip", and the copy itself then meets the problem.
SkipDecision should_skip_conflict(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  std::uint64_t source_size, std::uint64_t buffer_size, ConflictCheck check,
                                  std::optional<Hash128> known_source_hash) {
    if (check == ConflictCheck::Overwrite) return {false, known_source_hash};
    auto file = DestFile::at(destination);
    if (!file) return {false, known_source_hash};
    return should_skip_conflict(source, *file, source_size, buffer_size, check, known_source_hash);
}

// Besides the answer it returns the source's hash when it is known, even when the answer is no. A
// caller with several destinations can pass it back in, and the source is hashed once.
SkipDecision should_skip_conflict(const std::filesystem::path& source, const DestFile& destination,
                                  std::uint64_t source_size, std::uint64_t buffer_size, ConflictCheck check,
                                  std::optional<Hash128> known_source_hash) {
    if (check == ConflictCheck::Overwrite || !destination.root) return {false, known_source_hash};
    const auto st = destination.root->stat(destination.rel);
    if (!st) return {false, known_source_hash};
    if (static_cast<std::uint64_t>(st->st_size) != source_size) return {false, known_source_hash};

    KLOG_INFO(kLogTarget, "SkipIfVerified: size match ({} bytes), hashing source: {}", source_size,
              text::quoted(source));
    Hash128 source_hash;
    if (known_source_hash) {
        source_hash = *known_source_hash;
    } else {
        auto h = quick_content_hash(source, buffer_size);
        // Without the source's hash nothing can be proved equal, so the file is copied.
        if (!h) return {false, std::nullopt};
        source_hash = *h;
    }
    KLOG_INFO(kLogTarget, "SkipIfVerified: hashing dest: {}", text::quoted(destination.path));
    auto dest_hash = quick_content_hash(destination, buffer_size);
    if (!dest_hash) return {false, source_hash};
    const bool same = *dest_hash == source_hash;
    if (same) KLOG_INFO(kLogTarget, "SkipIfVerified: identical content, skipping {}", text::quoted(source.filename()));
    return {same, source_hash};
}

namespace {

Status enough_room(const struct statvfs& vfs, const std::filesystem::path& destination, std::uint64_t required_bytes) {
    // Block counts are in units of f_frsize; f_bsize stands in where a file system reports 0.
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // f_bavail leaves out the blocks reserved for privileged users. Example: 1000 blocks of 4096
    // bytes give 4,096,000 available, and a file of exactly that size still passes.
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    if (available < required_bytes)
        return fail(ErrorKind::Refused, "Insufficient space on {}: {} available, {} required",
                    text::quoted(destination), format_bytes(available), format_bytes(required_bytes));
    return ok();
}

}  // namespace

Status check_available_space(const DestFile& destination, std::uint64_t required_bytes) {
    // Lets a destination without a folder through: its own failure is reported elsewhere, and lack
    // of space would be the wrong reason.
    if (!destination.root) return ok();
    auto vfs = destination.root->space();
    // Unknown space does not block the copy. The test exists to refuse early; a drive that does
    // fill up makes the write itself fail.
    if (!vfs) {
        KLOG_WARN(kLogTarget, "statvfs failed for {}, skipping space check", text::quoted(destination.path));
        return ok();
    }
    return enough_room(*vfs, destination.path, required_bytes);
}

Status check_available_space(const std::filesystem::path& destination, std::uint64_t required_bytes) {
    std::filesystem::path existing = destination;
    // Climbs to the nearest part of the path that exists, as the file and its folders may still
    // have to be made. Example: for /a/b/clip.mov with only /a present it tries the file, /a/b and
    // then /a. It ends at an empty path or at one that is its own parent, such as "/".
    for (;;) {
        struct stat st {};
        if (!existing.empty() && ::stat(existing.c_str(), &st) == 0) break;
        std::filesystem::path parent = existing.parent_path();
        if (existing.empty() || parent == existing)
            return fail(ErrorKind::NotFound, "Cannot determine available space: no parent directory found");
        existing = std::move(parent);
    }
    struct statvfs vfs {};
    if (::statvfs(existing.c_str(), &vfs) != 0) {
        KLOG_WARN(kLogTarget, "statvfs failed for {}, skipping space check", text::quoted(destination));
        return ok();
    }
    return enough_room(vfs, destination, required_bytes);
}

std::string format_bytes(std::uint64_t bytes) { return text::format_bytes(bytes); }

Status drop_cached_pages(const std::filesystem::path& path) {
    InputFile file = KTRY(InputFile::open(path));
    // posix_fadvise returns the error number instead of setting errno. Offset 0 with length 0
    // covers the whole file; pages not yet written to the drive are not dropped, so the file
    // should be synchronised first.
    if (const int err = ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED)) return fail(io_error(err));
    return ok();
}

}  // namespace korvel::copy_engine
