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

#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::copy_engine {

namespace {

using hash_engine::InputFile;
using hash_engine::io_error;

constexpr const char* kLogTarget = "korvel::copy_engine";

Result<std::uint64_t> source_size(const std::filesystem::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        const int err = errno;
        return fail(Error(fmt::format("Cannot read source file: {}", text::quoted(source)), io_error(err)));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// One destination of a copy: writes the chunks on its own thread, and at the
// end either moves the file into place or discards it.
class DestinationSink final : public hash_engine::PassSink {
public:
    enum class Outcome {
        Writing,
        DroppedOut,  // a write failed while the source was read
        Copied,
        SizeMismatch,    // the bytes read differ from the source's size
        FinalizeFailed,  // synchronising or moving into place failed
    };

    DestinationSink(AtomicWriter writer, std::uint64_t expected) : writer_(std::move(writer)), expected_(expected) {}

    // Another destination writing the very same temporary file (the list
    // named one place twice) finishes first, as it would in list order.
    void finish_after(const DestinationSink* earlier) { earlier_ = earlier; }

    Status consume(std::span<const std::byte> chunk) override {
        Status st = writer_->write(chunk);
        if (!st) {
            // Remove the temporary file at once; this destination is out.
            std::move(*writer_).abort();
            writer_.reset();
            error_ = st.error();
            settle(Outcome::DroppedOut);
        }
        return st;
    }

    void finish() override {
        if (earlier_) earlier_->wait_settled();
        written_ = writer_->bytes_written();
        Outcome outcome = Outcome::Copied;
        if (written_ != expected_) {
            std::move(*writer_).abort();
            outcome = Outcome::SizeMismatch;
        } else if (Status st = std::move(*writer_).finalize(); !st) {
            error_ = st.error();
            outcome = Outcome::FinalizeFailed;
        }
        writer_.reset();
        settle(outcome);
    }

    // The temporary file's identity while it is open.
    std::optional<std::pair<dev_t, ino_t>> file_identity() const {
        struct stat st {};
        if (!writer_ || ::fstat(writer_->fd(), &st) != 0) return std::nullopt;
        return std::pair{st.st_dev, st.st_ino};
    }

    Outcome outcome() const { return outcome_; }
    std::uint64_t written() const { return written_; }
    // The failure of DroppedOut and FinalizeFailed.
    const Error& error() const { return *error_; }

private:
    void settle(Outcome outcome) {
        outcome_ = outcome;
        settled_.store(true, std::memory_order_release);
        settled_.notify_all();
    }
    void wait_settled() const { settled_.wait(false, std::memory_order_acquire); }

    std::optional<AtomicWriter> writer_;
    const std::uint64_t expected_;
    const DestinationSink* earlier_ = nullptr;
    std::atomic<bool> settled_{false};
    Outcome outcome_ = Outcome::Writing;
    std::uint64_t written_ = 0;
    std::optional<Error> error_;
};

// Orders the finishing of destinations that write the same file.
void chain_same_files(std::span<const std::unique_ptr<DestinationSink>> sinks) {
    std::vector<std::optional<std::pair<dev_t, ino_t>>> ids(sinks.size());
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (!sinks[i] || !(ids[i] = sinks[i]->file_identity())) continue;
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
    if (!error.cause() || error.cause()->top_message().empty()) return error.top_message();
    return error.top_message() + ": " + error.cause()->top_message();
}

CopyFileResult skipped_result(const std::filesystem::path& source, const std::filesystem::path& dest) {
    CopyFileResult r;
    r.source = source;
    r.dest = dest;
    r.success = true;
    r.skipped = true;
    return r;
}

CopyFileResult dropped_result(const std::filesystem::path& source, const std::filesystem::path& dest,
                              std::string error) {
    CopyFileResult r;
    r.source = source;
    r.dest = dest;
    r.error = std::move(error);
    return r;
}

Result<Hash128> parse_hash128(std::string_view hex) {
    if (hex.size() != 32) return fail(ErrorKind::Refused, "Malformed XXH128 digest");
    Hash128 v = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return fail(ErrorKind::Refused, "Malformed XXH128 digest");
        v = (v << 4) | static_cast<Hash128>(d);
    }
    return v;
}

}  // namespace

