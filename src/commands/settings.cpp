// The settings, preset and error-log commands: thin bodies over the settings
// file and the in-memory settings, the preset store, the job store and the
// error log. Each holds at most one lock of AppState at a time.
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "commands/dispatcher.hpp"
#include "commands/jobs.hpp"
#include "hash/algorithm.hpp"
#include "notify/notify.hpp"
#include "store/error_log.hpp"
#include "store/job_store.hpp"
#include "store/preset.hpp"
#include "store/settings.hpp"
#include "util/text.hpp"
#include "workflow/offload_config.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;

namespace {

// Looked for directly in the app data directory, and deleted by a reset of the settings.
constexpr const char* kLegacySmtpFile = ".smtp_credential";

// ---- settings

Answer get_settings(AppState& state) {
    // A lock that cannot be taken rejects the call; it does not answer a failed CommandResult.
    auto settings = KTRY(state.settings.lock());
    return CommandResult::ok(settings->to_json()).to_json();
}

// The answer of a save whose file was written but whose secret the
// credential store refused: which secret, and why.
std::string secret_not_stored_text(std::string_view secret, const Error& error) {
    // With a cause present, its whole chain is the reason and the error's own top message is left
    // out, since the sentence below already says what failed. Without one, the top message is all
    // there is.
    const std::string reason = error.cause() ? error.cause()->chain() : error.top_message();
    return fmt::format(
        "Settings saved, but the {} was not stored in the credential store: {}. It is kept for this session "
        "only: enter it again once the credential store can be reached.",
        secret, reason);
}

// The reason an address of the e-mail settings could never be used (a
// list, a line break, a text too long for one header line); none when it
// can. An empty address is "not configured" and passes.
std::optional<Error> mailbox_problem(const json::Json& given, const std::string& text) {
    // The parser decides; the length is looked at only after it has refused, to choose the more
    // exact of the two messages.
    if (text.empty() || notify::parse_mailbox(text)) return std::nullopt;
    if (text.size() > notify::kMaxMailboxLength)
        return Error(
            ErrorKind::Refused,
            fmt::format("invalid value: a text of {} characters, expected one mailbox of at most {} characters",
                        text.size(), notify::kMaxMailboxLength));
    return json::invalid_value(given,
                               "one mailbox on one line, such as \"dit@studio.example\" or \"DIT "
                               "<dit@studio.example>\"");
}

// The settings as the Settings view saves them: read by the record's own
// rules, and refused, naming the field, when their e-mail part could never
// send (a port outside 1 to 65535, a "to" or "from" that is not one mailbox)
// instead of being saved and refused at the first send.
struct SettingsToSave {
    // The record as AppSettings reads it, held only once the port and both addresses have passed.
    settings::AppSettings value;

