// The ASC MHL commands: verify_mhl_path, verify_mhl_chain and
// create_mhl_generation. None touches AppState.
//
// They run on the worker that took the call: a verification or a generation
// is one long blocking job, and the worker waits for it either way, so
// handing it on to another thread would only add one.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "hash/algorithm.hpp"
#include "hash/read_pass.hpp"
#include "mhl/history.hpp"
#include "mhl/verifier.hpp"
#include "util/text.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;

namespace {

// The [size, last modification time] pair of one file.
struct FileMetadataArg {
    std::uint64_t size = 0;
    std::string modified;

    static Result<FileMetadataArg> from_json(const json::Json& v) {
        if (!v.is_array()) return fail(json::invalid_type(v, "a tuple of size 2"));
        if (v.size() != 2) return fail(json::invalid_length(v.size(), "a tuple of size 2"));
        FileMetadataArg out;
        auto size = json::read<std::uint64_t>(v[0]);
        if (!size) return fail(json::at_index(size.error(), 0));
        auto modified = json::read<std::string>(v[1]);
        if (!modified) return fail(json::at_index(modified.error(), 1));
        out.size = *size;
        out.modified = std::move(*modified);
        return out;
    }
};

using FileMetadataArgs = std::map<std::string, FileMetadataArg>;

// The media root a generation goes into, as the caller names it: a full
// path (never one that would land below the program's working folder). That
// it is an existing folder is checked when the call runs.
struct GenerationRoot {
    std::string value;

    static Result<GenerationRoot> from_json(const json::Json& v) {
        json::PathText path = KTRY(json::read<json::PathText>(v));
        if (path.value.empty() || path.value.front() != '/')
            return fail(json::invalid_value(v, "the full path of an existing folder"));
        return GenerationRoot{std::move(path.value)};
    }
};

bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The digests of the files: each lowercase hex of its algorithm's length,
// so that no text but a digest is written into the hash list.
struct GenerationHashes {
    mhl::FileHashMap files;

    static Result<GenerationHashes> from_json(const json::Json& v) {
        mhl::FileHashMap files = KTRY(json::read<mhl::FileHashMap>(v));
        for (const auto& [rel_path, hashes] : files) {
            for (std::size_t i = 0; i < hashes.size(); ++i) {
                const hash_engine::HashResult& h = hashes[i];
                const std::size_t length = hash_engine::digest_hex_length(h.algorithm);
                if (is_lower_hex(h.hex_digest, length)) continue;
                const Error bad(ErrorKind::Refused,
                                fmt::format("invalid value: the {} digest {} is not {} lowercase hex digits",
                                            hash_engine::name(h.algorithm), text::quoted(h.hex_digest), length));
                return fail(json::at_key(json::at_index(bad, i), rel_path));
            }
        }
        return GenerationHashes{std::move(files)};
    }
};

// Why the root cannot take a generation (it is not there, or no folder):
// the refusal of the call's `rootPath`; none when it can.
std::optional<Error> root_refusal(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        const int err = errno;
        return detail::refusal("create_mhl_generation", "rootPath",
                               fmt::format("{} cannot be used: {}; a generation is written only into an existing "
                                           "folder",
                                           text::quoted(root), std::strerror(err)));
    }
    if (!S_ISDIR(st.st_mode))
        return detail::refusal("create_mhl_generation", "rootPath",
                               fmt::format("{} is not a folder", text::quoted(root)));
    return std::nullopt;
}

bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    for (std::size_t i = pos; i < pos + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    std::from_chars(s.data() + pos, s.data() + pos + count, out);
    return true;
}

// An RFC 3339 date-time ("2025-03-01T10:15:30+01:00", "...30.5Z"; a blank
// for the "T" as the standard's note allows) as a UTC moment; none for any
// other text.
std::optional<mhl::TimePoint> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int year, month, day, hour, minute, second;
    if (!read_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, month) || s[7] != '-' ||
        !read_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, hour) ||
        s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' || !read_digits(s, 17, 2, second))
        return std::nullopt;
    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::int64_t nanos = 0;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (; digits < 9; ++digits) nanos *= 10;
        fraction = nanoseconds(nanos);
    }
    if (pos >= s.size()) return std::nullopt;
    minutes offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = minutes(sign * (oh * 60 + om));
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // A leap second (60) is allowed by the format and folds into the next.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
    return time_point_cast<mhl::TimePoint::duration>(local - offset);
}

Answer verify_mhl_path(const std::string& path, std::optional<mhl::verifier::MhlVerifyOptions> options) {
    const hash_engine::IdleBuffersReleased released;
    auto report = mhl::verifier::verify_mhl_path(fs::path(path), options.value_or(mhl::verifier::MhlVerifyOptions{}));
    if (!report) return CommandResult::err(report.error()).to_json();
    return CommandResult::ok(report->to_json()).to_json();
}

Answer verify_mhl_chain(const std::string& root_path) {
    const mhl::MhlHistory history = KTRY(mhl::load_or_create_history(fs::path(root_path)));
    if (history.chain.empty()) return CommandResult::err("No MHL history found at this path").to_json();
    const auto results = KTRY(mhl::verify_chain(history));
    json::OJson list = json::OJson::array();
    for (const auto& r : results) list.push_back(r.to_json());
    return CommandResult::ok(std::move(list)).to_json();
}

mhl::MhlProcessType process_type_of(std::string_view text) {
    if (text == "in-place") return mhl::MhlProcessType::InPlace;
    if (text == "flatten") return mhl::MhlProcessType::Flatten;
    return mhl::MhlProcessType::Transfer;
}

Answer create_mhl_generation(const std::string& root_path, const std::string& process_type,
                             const mhl::FileHashMap& file_hashes, const FileMetadataArgs& file_metadata) {
    if (auto refused = root_refusal(root_path)) return fail(std::move(*refused));
    auto history = mhl::load_or_create_history(fs::path(root_path));
    if (!history) return CommandResult::err(history.error()).to_json();

    mhl::FileMetadataMap metadata;
    for (const auto& [rel_path, facts] : file_metadata) {
        // A time that is no RFC 3339 text is taken as now.
        const auto modified = parse_rfc3339(facts.modified);
        metadata[rel_path] = mhl::FileFacts{facts.size, modified ? *modified : std::chrono::system_clock::now()};
    }

    const mhl::MhlConfig config = mhl::MhlConfig::defaults();
    auto manifest = mhl::create_generation(*history, config, process_type_of(process_type), file_hashes, metadata);
    if (!manifest) return CommandResult::err(manifest.error()).to_json();
    return CommandResult::ok(text::path_text(*manifest)).to_json();
}

}  // namespace

void register_mhl_commands(Table& table) {
    using Options = std::optional<mhl::verifier::MhlVerifyOptions>;
    table.add<Needs::Nothing>("verify_mhl_path", Mode::Async, keys<json::PathText, Options>("path", "options"),
                              [](json::PathText path, Options options) {
                                  return verify_mhl_path(path.value, options);
                              });
    table.add<Needs::Nothing>("verify_mhl_chain", Mode::Async, keys<json::PathText>("rootPath"),
                              [](json::PathText root) { return verify_mhl_chain(root.value); });
    table.add<Needs::Nothing>(
        "create_mhl_generation", Mode::Async,
        keys<GenerationRoot, std::string, GenerationHashes, FileMetadataArgs>("rootPath", "processType", "fileHashes",
                                                                              "fileMetadata"),
        [](GenerationRoot root, std::string process, GenerationHashes hashes, FileMetadataArgs metadata) {
            return create_mhl_generation(root.value, process, hashes.files, metadata);
        });
}

}  // namespace korvel::commands
