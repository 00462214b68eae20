#include "store/settings.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace korvel::settings {
namespace fs = std::filesystem;
using json::Json;
using json::OJson;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSmtpCredentialFile = ".smtp_credential";
constexpr std::string_view kUnreadablePrefix = "settings.json.unreadable-";
constexpr std::string_view kLogTarget = "korvel::config";

// ---- secrets ---------------------------------------------------------------

// Writes the secret to the store and reads it back: only an answer that
// holds the same value counts as confirmed.
Status store_confirmed(CredentialStore& store, std::string_view account, std::string_view secret) {
    KTRY(store.set(account, secret));
    auto back = KTRY(store.get(account));
    if (!back || *back != secret) return fail("Credential store did not keep the item \"{}\"", account);
    return ok();
}

// ---- unreadable files --------------------------------------------------------

// Keeps a copy of a settings file that could not be loaded, so the next save
// (which writes the in-memory record) cannot destroy the user's only copy. A
// copy identical to an earlier one is not made again at every start.
Status keep_unreadable_copy(const fs::path& dir, const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return ok();  // a folder or nothing: no bytes to lose
    const std::string content = KTRY(atomic_file::read_regular_file(file));
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.path().filename().string().starts_with(kUnreadablePrefix)) continue;
        std::error_code size_ec;
        if (entry.file_size(size_ec) != content.size() || size_ec) continue;
        auto earlier = atomic_file::read_regular_file(entry.path());
        if (earlier && *earlier == content) return ok();
    }
    const std::string stamp = timestamp::format_utc(timestamp::Clock::now(), "%Y%m%dT%H%M%SZ");
    for (int n = 0; n < 100; ++n) {
        fs::path backup =
            dir / (std::string(kUnreadablePrefix) + stamp + (n == 0 ? std::string() : fmt::format("-{}", n)));
        if (fs::exists(backup, ec) || ec) continue;
        // Private: the file may hold anything, secrets of older versions included.
        return atomic_file::replace_file(backup, content, 0600);
    }
    return fail(ErrorKind::Refused, "No free name for a copy of {}", text::quoted(file));
}

Result<AppSettings> read_settings_file(const fs::path& path) {
    const std::string failed_read = fmt::format("Failed to read settings from {}", text::quoted(path));
    // A FIFO or a device in its place is refused as damaged, never waited on.
    auto bytes = atomic_file::read_regular_file(path);
    if (!bytes) return fail(bytes.error().context(failed_read));
    // A file that is there but holds no settings record is damaged.
    if (!text::is_valid_utf8(*bytes))
        return fail(Error(ErrorKind::Damaged, failed_read, Error("stream did not contain valid UTF-8")));
    auto doc = json::parse(*bytes);
    if (!doc) return fail(Error(ErrorKind::Damaged, "Failed to parse settings JSON", doc.error()));
    auto settings = AppSettings::from_json(*doc);
    if (!settings) return fail(Error(ErrorKind::Damaged, "Failed to parse settings JSON", settings.error()));
    return settings;
}

