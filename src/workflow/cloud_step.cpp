// The cloud step of an offload: the hash lists, thumbnails and proxies of
// the job uploaded one after another below the job's own remote folder.
#include <fcntl.h>

#include "cloud_sync/cloud_client.hpp"
#include "files/file_calls.hpp"
#include "platform/credential_store.hpp"
#include "store/task_queries.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;

namespace {

// The client's text and, after ": ", the reason beneath it (a time-out, the
// server's answer), which tells the user what to fix.
std::string with_cause(const Error& error) {
    if (!error.cause() || error.cause()->top_message().empty()) return error.top_message();
    return error.top_message() + ": " + error.cause()->top_message();
}

// The error of a failed upload as the run keeps it: its kind, code and
// causes, worded as with_cause words it.
Error cause_of(const Error& error) { return Error(error.kind(), with_cause(error), error); }

Event cloud_phase(std::string message) {
    return Event::PhaseChanged{OffloadPhase::CloudSync, std::move(message), std::nullopt};
}

// Whether the file of an upload is there: asked through the held folder of
// the destination it lies on (a proxy; nothing is there once its drive
// left), by its path elsewhere (a thumbnail in the application's data).
bool upload_source_there(const StepInput& in, const fs::path& local) {
    if (const Destination* d = in.drives.holding(text::path_text(local))) return d->stat(local, false).has_value();
    return files::calls_or_system(in.files).stat_path(local, false).has_value();
}

// Uploads `local`: a file on a destination is read through its held folder
// (never what its path leads to once its drive left), any other by its path.
Status upload(const StepInput& in, const cloud_sync::CloudClient& client, const fs::path& local,
              const std::string& remote) {
    const Destination* d = in.drives.holding(text::path_text(local));
    if (!d) return client.upload_file(local, remote);
    auto opened = [&]() -> Result<UniqueFd> {
        KTRY(d->check());
        return d->file(local).open_to_read(O_NONBLOCK);
    }();
    if (!opened)
        return fail(Error(opened.error().kind(), fmt::format("Failed to open local file {}", text::quoted(local)),
                          std::move(opened).error()));
    return client.upload_file(*opened, remote);
}

}  // namespace

std::string cloud_job_folder(std::string_view remote_path, std::string_view job_id) {
    std::string base(remote_path);
    while (base.ends_with('/')) base.pop_back();
    return base + "/" + std::string(job_id);
}

std::string cloud_mhl_folder(const std::vector<fs::path>& dest_paths, const fs::path& manifest) {
    const std::string path = text::path_text(manifest);
    for (std::size_t i = 0; i < dest_paths.size(); ++i) {
        std::string root = text::path_text(dest_paths[i]);
        while (root.ends_with('/')) root.pop_back();
        if (!path.starts_with(root + "/")) continue;
        const std::string name = root.substr(root.rfind('/') + 1);
        return name.empty() ? fmt::format("MHL/{}", i + 1) : fmt::format("MHL/{}_{}", i + 1, name);
    }
    return "MHL";
}

Status run_cloud_sync(const StepInput& in, const CloudAccess& access, const std::vector<fs::path>& manifests) {
    const cloud_sync::CloudConfig& cloud = in.config.cloud_config;
    if (!cloud.enabled) return ok();
    in.emit(cloud_phase("Initializing cloud synchronization..."));

    // The job's own provider; its secret was left out of the stored
    // configuration and lives in the credential store.
    cloud_sync::CloudProvider provider = cloud.provider;
    if (provider.secret().empty() && access.credentials) {
        if (auto stored = access.credentials->get(provider.secret_account()); stored && *stored)
            provider.secret() = **stored;
    }
    auto client = cloud_sync::CloudClient::create(provider, access.timeouts);
    if (!client) {
        in.notes.warn({WarningKind::CloudUnavailable, std::string(), cause_of(client.error())});
        return ok();
    }

    // Every upload of the step, known before the first begins: the hash
    // lists, then the thumbnails and proxies whose files are there. The
    // database is held for each list's query only, never across an upload;
    // a lock that cannot be taken gives an empty list.
    const std::string job_folder = cloud_job_folder(cloud.remote_path, in.config.job_id);
    std::vector<std::pair<fs::path, std::string>> uploads;
    // Each destination's hash lists in a folder of their own, so lists of
    // the same name from different destinations never replace each other.
    for (const fs::path& manifest : manifests) {
        if (manifest.filename().empty()) continue;
        uploads.emplace_back(manifest,
                             fmt::format("{}/{}/{}", job_folder, cloud_mhl_folder(in.config.dest_paths, manifest),
                                         text::path_text(manifest.filename())));
    }
    using PathList = Result<std::optional<std::vector<std::string>>> (TaskLedger::*)() const;
    const auto list_uploads = [&](PathList list, std::string_view folder) -> Status {
        const std::vector<std::string> paths = KTRY((in.tasks.*list)()).value_or(std::vector<std::string>{});
        for (const std::string& path : paths) {
            const fs::path local(path);
            if (!upload_source_there(in, local)) continue;
            uploads.emplace_back(local, fmt::format("{}/{}/{}", job_folder, folder, text::path_text(local.filename())));
        }
        return ok();
    };
    KTRY(list_uploads(&TaskLedger::thumbnail_paths, "Thumbnails"));
    if (cloud.sync_proxies) KTRY(list_uploads(&TaskLedger::proxy_paths, "Proxies"));

    std::uint64_t failures = 0;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        const auto& [local, remote] = uploads[i];
        // The card says what is being uploaded for as long as it takes.
        in.emit(cloud_phase(
            fmt::format("Uploading {} ({}/{})...", text::path_text(local.filename()), i + 1, uploads.size())));
        if (Status up = upload(in, *client, local, remote); !up) {
            ++failures;
            const Warning failed{WarningKind::UploadFailed, text::path_text(local), cause_of(up.error())};
            KLOG_WARN(kLogTarget, "{}", failed.text());
            in.notes.warn(failed);
        }
    }

    in.emit(cloud_phase(failures == 0
                            ? std::string("Cloud synchronization completed")
                            : fmt::format("Cloud synchronization completed with {} failed upload(s)", failures)));
    return ok();
}

}  // namespace korvel::workflow
