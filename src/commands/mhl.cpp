// The ASC MHL commands: verify_mhl_path, verify_mhl_chain and
// create_mhl_generation. None touches AppState.
//
// They run on the worker that took the call: a verification or a generation
// is one long blocking job, and the worker waits for it either way, so
// handing it on to another thread would only add one.
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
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
    auto report = mhl::verifier::verify_mhl_path(fs::path(path), options.value_or(mhl::verifier::MhlVerifyOptions{}));
    if (!report) return CommandResult::err(report.error().top_message()).to_json();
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

CommandResult create_mhl_generation(const std::string& root_path, const std::string& process_type,
                                    const mhl::FileHashMap& file_hashes, const FileMetadataArgs& file_metadata) {
    auto history = mhl::load_or_create_history(fs::path(root_path));
    if (!history) return CommandResult::err(history.error().top_message());

    mhl::FileMetadataMap metadata;
    for (const auto& [rel_path, facts] : file_metadata) {
        // A time that is no RFC 3339 text is taken as now.
        const auto modified = parse_rfc3339(facts.modified);
        metadata[rel_path] = mhl::FileFacts{facts.size, modified ? *modified : std::chrono::system_clock::now()};
    }

    const mhl::MhlConfig config = mhl::MhlConfig::defaults();
    auto manifest = mhl::create_generation(*history, config, process_type_of(process_type), file_hashes, metadata);
    if (!manifest) return CommandResult::err(manifest.error().top_message());
    return CommandResult::ok(text::path_text(*manifest));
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
        keys<json::PathText, std::string, mhl::FileHashMap, FileMetadataArgs>("rootPath", "processType", "fileHashes",
                                                                              "fileMetadata"),
        [](json::PathText root, std::string process, mhl::FileHashMap hashes, FileMetadataArgs metadata) {
            return create_mhl_generation(root.value, process, hashes, metadata);
        });
}

}  // namespace korvel::commands