    // Works in two passes: the port is checked on the raw JSON, so that the refusal can show the
    // number as given, and the addresses are checked on the record that was read. What is missing
    // or of another type in the raw JSON is left to AppSettings::from_json.
    static Result<SettingsToSave> from_json(const json::Json& v) {
        const json::Json* email = nullptr;
        if (v.is_object())
            if (auto it = v.find("email"); it != v.end() && it->is_object()) email = &*it;
        if (email)
            if (auto port = email->find("smtpPort"); port != email->end() && port->is_number_integer()) {
                // The unsigned branch tests both ends at once: 0 - 1 wraps to the largest 64-bit
                // value and fails, 65535 - 1 is 65534 and passes, 65536 - 1 is 65535 and fails. A
                // signed value needs both comparisons, because -1 must not be read as unsigned.
                const bool usable = port->is_number_unsigned()
                                        ? port->get<std::uint64_t>() - 1 < 65535
                                        : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
                // The keys are added from the inside out: "smtpPort" first, then "email" around
                // it.
                if (!usable)
                    return fail(json::at_key(json::at_key(json::invalid_value(*port, "an SMTP port from 1 to 65535"),
                                                          "smtpPort"),
                                             "email"));
            }
        settings::AppSettings read = KTRY(settings::AppSettings::from_json(v));
        // These pointers reach into `read`, so the loop must be finished before `read` is moved
        // into the result.
        const std::pair<const char*, const std::string*> addresses[] = {{"toAddress", &read.email.to_address},
                                                                        {"fromAddress", &read.email.from_address}};
        // The text tested is the one in the record, while the raw JSON value serves only the
        // message, as null when the key is absent. The first problem ends the loop: with both
        // addresses unusable, "toAddress" is the one named.
        for (const auto& [key, text] : addresses)
            if (auto problem = mailbox_problem(email ? email->value(key, json::Json()) : json::Json(), *text))
                return fail(json::at_key(json::at_key(*problem, key), "email"));
        return SettingsToSave{std::move(read)};
    }
};

// The refusal of a preset or settings record that names a hash algorithm
// Korvel does not offer; none when every name is offered.
std::optional<CommandResult> refuse_unknown_algorithms(const std::vector<std::string>& names) {
    // Only the error matters here: the parsed algorithms are dropped and the record keeps its
    // names as text.
    if (auto parsed = hash_engine::parse_algorithm_names(names); !parsed) return CommandResult::err(parsed.error());
    return std::nullopt;
}

Answer save_settings(AppState& state, settings::AppSettings received) {
    // Checked before anything is written, so a refused record leaves both the file and the
    // in-memory settings as they were.
    if (auto refused = refuse_unknown_algorithms(received.offload.hash_algorithms)) return refused->to_json();
    // The file first: the in-memory settings change only once it is written.
    const settings::SaveNotes notes = KTRY(settings::save_settings(state.app_data_dir, received, *state.credentials));
    // Worked out now because `received` is moved from below, and the label is needed after that.
    const std::string secret(settings::secret_label(received.cloud.provider));
    {
        // The lock covers the assignment alone; the file was written without it.
        auto settings = KTRY(state.settings.lock());
        *settings = std::move(received);
    }
    // By this point the file and the in-memory settings both hold the new values. The failure
    // answered here reports the secret and undoes nothing.
    if (notes.secret_not_stored)
        return CommandResult::err(secret_not_stored_text(secret, *notes.secret_not_stored)).to_json();
    return CommandResult::ok(true).to_json();
}

Answer reset_settings(AppState& state) {
    const settings::AppSettings defaults = settings::AppSettings::defaults();
    // The stored SMTP password goes with the settings that named it; a
    // password that cannot be removed now is no reason to keep the rest.
    (void)state.credentials->remove(credential_accounts::smtp_password);
    // The overload with an error code does not throw on a file system error, and `ec` is not read:
    // a file that is absent or cannot be deleted does not stop the reset.
    std::error_code ec;
    fs::remove(state.app_data_dir / kLegacySmtpFile, ec);

    (void)KTRY(settings::save_settings(state.app_data_dir, defaults, *state.credentials));
    // Reached only when the defaults are in the file; a failed write has already returned and left
    // the in-memory settings alone.
    auto settings = KTRY(state.settings.lock());
    *settings = defaults;
    // Answers the defaults themselves, in the same form as get_settings, so the caller needs no
    // second call to show them.
    return CommandResult::ok(defaults.to_json()).to_json();
}

Answer save_smtp_password(AppState& state, const std::string& password) {
    // The password is stored before the flag is touched: when that fails, the call is rejected
    // with the same error kind and the settings do not change.
    if (Status stored = settings::store_smtp_password(state.app_data_dir, *state.credentials, password); !stored)
        return fail(stored.error().kind(), "The SMTP password was not saved: {}", stored.error().chain());
    // Held through the write below, so the settings written are the ones just flagged, with no
    // other change slipping in between.
    auto settings = KTRY(state.settings.lock());
    // An empty password counts as none: "" sets the flag to false, any other text sets it to true.
    settings->email.smtp_password_set = !password.empty();
    (void)KTRY(settings::save_settings(state.app_data_dir, *settings, *state.credentials));
    return CommandResult::ok(true).to_json();
}

// ---- presets

json::OJson preset_list(const std::vector<preset::WorkflowPreset>& presets) {
    // Made an array explicitly: a default JSON value is null, and an empty list has to reach the
    // caller as [].
    json::OJson list = json::OJson::array();
    for (const auto& p : presets) list.push_back(p.to_json());
    return list;
}

// The text of a failure of the preset store: a damaged file says what to do.
std::string preset_failure_text(const AppState& state, const Error& error) {
    // Any other kind of failure keeps its own short message; the advice below fits a damaged file
    // alone.
    if (!error.is(ErrorKind::Damaged)) return error.top_message();
    return fmt::format(
        "The presets file {} is damaged ({}): no preset can be saved until it is moved aside (Korvel keeps it "
        "under a stamped name and starts again from the built-in presets) or mended by hand",
        text::quoted(state.app_data_dir / "presets.json"), error.chain());
}

// Unlike the other preset commands, which answer a failed CommandResult, this one rejects the call
// when the store cannot be read, with the text that preset_failure_text makes.
Answer list_presets(AppState& state) {
    auto loaded = preset::load_presets(state.app_data_dir);
    if (!loaded) return fail(loaded.error().kind(), preset_failure_text(state, loaded.error()));
    std::vector<preset::WorkflowPreset> presets = std::move(*loaded);
    // An empty result is taken as nothing stored yet, whatever the reason for it, and is filled
    // with the built-in presets.
    if (presets.empty()) {
        presets = preset::builtin_presets();
        // Written before they are answered: if the write fails the call is rejected, so the caller
        // is not shown presets that were not saved.
        KTRY(preset::save_presets(state.app_data_dir, presets));
    }
    return CommandResult::ok(preset_list(presets)).to_json();
}

// Shared by create, update and save_job_as_preset, so that a damaged presets file gives the same
// advice from each of them.
CommandResult preset_answer(const AppState& state, const Result<preset::WorkflowPreset>& stored) {
    if (!stored) return CommandResult::err(preset_failure_text(state, stored.error()));
    return CommandResult::ok(stored->to_json());
}

Answer move_presets_aside(AppState& state) {
    // The current time is passed in for the stamped name; the answer is the path the file was kept
    // under.
    auto kept = preset::move_presets_aside(state.app_data_dir, std::chrono::system_clock::now());
    if (!kept) return CommandResult::err(kept.error()).to_json();
    return CommandResult::ok(text::path_text(*kept)).to_json();
}

// The options of a job's stored configuration as a new preset.
preset::WorkflowPreset preset_from_config(const workflow::OffloadConfig& config, std::string name) {
    preset::WorkflowPreset p;
    // A fresh id at each call: saving the same job twice builds two presets with different ids,
    // even under one name.
    p.id = text::random_uuid();
    p.name = std::move(name);
    p.description.clear();
    // Emptied before the loop appends, so the list holds the job's algorithms and nothing a new
    // preset may start with. The destination paths below are treated the same way.
    p.hash_algorithms.clear();
    // The configuration holds algorithm values and a preset holds their names, so each is turned
    // back into text.
    for (auto a : config.hash_algorithms) p.hash_algorithms.emplace_back(hash_engine::name(a));
    p.generate_proxies = config.generate_proxies;
    p.proxy_config = config.proxy_config;
    // Set to a fixed value, not taken from the job's configuration.
    p.auto_export_report = false;
    p.source_verify = config.source_verify;
    p.post_verify = config.post_verify;
    p.generate_mhl = config.generate_mhl;
    p.buffer_size = config.buffer_size;
    p.max_retries = config.max_retries;
    p.cascade = config.cascade;
    p.default_dest_paths.clear();
    for (const fs::path& d : config.dest_paths) p.default_dest_paths.push_back(text::path_text(d));
    return p;
}

Answer save_job_as_preset(AppState& state, const std::string& job_id, std::string preset_name) {
    // Declared outside the block so that it outlives the database guard, which is released before
    // the preset file is written.
    workflow::OffloadConfig config;
    {
        auto guard = KTRY(state.db->lock());
        auto stored = job_store::get_job_config(*guard, job_id);
        // Three outcomes are kept apart: a failed read rejects the call, a job with no stored
        // configuration answers a failed CommandResult, and text that does not parse rejects the
        // call as damaged.
        if (!stored) return fail(with_no_rows_text(stored.error()));
        if (!*stored) return CommandResult::err("No saved configuration for this job").to_json();
        auto parsed = workflow::OffloadConfig::from_json_text(**stored);
        if (!parsed) return fail(ErrorKind::Damaged, "Invalid config JSON: {}", parsed.error().top_message());
        config = std::move(*parsed);
    }
    // The preset goes through the same create_preset as one sent by the caller, so a failure of
    // the store is worded alike.
    return preset_answer(state,
                         preset::create_preset(state.app_data_dir, preset_from_config(config, std::move(preset_name))))
        .to_json();
}

// ---- error log

Answer get_error_log(AppState& state, const error_log::ErrorLogFilter& filter) {
    auto guard = KTRY(state.db->lock());
    auto entries = error_log::query_error_log(*guard, filter);
    // A failed query is answered as a failed CommandResult, whereas a lock that cannot be taken
    // has already rejected the call.
    if (!entries) return CommandResult::err(entries.error()).to_json();
    json::OJson list = json::OJson::array();
    for (const auto& e : *entries) list.push_back(e.to_json());
    return CommandResult::ok(std::move(list)).to_json();
}

Answer resolve_error_entry(AppState& state, std::int64_t id) {
    auto guard = KTRY(state.db->lock());
    auto marked = error_log::resolve_error_entry(*guard, id);
    // The answer is a fixed sentence; the reason held in `marked` is not passed on.
    if (!marked) return CommandResult::err("Failed to resolve error log entry").to_json();
    return CommandResult::ok(*marked).to_json();
}

Answer get_error_log_summary(AppState& state) {
    auto guard = KTRY(state.db->lock());
    // There is no failure branch because the summary comes back as a plain value, not as a Result.
    return CommandResult::ok(error_log::error_log_summary(*guard).to_json()).to_json();
}

Answer clear_error_log_entries(AppState& state, std::optional<std::uint32_t> older_than_days) {
    auto guard = KTRY(state.db->lock());
    // The optional is handed over as it came, so an absent age is left for clear_error_log to
    // interpret.
    auto deleted = error_log::clear_error_log(*guard, older_than_days);
    if (!deleted) return CommandResult::err(deleted.error()).to_json();
    return CommandResult::ok(*deleted).to_json();
}

}  // namespace

