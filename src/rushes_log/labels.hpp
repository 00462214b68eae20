// The labels of the rushes-log exports in English and Chinese: one constant
// table of {key, English, Chinese}, and the per-language words of the
// backup status, the hash-list flag, the proxy status and the release advice.
// The JSON answer of the rushes log is never localised (it carries the
// English words); only the exports are.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel::rushes_log {

// How far a reel's copies are: every file copied (Verified), some copied and
// some failed (Partial), none copied and some failed (Failed), or neither
// (Pending: nothing to copy yet, or copies still under way).
enum class BackupStatus { Verified, Partial, Failed, Pending };

// How many of a reel's clips have a proxy: all (Generated), some (Partial)
// or none (None).
enum class ProxyStatus { Generated, Partial, None };

enum class Label : std::size_t {
    title,
    shoot_date,
    generated,
    summary,
    total_reels,
    total_clips,
    total_files,
    total_size,
    total_duration,
    cameras_used,
    media_breakdown,
    video,
    audio,
    images,
    other,
    entries,
    thumbnail,
    reel,
    camera,
    model,
    clips,
    files,
    completed,
    failed,
    first_clip,
    last_clip,
    size,
    duration,
    speed,
    status,
    mhl,
    proxy,
    resolution,
    frame_rate,
    codec,
    color_space,
    timecode,
    source,
    destinations,
    start_time,
    end_time,
    source_release,
    sign_off,
    signer_name,
    date,
    signature,
    notes,
    footer,
    total,
    unit_reels,
    unit_clips,
    unit_files,
    unit_cameras,
};

struct LabelText {
    Label key;
    std::string_view en;
    std::string_view zh;
};

inline constexpr std::size_t kLabelCount = 53;
extern const std::array<LabelText, kLabelCount> kLabelTable;

// The column heading of the speed in every export, in both languages.
inline constexpr std::string_view kSpeedHeading = "Speed (MB/s)";

// Whether a locale text chooses Chinese: lower-cased, at least two
// characters and beginning with "zh". Missing or anything else: English.
bool wants_chinese(std::optional<std::string_view> locale);

class ReportLocale {
public:
    static ReportLocale english() { return ReportLocale(false); }
    static ReportLocale chinese() { return ReportLocale(true); }
    static ReportLocale from_flag(bool chinese) { return ReportLocale(chinese); }

    bool is_chinese() const { return chinese_; }
    std::string_view operator[](Label key) const;

    // "Verified", "Partial", "Failed" or "Pending" in the record's language.
    std::string_view backup_status(BackupStatus status) const;
    std::string_view mhl_word(bool verified) const;
    // "Generated", "Partial" or "None" in the record's language.
    std::string_view proxy_word(ProxyStatus status) const;
    std::string_view release_advice(bool safe) const;

private:
    explicit ReportLocale(bool chinese) : chinese_(chinese) {}
    bool chinese_;
};

}  // namespace korvel::rushes_log
