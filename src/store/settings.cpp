#include "store/settings.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace korvel::settings {
namespace fs = std::filesystem;
using json::Fields;
using json::Json;
using json::OJson;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSmtpCredentialFile = ".smtp_credential";
constexpr std::string_view kUnreadablePrefix = "settings.json.unreadable-";
constexpr std::string_view kLogTarget = "korvel::config";

// ---- reading helpers -------------------------------------------------------

template <class T>
Result<T> member(const Fields& f, std::string_view key, T fallback) {
    return f.opt<T>(key, std::move(fallback));
}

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

OJson OffloadDefaults::to_json() const {
    OJson o = OJson::object();
    o["hashAlgorithms"] = hash_algorithms;
    o["sourceVerify"] = source_verify;
    o["postVerify"] = post_verify;
    o["generateMhl"] = generate_mhl;
    o["bufferSize"] = buffer_size;
    o["maxRetries"] = max_retries;
    o["cascade"] = cascade;
    o["cascadeStrategy"] = cascade_strategy;
    return o;
}

Result<OffloadDefaults> OffloadDefaults::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct OffloadDefaults"));
    OffloadDefaults d;
    d.hash_algorithms = KTRY(member(f, "hashAlgorithms", d.hash_algorithms));
    d.source_verify = KTRY(member(f, "sourceVerify", d.source_verify));
    d.post_verify = KTRY(member(f, "postVerify", d.post_verify));
    d.generate_mhl = KTRY(member(f, "generateMhl", d.generate_mhl));
    d.buffer_size = KTRY(member(f, "bufferSize", d.buffer_size));
    d.max_retries = KTRY(member(f, "maxRetries", d.max_retries));
    d.cascade = KTRY(member(f, "cascade", d.cascade));
    d.cascade_strategy = KTRY(member(f, "cascadeStrategy", d.cascade_strategy));
    return d;
}

OJson DeviceIoConfig::to_json() const {
    OJson o = OJson::object();
    o["maxConcurrent"] = max_concurrent;
    o["bufferSizeMb"] = buffer_size_mb;
    return o;
}

Result<DeviceIoConfig> DeviceIoConfig::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct DeviceIoConfig"));
    DeviceIoConfig d;
    d.max_concurrent = KTRY(f.req<std::uint64_t>("maxConcurrent"));
    d.buffer_size_mb = KTRY(f.req<std::uint64_t>("bufferSizeMb"));
    return d;
}

OJson IoSchedulingSettings::to_json() const {
    OJson o = OJson::object();
    o["hdd"] = hdd.to_json();
    o["ssd"] = ssd.to_json();
    o["raid"] = raid.to_json();
    o["network"] = network.to_json();
    return o;
}

Result<IoSchedulingSettings> IoSchedulingSettings::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct IoSchedulingSettings"));
    IoSchedulingSettings s;
    s.hdd = KTRY(member(f, "hdd", s.hdd));
    s.ssd = KTRY(member(f, "ssd", s.ssd));
    s.raid = KTRY(member(f, "raid", s.raid));
    s.network = KTRY(member(f, "network", s.network));
    return s;
}

OJson EmailSettings::to_json() const {
    OJson o = OJson::object();
    o["enabled"] = enabled;
    o["smtpHost"] = smtp_host;
    o["smtpPort"] = smtp_port;
    o["smtpUsername"] = smtp_username;
    o["smtpPasswordSet"] = smtp_password_set;
    o["fromAddress"] = from_address;
    o["toAddress"] = to_address;
    o["useTls"] = use_tls;
    return o;
}

Result<EmailSettings> EmailSettings::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct EmailSettings"));
    EmailSettings e;
    e.enabled = KTRY(member(f, "enabled", e.enabled));
    e.smtp_host = KTRY(member(f, "smtpHost", e.smtp_host));
    e.smtp_port = KTRY(member(f, "smtpPort", e.smtp_port));
    e.smtp_username = KTRY(member(f, "smtpUsername", e.smtp_username));
    e.smtp_password_set = KTRY(member(f, "smtpPasswordSet", e.smtp_password_set));
    e.from_address = KTRY(member(f, "fromAddress", e.from_address));
    e.to_address = KTRY(member(f, "toAddress", e.to_address));
    e.use_tls = KTRY(member(f, "useTls", e.use_tls));
    return e;
}

OJson ReportSettings::to_json() const {
    OJson o = OJson::object();
    o["defaultExportPath"] = default_export_path;
    o["exportFormat"] = export_format;
    o["askPathEachTime"] = ask_path_each_time;
    o["askFormatEachTime"] = ask_format_each_time;
    return o;
}

Result<ReportSettings> ReportSettings::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct ReportSettings"));
    ReportSettings r;
    r.default_export_path = KTRY(member(f, "defaultExportPath", r.default_export_path));
    r.export_format = KTRY(member(f, "exportFormat", r.export_format));
    r.ask_path_each_time = KTRY(member(f, "askPathEachTime", r.ask_path_each_time));
    r.ask_format_each_time = KTRY(member(f, "askFormatEachTime", r.ask_format_each_time));
    return r;
}

OJson SoundSettings::to_json() const {
    OJson o = OJson::object();
    o["enabled"] = enabled;
    o["taskComplete"] = task_complete;
    o["taskFailed"] = task_failed;
    o["sourceReleased"] = source_released;
    o["warning"] = warning;
    o["volume"] = volume;
    return o;
}

Result<SoundSettings> SoundSettings::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct SoundSettings"));
    SoundSettings s;
    s.enabled = KTRY(member(f, "enabled", s.enabled));
    s.task_complete = KTRY(member(f, "taskComplete", s.task_complete));
    s.task_failed = KTRY(member(f, "taskFailed", s.task_failed));
    s.source_released = KTRY(member(f, "sourceReleased", s.source_released));
    s.warning = KTRY(member(f, "warning", s.warning));
    s.volume = KTRY(member(f, "volume", s.volume));
    return s;
}

OJson NotificationSettings::to_json() const {
    OJson o = OJson::object();
    o["enabled"] = enabled;
    o["taskComplete"] = task_complete;
    o["taskFailed"] = task_failed;
    o["sourceReleased"] = source_released;
    return o;
}

Result<NotificationSettings> NotificationSettings::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct NotificationSettings"));
    NotificationSettings n;
    n.enabled = KTRY(member(f, "enabled", n.enabled));
    n.task_complete = KTRY(member(f, "taskComplete", n.task_complete));
    n.task_failed = KTRY(member(f, "taskFailed", n.task_failed));
    n.source_released = KTRY(member(f, "sourceReleased", n.source_released));
    return n;
}

OJson AppSettings::to_json() const {
    OJson o = OJson::object();
    o["offload"] = offload.to_json();
    o["ioScheduling"] = io_scheduling.to_json();
    o["email"] = email.to_json();
    o["report"] = report.to_json();
    o["sound"] = sound.to_json();
    o["notification"] = notification.to_json();
    o["cloud"] = cloud.to_json();
    return o;
}

Result<AppSettings> AppSettings::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct AppSettings"));
    AppSettings s;
    s.offload = KTRY(member(f, "offload", s.offload));
    s.io_scheduling = KTRY(member(f, "ioScheduling", s.io_scheduling));
    s.email = KTRY(member(f, "email", s.email));
    s.report = KTRY(member(f, "report", s.report));
    s.sound = KTRY(member(f, "sound", s.sound));
    s.notification = KTRY(member(f, "notification", s.notification));
    s.cloud = KTRY(member(f, "cloud", s.cloud));
    return s;
}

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