// Ties each command name to its mode, its payload keys and its body. The types listed in `keys`
// read the payload before the body runs, so a bad value is refused without reaching the functions
// above.
void register_settings_commands(Table& table) {
    using preset::WorkflowPreset;
    table.add<Needs::State>("get_settings", Mode::Sync, keys<>(), [](AppState& s) { return get_settings(s); });
    // Read as SettingsToSave, not as AppSettings, which is what brings in the port and address
    // checks; the body then gets the plain record.
    table.add<Needs::State>("save_settings", Mode::Sync, keys<SettingsToSave>("settings"),
                            [](AppState& s, SettingsToSave v) { return save_settings(s, std::move(v.value)); });
    table.add<Needs::State>("reset_settings", Mode::Sync, keys<>(), [](AppState& s) { return reset_settings(s); });
    table.add<Needs::State>("save_smtp_password", Mode::Sync, keys<std::string>("password"),
                            [](AppState& s, std::string p) { return save_smtp_password(s, p); });

    table.add<Needs::State>("list_presets", Mode::Sync, keys<>(), [](AppState& s) { return list_presets(s); });
    table.add<Needs::State>("create_preset", Mode::Sync, keys<WorkflowPreset>("presetData"),
                            [](AppState& s, WorkflowPreset p) {
                                // Comes before the store is touched. Both returns are a
                                // CommandResult, as they must be for the lambda's return type to
                                // be deduced.
                                if (auto refused = refuse_unknown_algorithms(p.hash_algorithms)) return *refused;
                                return preset_answer(s, preset::create_preset(s.app_data_dir, std::move(p)));
                            });
    table.add<Needs::State>("update_preset", Mode::Sync, keys<WorkflowPreset>("presetData"),
                            [](AppState& s, WorkflowPreset p) {
                                if (auto refused = refuse_unknown_algorithms(p.hash_algorithms)) return *refused;
                                return preset_answer(s, preset::update_preset(s.app_data_dir, std::move(p)));
                            });
    table.add<Needs::State>("delete_preset", Mode::Sync, keys<std::string>("presetId"),
                            [](AppState& s, std::string id) {
                                auto deleted = preset::delete_preset(s.app_data_dir, id);
                                // Worded by the same helper as create and update, though it cannot
                                // go through preset_answer: there is no preset to send back.
                                if (!deleted) return CommandResult::err(preset_failure_text(s, deleted.error()));
                                return CommandResult::ok(true);
                            });
    table.add<Needs::State>("move_presets_aside", Mode::Sync, keys<>(),
                            [](AppState& s) { return move_presets_aside(s); });
    table.add<Needs::State>("save_job_as_preset", Mode::Sync, keys<std::string, std::string>("jobId", "presetName"),
                            [](AppState& s, std::string id, std::string name) {
                                return save_job_as_preset(s, id, std::move(name));
                            });

    // From here on the commands are Async, like the report commands, so waiting for the database
    // lock does not hold up the window's main thread.
    table.add<Needs::State>("get_error_log", Mode::Async, keys<error_log::ErrorLogFilter>("filter"),
                            [](AppState& s, error_log::ErrorLogFilter f) { return get_error_log(s, f); });
    table.add<Needs::State>("resolve_error_entry", Mode::Async, keys<std::int64_t>("id"),
                            [](AppState& s, std::int64_t id) { return resolve_error_entry(s, id); });
    table.add<Needs::State>("get_error_log_summary", Mode::Async, keys<>(),
                            [](AppState& s) { return get_error_log_summary(s); });
    // The key is optional: a payload without "olderThanDays" arrives as an empty value and is not
    // refused.
    table.add<Needs::State>("clear_error_log_entries", Mode::Async, keys<std::optional<std::uint32_t>>("olderThanDays"),
                            [](AppState& s, std::optional<std::uint32_t> days) {
                                return clear_error_log_entries(s, days);
                            });
}

}  // namespace korvel::commands