Result<std::vector<CopyFileResult>> copy_file_multi(const std::filesystem::path& source,
                                                    std::span<const std::filesystem::path> destinations,
                                                    const CopyConfig& config, const TransferControl& control) {
    if (destinations.empty()) return fail(ErrorKind::Refused, "No destinations specified");
    const std::uint64_t expected = KTRY(source_size(source));
    const std::size_t buffer_size = hash_engine::effective_buffer_size(config.buffer_size);
    const std::size_t n = destinations.size();

    std::vector<bool> skip(n, false);
    std::optional<Hash128> known;
    for (std::size_t i = 0; i < n; ++i) {
        SkipDecision d =
            should_skip_conflict(source, destinations[i], expected, buffer_size, config.conflict_check, known);
        skip[i] = d.skip;
        known = d.source_hash;
    }
    if (std::all_of(skip.begin(), skip.end(), [](bool s) { return s; })) {
        std::vector<CopyFileResult> out;
        for (const auto& dest : destinations) out.push_back(skipped_result(source, dest));
        return out;
    }

    InputFile file = KTRY(InputFile::open(source));

    std::vector<std::unique_ptr<DestinationSink>> sinks(n);
    std::vector<std::optional<std::string>> early_errors(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (skip[i]) continue;
        if (config.place_check)
            if (Status there = config.place_check(destinations[i], -1); !there) {
                early_errors[i] = there.error().top_message();
                continue;
            }
        if (Status space = check_available_space(destinations[i], expected); !space) {
            early_errors[i] = space.error().top_message();
            continue;
        }
        auto writer = AtomicWriter::create(destinations[i], config.place_check);
        if (!writer) {
            early_errors[i] = failure_text(writer.error());
            continue;
        }
        sinks[i] = std::make_unique<DestinationSink>(std::move(*writer), expected);
    }

    std::vector<hash_engine::PassSink*> live;
    for (const auto& s : sinks)
        if (s) live.push_back(s.get());
    if (live.empty()) {
        std::vector<CopyFileResult> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(skip[i] ? skipped_result(source, destinations[i])
                                  : dropped_result(source, destinations[i], *early_errors[i]));
        return out;
    }
    chain_same_files(sinks);

    // A failure here (cancellation, a read error) destroys the sinks, and
    // with them every unfinished temporary file.
    hash_engine::PassResult pass =
        KTRY(hash_engine::read_pass(file, expected, hash_engine::HashConfig{config.hash_algorithms, buffer_size},
                                    control, live, hash_engine::SinkFailure::DropsOut));

    std::vector<CopyFileResult> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (skip[i]) {
            out.push_back(skipped_result(source, destinations[i]));
            continue;
        }
        if (!sinks[i]) {
            out.push_back(dropped_result(source, destinations[i], *early_errors[i]));
            continue;
        }
        const DestinationSink& s = *sinks[i];
        using Outcome = DestinationSink::Outcome;
        if (s.outcome() == Outcome::DroppedOut) {
            out.push_back(dropped_result(source, destinations[i], failure_text(s.error())));
            continue;
        }
        CopyFileResult r;
        r.source = source;
        r.dest = destinations[i];
        r.hashes = pass.hashes;
        r.bytes = s.written();
        if (s.outcome() == Outcome::Copied) r.success = true;
        else if (s.outcome() == Outcome::SizeMismatch)
            r.error = fmt::format("Size mismatch: expected {} got {}", expected, s.written());
        else r.error = failure_text(s.error());
        out.push_back(std::move(r));
    }
    return out;
}

