// The user's settings: one record, AppSettings, stored as "settings.json"
// (pretty JSON, two-space indent) in the application data directory.
//
// Reading rules, shared by the file and the record the interface sends: every
// key may be missing and takes its default (except the two keys of a present
// device-class record), unknown keys are skipped and not written back, and a
// null, a wrong type, an out-of-range integer or a repeated key fails the
// whole read.
//
// Secrets never reach the file: the cloud provider's secret field is written
// as empty text and lives in the credential store; loading puts it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "store/cloud_config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::settings {

// "XXH64", "SHA256", in this order.
std::vector<std::string> default_algorithms();
// "speed".
std::string default_cascade_strategy();

// The option defaults of a new offload (member `offload`).
struct OffloadDefaults {
    std::vector<std::string> hash_algorithms = default_algorithms();  // names, unvalidated
    bool source_verify = true;
    bool post_verify = true;
    bool generate_mhl = true;
    std::uint64_t buffer_size = 4194304;
    std::uint32_t max_retries = 3;
    bool cascade = false;
    std::string cascade_strategy = default_cascade_strategy();  // "speed" or "custom"

    json::OJson to_json() const;
    static Result<OffloadDefaults> from_json(const json::Json& value);
    bool operator==(const OffloadDefaults&) const = default;
};

// Transfer limits of one device class (stored and edited; the I/O scheduler
// keeps its own limits).
struct DeviceIoConfig {
    std::uint64_t max_concurrent = 0;
    std::uint64_t buffer_size_mb = 0;

    json::OJson to_json() const;
    // Both keys are required.
    static Result<DeviceIoConfig> from_json(const json::Json& value);
    bool operator==(const DeviceIoConfig&) const = default;
};

// Member `ioScheduling`.
struct IoSchedulingSettings {
    DeviceIoConfig hdd{1, 1};
    DeviceIoConfig ssd{8, 8};
    DeviceIoConfig raid{4, 4};
    DeviceIoConfig network{2, 1};

    json::OJson to_json() const;
    static Result<IoSchedulingSettings> from_json(const json::Json& value);
    bool operator==(const IoSchedulingSettings&) const = default;
};

// Member `email`. Holds no password: `smtp_password_set` only tells whether
// one is in the credential store.
struct EmailSettings {
    bool enabled = false;
    std::string smtp_host;
    std::uint16_t smtp_port = 587;
    std::string smtp_username;
    bool smtp_password_set = false;
    std::string from_address;
    std::string to_address;
    bool use_tls = true;

    json::OJson to_json() const;
    static Result<EmailSettings> from_json(const json::Json& value);
    bool operator==(const EmailSettings&) const = default;
};

// Member `report`.
struct ReportSettings {
    std::string default_export_path;
    std::string export_format = "html";  // "html" or "txt"
    bool ask_path_each_time = true;
    bool ask_format_each_time = false;

    static ReportSettings defaults() { return {}; }
    json::OJson to_json() const;
    static Result<ReportSettings> from_json(const json::Json& value);
    bool operator==(const ReportSettings&) const = default;
};

// Member `sound`.
struct SoundSettings {
    bool enabled = true;
    bool task_complete = true;
    bool task_failed = true;
    bool source_released = true;
    bool warning = true;
    double volume = 0.5;  // 0 to 1 (not range-checked)

    json::OJson to_json() const;
    static Result<SoundSettings> from_json(const json::Json& value);
    bool operator==(const SoundSettings&) const = default;
};

// Member `notification`.
struct NotificationSettings {
    bool enabled = true;
    bool task_complete = true;
    bool task_failed = true;
    bool source_released = true;

    json::OJson to_json() const;
    static Result<NotificationSettings> from_json(const json::Json& value);
    bool operator==(const NotificationSettings&) const = default;
};

struct AppSettings {
    OffloadDefaults offload;
    IoSchedulingSettings io_scheduling;
    EmailSettings email;
    ReportSettings report;
    SoundSettings sound;
    NotificationSettings notification;
    cloud_sync::CloudConfig cloud = cloud_sync::CloudConfig::defaults();

    static AppSettings defaults() { return {}; }
    // Every member in file order, the cloud secret as held in memory. Dump it
    // compact for the interface; the file is written by save_settings.
    json::OJson to_json() const;
    static Result<AppSettings> from_json(const json::Json& value);
    bool operator==(const AppSettings&) const = default;
};

// Reads "settings.json" in `app_data_dir`. No file gives the defaults (and
// writes nothing). Errors: "Failed to read settings from {}" (quoted path;
// unreadable or not UTF-8) and "Failed to parse settings JSON", each with the
// reason as its cause; a file that fails either way is first copied to
// "settings.json.unreadable-<UTC stamp>" so a later save cannot destroy the
// only copy. An empty cloud secret is filled from the credential store (a
// store failure leaves it empty); a secret found in clear in the file is
// moved into the store and, once the store has confirmed it, the file is
// rewritten with the field empty.
Result<AppSettings> load_settings(const std::filesystem::path& app_data_dir, CredentialStore& store);

// What a save could not do besides writing the file.
struct SaveNotes {
    // The credential store refused the cloud secret: the file was written all
    // the same (it never holds the secret), but the secret is not kept. The
    // error names the secret ("Failed to store the S3 secret key in the
    // credential store") with the store's reason as its cause.
    std::optional<Error> secret_not_stored;
};

// Writes `settings` to "settings.json" in `app_data_dir`, atomically. The
// cloud secret goes to the credential store first (an empty one removes the
// item); a store that refuses it does not stop the save (SaveNotes). Errors:
// "Failed to serialize settings", "Failed to write settings to {}".
Result<SaveNotes> save_settings(const std::filesystem::path& app_data_dir, const AppSettings& settings,
                                CredentialStore& store);

// The name of the provider's secret as the user knows it: "S3 secret key"
// or "WebDAV password".
std::string_view secret_label(const cloud_sync::CloudProvider& provider);

// The text save_settings writes: the record with the cloud secret emptied,
// pretty-printed.
std::string settings_file_text(const AppSettings& settings);

// The SMTP password: the credential store's item, or else the legacy
// ".smtp_credential" file in `app_data_dir` (trimmed of white space). A
// password found in that file is moved into the store and the file removed
// once the store has confirmed it. Never fails: nothing found is "".
std::string read_smtp_password(const std::filesystem::path& app_data_dir, CredentialStore& store);

// Stores the SMTP password (an empty one removes the item). Once the store has
// taken it, a legacy ".smtp_credential" file, now outdated, is removed.
Status store_smtp_password(const std::filesystem::path& app_data_dir, CredentialStore& store,
                           std::string_view password);

}  // namespace korvel::settings