// Trims the Unicode white space at both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view s) {
    auto space_at_front = [](std::string_view t) -> std::size_t {
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
        if (t.starts_with("\xc2\x85") || t.starts_with("\xc2\xa0")) return 2;
        if (t.starts_with("\xe1\x9a\x80") || t.starts_with("\xe2\x80\xa8") || t.starts_with("\xe2\x80\xa9") ||
            t.starts_with("\xe2\x80\xaf") || t.starts_with("\xe2\x81\x9f") || t.starts_with("\xe3\x80\x80"))
            return 3;
        if (t.size() >= 3 && t.starts_with("\xe2\x80") && static_cast<unsigned char>(t[2]) >= 0x80 &&
            static_cast<unsigned char>(t[2]) <= 0x8a)
            return 3;  // U+2000..U+200A
        return 0;
    };
    auto space_at_back = [&](std::string_view t) -> std::size_t {
        for (std::size_t n : {1u, 2u, 3u}) {
            if (t.size() >= n && space_at_front(t.substr(t.size() - n)) == n) return n;
        }
        return 0;
    };
    while (!s.empty()) {
        std::size_t n = space_at_front(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t n = space_at_back(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return std::string(s);
}

}  // namespace

std::vector<std::string> default_algorithms() { return {"XXH64", "SHA256"}; }

std::string default_cascade_strategy() { return "speed"; }

// ---- records ---------------------------------------------------------------

// Each record's fields in the order they are written; a device-class
// record, when present, must hold both of its keys.
namespace {

using json::field;
using json::Presence;

constexpr auto kOffloadFields =
    json::record_fields("struct OffloadDefaults", field("hashAlgorithms", &OffloadDefaults::hash_algorithms),
                        field("sourceVerify", &OffloadDefaults::source_verify),
                        field("postVerify", &OffloadDefaults::post_verify),
                        field("generateMhl", &OffloadDefaults::generate_mhl),
                        field("bufferSize", &OffloadDefaults::buffer_size),
                        field("maxRetries", &OffloadDefaults::max_retries), field("cascade", &OffloadDefaults::cascade),
                        field("cascadeStrategy", &OffloadDefaults::cascade_strategy));

constexpr auto kDeviceIoFields =
    json::record_fields("struct DeviceIoConfig",
                        field("maxConcurrent", &DeviceIoConfig::max_concurrent, Presence::Required),
                        field("bufferSizeMb", &DeviceIoConfig::buffer_size_mb, Presence::Required));

constexpr auto kIoSchedulingFields =
    json::record_fields("struct IoSchedulingSettings", field("hdd", &IoSchedulingSettings::hdd),
                        field("ssd", &IoSchedulingSettings::ssd), field("raid", &IoSchedulingSettings::raid),
                        field("network", &IoSchedulingSettings::network));

constexpr auto kEmailFields =
    json::record_fields("struct EmailSettings", field("enabled", &EmailSettings::enabled),
                        field("smtpHost", &EmailSettings::smtp_host), field("smtpPort", &EmailSettings::smtp_port),
                        field("smtpUsername", &EmailSettings::smtp_username),
                        field("smtpPasswordSet", &EmailSettings::smtp_password_set),
                        field("fromAddress", &EmailSettings::from_address),
                        field("toAddress", &EmailSettings::to_address), field("useTls", &EmailSettings::use_tls));

constexpr auto kReportFields =
    json::record_fields("struct ReportSettings", field("defaultExportPath", &ReportSettings::default_export_path),
                        field("exportFormat", &ReportSettings::export_format),
                        field("askPathEachTime", &ReportSettings::ask_path_each_time),
                        field("askFormatEachTime", &ReportSettings::ask_format_each_time));

constexpr auto kSoundFields =
    json::record_fields("struct SoundSettings", field("enabled", &SoundSettings::enabled),
                        field("taskComplete", &SoundSettings::task_complete),
                        field("taskFailed", &SoundSettings::task_failed),
                        field("sourceReleased", &SoundSettings::source_released),
                        field("warning", &SoundSettings::warning), field("volume", &SoundSettings::volume));

constexpr auto kNotificationFields =
    json::record_fields("struct NotificationSettings", field("enabled", &NotificationSettings::enabled),
                        field("taskComplete", &NotificationSettings::task_complete),
                        field("taskFailed", &NotificationSettings::task_failed),
                        field("sourceReleased", &NotificationSettings::source_released));

constexpr auto kAppFields =
    json::record_fields("struct AppSettings", field("offload", &AppSettings::offload),
                        field("ioScheduling", &AppSettings::io_scheduling), field("email", &AppSettings::email),
                        field("report", &AppSettings::report), field("sound", &AppSettings::sound),
                        field("notification", &AppSettings::notification), field("cloud", &AppSettings::cloud));

}  // namespace

OJson OffloadDefaults::to_json() const { return json::write_fields(*this, kOffloadFields); }
Result<OffloadDefaults> OffloadDefaults::from_json(const Json& v) { return json::read_fields(v, kOffloadFields); }

OJson DeviceIoConfig::to_json() const { return json::write_fields(*this, kDeviceIoFields); }
Result<DeviceIoConfig> DeviceIoConfig::from_json(const Json& v) { return json::read_fields(v, kDeviceIoFields); }

OJson IoSchedulingSettings::to_json() const { return json::write_fields(*this, kIoSchedulingFields); }
Result<IoSchedulingSettings> IoSchedulingSettings::from_json(const Json& v) {
    return json::read_fields(v, kIoSchedulingFields);
}

OJson EmailSettings::to_json() const { return json::write_fields(*this, kEmailFields); }
Result<EmailSettings> EmailSettings::from_json(const Json& v) { return json::read_fields(v, kEmailFields); }

OJson ReportSettings::to_json() const { return json::write_fields(*this, kReportFields); }
Result<ReportSettings> ReportSettings::from_json(const Json& v) { return json::read_fields(v, kReportFields); }

OJson SoundSettings::to_json() const { return json::write_fields(*this, kSoundFields); }
Result<SoundSettings> SoundSettings::from_json(const Json& v) { return json::read_fields(v, kSoundFields); }

OJson NotificationSettings::to_json() const { return json::write_fields(*this, kNotificationFields); }
Result<NotificationSettings> NotificationSettings::from_json(const Json& v) {
    return json::read_fields(v, kNotificationFields);
}

OJson AppSettings::to_json() const { return json::write_fields(*this, kAppFields); }
Result<AppSettings> AppSettings::from_json(const Json& v) { return json::read_fields(v, kAppFields); }

// ---- the file --------------------------------------------------------------

std::string settings_file_text(const AppSettings& settings) {
    AppSettings copy = settings;
    copy.cloud = settings.cloud.without_secret();
    return json::dump_pretty(copy.to_json());
}

Result<AppSettings> load_settings(const fs::path& app_data_dir, CredentialStore& store) {
    const fs::path path = app_data_dir / kSettingsFile;
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return AppSettings::defaults();

    auto loaded = read_settings_file(path);
    if (!loaded) {
        if (auto kept = keep_unreadable_copy(app_data_dir, path); !kept)
            KLOG_WARN(kLogTarget, "Cannot keep a copy of the unreadable settings file: {}", kept.error().chain());
        return loaded;
    }
    AppSettings settings = std::move(*loaded);

    const std::string& secret = settings.cloud.provider.secret();
    if (secret.empty()) {
        settings.cloud.fill_secret(store);
        return settings;
    }
    // A secret in clear, left by an older version: once the store holds it,
    // rewrite the file without it. Should either step fail, the file keeps
    // its copy, the value is used as read, and the next save tries again.
    auto moved = store_confirmed(store, settings.cloud.provider.secret_account(), secret);
    if (moved) moved = atomic_file::replace_file(path, settings_file_text(settings));
    if (!moved)
        KLOG_WARN(kLogTarget, "Cannot move the cloud secret out of the settings file yet: {}", moved.error().chain());
    return settings;
}

std::string_view secret_label(const cloud_sync::CloudProvider& provider) {
    return std::holds_alternative<cloud_sync::CloudProvider::S3>(provider.target) ? "S3 secret key" : "WebDAV password";
}

Result<SaveNotes> save_settings(const fs::path& app_data_dir, const AppSettings& settings, CredentialStore& store) {
    const fs::path path = app_data_dir / kSettingsFile;
    const auto& provider = settings.cloud.provider;
    SaveNotes notes;

    if (!provider.secret().empty()) {
        // A store that refuses the secret (locked, absent) is no reason to
        // lose every other setting just typed: the file never holds the
        // secret, so it is written all the same and the refusal is told.
        if (auto stored = store.set(provider.secret_account(), provider.secret()); !stored)
            notes.secret_not_stored = stored.error().context(
                fmt::format("Failed to store the {} in the credential store", secret_label(provider)));
    } else {
        // Clearing the field clears the item. A store that cannot be reached
        // does not block the save: no secret can be lost by writing an empty
        // field.
        (void)store.remove(provider.secret_account());
    }

    std::string text;
    try {
        text = settings_file_text(settings);
    } catch (const std::exception& e) {
        return fail(Error("Failed to serialize settings", Error(e.what())));
    }
    auto written = atomic_file::replace_file(path, text);
    if (!written)
        return fail(written.error().context(fmt::format("Failed to write settings to {}", text::quoted(path))));
    return notes;
}

// ---- the SMTP password -----------------------------------------------------

std::string read_smtp_password(const fs::path& app_data_dir, CredentialStore& store) {
    auto stored = store.get(credential_accounts::smtp_password);
    if (stored && *stored && !(*stored)->empty()) return **stored;

    const fs::path legacy = app_data_dir / kSmtpCredentialFile;
    std::error_code ec;
    if (!fs::is_regular_file(legacy, ec)) return {};
    auto bytes = atomic_file::read_regular_file(legacy);
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    std::string password = trim_unicode_space(*bytes);
    if (password.empty()) return {};

    // Move the clear copy into the store; the file goes only once the store
    // has confirmed it holds the password.
    if (stored) {
        auto moved = store_confirmed(store, credential_accounts::smtp_password, password);
        if (moved && !fs::remove(legacy, ec) && ec)
            moved = fail(kind_of(ec), "Cannot remove {}: {}", text::quoted(legacy), ec.message());
        if (!moved)
            KLOG_WARN(kLogTarget, "Cannot move the SMTP password file into the credential store yet: {}",
                      moved.error().chain());
    }
    return password;
}

Status store_smtp_password(const fs::path& app_data_dir, CredentialStore& store, std::string_view password) {
    auto done = password.empty() ? store.remove(credential_accounts::smtp_password)
                                 : store.set(credential_accounts::smtp_password, password);
    if (!done) return fail(done.error().context("Failed to store the SMTP password in the credential store"));
    std::error_code ec;
    fs::remove(app_data_dir / kSmtpCredentialFile, ec);
    return ok();
}

}  // namespace korvel::settings