Result<CopyFileResult> copy_file_single(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        const CopyConfig& config, const TransferControl& control) {
    const std::uint64_t expected = KTRY(source_size(source));
    const std::size_t buffer_size = hash_engine::effective_buffer_size(config.buffer_size);
    if (should_skip_conflict(source, destination, expected, buffer_size, config.conflict_check, std::nullopt).skip)
        return skipped_result(source, destination);
    if (config.place_check) KTRY(config.place_check(destination, -1));
    KTRY(check_available_space(destination, expected));
    auto file = InputFile::open(source);
    if (!file)
        return fail(Error(fmt::format("Cannot open source file: {}", text::quoted(source)), std::move(file).error()));
    DestinationSink sink(KTRY(AtomicWriter::create(destination, config.place_check)), expected);

    hash_engine::PassSink* sinks[] = {&sink};
    hash_engine::PassResult pass =
        KTRY(hash_engine::read_pass(*file, expected, hash_engine::HashConfig{config.hash_algorithms, buffer_size},
                                    control, sinks, hash_engine::SinkFailure::EndsPass));

    if (sink.outcome() == DestinationSink::Outcome::SizeMismatch)
        return fail("Size mismatch after copy: source={} copied={}", expected, sink.written());
    if (sink.outcome() != DestinationSink::Outcome::Copied) return fail(sink.error());
    CopyFileResult r;
    r.source = source;
    r.dest = destination;
    r.hashes = std::move(pass.hashes);
    r.bytes = sink.written();
    r.success = true;
    return r;
}

Result<Hash128> quick_content_hash(const std::filesystem::path& path, std::uint64_t buffer_size) {
    auto file = InputFile::open(path);
    if (!file)
        return fail(Error(fmt::format("Cannot open file for hash verification: {}", text::quoted(path)),
                          std::move(file).error()));
    const hash_engine::HashConfig config{{HashAlgorithm::XXH128}, buffer_size};
    hash_engine::PassResult pass = KTRY(hash_engine::read_pass(*file, 0, config, TransferControl{}));
    return parse_hash128(pass.hashes.at(0).hex_digest);
}

SkipDecision should_skip_conflict(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  std::uint64_t source_size, std::uint64_t buffer_size, ConflictCheck check,
                                  std::optional<Hash128> known_source_hash) {
    if (check == ConflictCheck::Overwrite) return {false, known_source_hash};
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) return {false, known_source_hash};
    if (static_cast<std::uint64_t>(st.st_size) != source_size) return {false, known_source_hash};

    KLOG_INFO(kLogTarget, "SkipIfVerified: size match ({} bytes), hashing source: {}", source_size,
              text::quoted(source));
    Hash128 source_hash;
    if (known_source_hash) {
        source_hash = *known_source_hash;
    } else {
        auto h = quick_content_hash(source, buffer_size);
        if (!h) return {false, std::nullopt};
        source_hash = *h;
    }
    KLOG_INFO(kLogTarget, "SkipIfVerified: hashing dest: {}", text::quoted(destination));
    auto dest_hash = quick_content_hash(destination, buffer_size);
    if (!dest_hash) return {false, source_hash};
    const bool same = *dest_hash == source_hash;
    if (same) KLOG_INFO(kLogTarget, "SkipIfVerified: identical content, skipping {}", text::quoted(source.filename()));
    return {same, source_hash};
}

Status check_available_space(const std::filesystem::path& destination, std::uint64_t required_bytes) {
    std::filesystem::path existing = destination;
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
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    if (available < required_bytes)
        return fail(ErrorKind::Refused, "Insufficient space on {}: {} available, {} required",
                    text::quoted(destination), format_bytes(available), format_bytes(required_bytes));
    return ok();
}

std::string format_bytes(std::uint64_t bytes) { return text::format_bytes(bytes); }

Status drop_cached_pages(const std::filesystem::path& path) {
    InputFile file = KTRY(InputFile::open(path));
    if (const int err = ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED)) return fail(io_error(err));
    return ok();
}

}  // namespace korvel::copy_engine
