// start_offload: a new offload job from the new-offload dialog.
#include <system_error>

#include "commands/checks.hpp"
#include "commands/offload.hpp"
#include "files/source_paths.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "volume/volume.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using workflow::ConflictAction;

namespace {

// Reads element `i` of an array-form record.
template <class T>
Status element(const json::Json& array, std::size_t i, T& out) {
    auto value = json::read<T>(array[i]);
    if (!value) return fail(json::at_index(value.error(), i));
    out = std::move(*value);
    return ok();
}

// An optional element: null is the same as leaving it out.
template <class T>
Status element(const json::Json& array, std::size_t i, std::optional<T>& out) {
    if (array[i].is_null()) {
        out.reset();
        return ok();
    }
    T value{};
    KTRY(element(array, i, value));
    out = std::move(value);
    return ok();
}

Status check_length(const json::Json& array, std::size_t expected, std::string_view what) {
    if (array.size() != expected)
        return fail(json::invalid_length(array.size(), fmt::format("{} with {} elements", what, expected)));
    return ok();
}

// "skip", "overwrite" or "keepBoth"; also {"skip": null}.
Result<ConflictAction> read_action(const json::Json& v) {
    if (v.is_object() && v.size() == 1) {
        const auto it = v.begin();
        if (!it.value().is_null()) return fail(json::invalid_type(it.value(), "unit variant"));
        return workflow::read_conflict_action(json::Json(it.key()));
    }
    return workflow::read_conflict_action(v);
}

Answer start_offload(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                     const StartOffloadRequest& request) {
    if (request.dest_paths.empty()) return CommandResult::err(std::string(kNoDestinationText)).to_json();
    if (auto why = check_source_path(request.source_path)) return CommandResult::err(*why).to_json();

    // Proves the source exists, can be walked and holds a file to offload.
    // The card is held from before its walk: one that leaves while it is
    // walked (whose mount folder then holds nothing) is no empty card, and
    // its run ends as a run whose card left does.
    std::shared_ptr<const volume::MountGuard> card = hold_card(request.source_path);
    if (auto size = scan_source_size_inner(request.source_path); !size && (!card || card->still_there()))
        return CommandResult::err(size.error()).to_json();

    // A destination that overlaps a folder being read or written would have
    // files overwritten or truncated while they are copied.
    auto paths = check_request_paths(request.source_path, request.dest_paths);
    if (!paths) return CommandResult::err(paths.error()).to_json();

    std::string job_id = text::random_uuid();
    const settings::AppSettings settings = *KTRY(state.settings.lock());

    auto config = start_config(request, settings, state.app_data_dir, job_id);
    if (!config) return CommandResult::err(config.error()).to_json();
    OffloadLaunch launch;
    launch.config = std::move(*config);
    // Nothing is made for a run that cannot start beside the ones going on
    // (checked again, with the folders made, when it is registered).
    if (auto why = offloads_refused(state)) return CommandResult::err(*why).to_json();
    if (auto why = running->conflicts(*paths, request.source_path, launch.config.dest_paths))
        return CommandResult::err(*why).to_json();
    // Held from here to their seals: the run writes to these folders alone.
    auto destinations = open_run_destinations(launch.config, *paths, state.file_calls);
    if (!destinations) return CommandResult::err(destinations.error()).to_json();
    launch.destinations = std::move(*destinations);
    launch.paths = std::move(*paths);
    launch.source_drive = std::move(card);
    const Refusal refusal = KTRY(launch_offload(shell, state, running, std::move(launch)));
    if (refusal) return CommandResult::err(*refusal).to_json();
    return CommandResult::ok(job_id).to_json();
}

}  // namespace

std::shared_ptr<const volume::MountGuard> hold_card(const std::string& source_path) {
    auto folder = files::Folder::open(source_path);
    if (!folder) return nullptr;
    auto guard = volume::MountGuard::of(folder->fd(), source_path);
    if (!guard) return nullptr;
    return std::make_shared<const volume::MountGuard>(std::move(*guard));
}

fs::path canonical_folder(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = path.lexically_normal();
    return source_paths::normalize_root(resolved);
}

Result<ConflictResolution> ConflictResolution::from_json(const json::Json& v) {
    constexpr const char* kWhat = "struct ConflictResolution";
    ConflictResolution r;
    if (v.is_array()) {
        KTRY(check_length(v, 3, kWhat));
        KTRY(element(v, 0, r.rel_path));
        json::PathText dest;
        KTRY(element(v, 1, dest));
        r.dest_path = std::move(dest.value);
        auto action = read_action(v[2]);
        if (!action) return fail(json::at_index(action.error(), 2));
        r.action = *action;
        return r;
    }
    const json::Fields f = KTRY(json::Fields::of(v, kWhat));
    r.rel_path = KTRY(f.req<std::string>("relPath"));
    r.dest_path = KTRY(f.req<json::PathText>("destPath")).value;
    const json::Json* action = f.raw("action");
    if (!action) return fail(json::missing_field("action"));
    auto read = read_action(*action);
    if (!read) return fail(json::at_key(read.error(), "action"));
    r.action = *read;
    return r;
}

Result<StartOffloadRequest> StartOffloadRequest::from_json(const json::Json& v) {
    constexpr const char* kWhat = "struct StartOffloadRequest";
    StartOffloadRequest r;
    if (v.is_array()) {
        KTRY(check_length(v, 11, kWhat));
        json::PathText source;
        std::vector<json::PathText> dests;
        KTRY(element(v, 0, r.name));
        KTRY(element(v, 1, source));
        KTRY(element(v, 2, dests));
        r.source_path = std::move(source.value);
        r.dest_paths = json::path_values(std::move(dests));
        KTRY(element(v, 3, r.hash_algorithms));
        KTRY(element(v, 4, r.source_verify));
        KTRY(element(v, 5, r.post_verify));
        KTRY(element(v, 6, r.generate_mhl));
        KTRY(element(v, 7, r.cascade));
        KTRY(element(v, 8, r.conflict_resolutions));
        KTRY(element(v, 9, r.generate_proxies));
        KTRY(element(v, 10, r.proxy_config));
        return r;
    }
    const json::Fields f = KTRY(json::Fields::of(v, kWhat));
    r.name = KTRY(f.req<std::string>("name"));
    r.source_path = KTRY(f.req<json::PathText>("sourcePath")).value;
    r.dest_paths = json::path_values(KTRY(f.req<std::vector<json::PathText>>("destPaths")));
    r.hash_algorithms = KTRY(f.maybe<std::vector<std::string>>("hashAlgorithms"));
    r.source_verify = KTRY(f.maybe<bool>("sourceVerify"));
    r.post_verify = KTRY(f.maybe<bool>("postVerify"));
    r.generate_mhl = KTRY(f.maybe<bool>("generateMhl"));
    r.cascade = KTRY(f.maybe<bool>("cascade"));
    r.conflict_resolutions = KTRY(f.maybe<std::vector<ConflictResolution>>("conflictResolutions"));
    r.generate_proxies = KTRY(f.maybe<bool>("generateProxies"));
    r.proxy_config = KTRY(f.maybe<camera::transcode::ProxyConfig>("proxyConfig"));
    return r;
}

Result<workflow::OffloadConfig> start_config(const StartOffloadRequest& request, const settings::AppSettings& settings,
                                             const fs::path& app_data_dir, std::string job_id) {
    const settings::OffloadDefaults& defaults = settings.offload;

    // The request's list when it has one (even an empty one), else the
    // settings' list when not empty.
    std::vector<std::string> names;
    if (request.hash_algorithms) names = *request.hash_algorithms;
    else if (!defaults.hash_algorithms.empty()) names = defaults.hash_algorithms;
    else names = {"XXH64", "SHA256"};

    workflow::OffloadConfig config;
    config.job_id = std::move(job_id);
    config.job_name = request.name;
    config.source_path = request.source_path;
    config.dest_paths.assign(request.dest_paths.begin(), request.dest_paths.end());
    // A name Korvel does not offer is refused, never dropped: the job would
    // otherwise run with digests the user did not ask for.
    config.hash_algorithms = KTRY(hash_engine::parse_algorithm_names(names));
    if (config.hash_algorithms.empty()) config.hash_algorithms = {HashAlgorithm::XXH64, HashAlgorithm::SHA256};
    config.buffer_size = defaults.buffer_size;
    config.source_verify = request.source_verify.value_or(defaults.source_verify);
    config.post_verify = request.post_verify.value_or(defaults.post_verify);
    config.generate_mhl = request.generate_mhl.value_or(defaults.generate_mhl);
    config.max_retries = defaults.max_retries;
    config.cascade = request.cascade.value_or(defaults.cascade);
    if (request.conflict_resolutions)
        for (const ConflictResolution& r : *request.conflict_resolutions)
            config.conflict_resolutions.insert_or_assign(source_paths::conflict_key_for_dest_file(r.rel_path,
                                                                                                  r.dest_path),
                                                         r.action);
    config.app_data_dir = app_data_dir;
    config.generate_proxies = request.generate_proxies.value_or(false);
    config.proxy_config = request.proxy_config.value_or(camera::transcode::ProxyConfig{});
    config.cloud_config = settings.cloud;
    return config;
}

std::optional<Error> check_source_path(const std::string& source_path) {
    // A relative source would be read from wherever the program happens to
    // be running.
    if (!fs::path(source_path).is_absolute())
        return refused("Source path must be absolute: {}", text::quoted(source_path));
    return std::nullopt;
}

namespace {

// Why `dest` (given as `given`) may not be written for a job reading
// `source`; none when it may. Judged as folders where both are known.
std::optional<Error> source_overlap(const RunPaths& paths, const fs::path& canonical, const files::FolderPlace& place,
                                    const std::string& given, const std::string& source_path) {
    const bool by_place = place.known() && paths.source_place.known();
    if (by_place ? files::FolderPlace::same(place, paths.source_place) : canonical == paths.source)
        return refused("Destination {} is the source folder", text::quoted(given));
    if (by_place ? files::FolderPlace::same_or_inside(place, paths.source_place)
                 : is_same_or_inside(canonical, paths.source))
        return refused("Destination {} lies inside the source folder {}", text::quoted(given),
                       text::quoted(source_path));
    // A copy of the card's folder "CARD/x" would land on the card's own
    // file "x" when the destination is the card's parent.
    if (by_place ? files::FolderPlace::same_or_inside(paths.source_place, place)
                 : is_same_or_inside(paths.source, canonical))
        return refused("Destination {} holds the source folder {}", text::quoted(given), text::quoted(source_path));
    return std::nullopt;
}

// Why destination `i` may not be written with the earlier ones of one
// request; none when it may.
std::optional<Error> destination_overlap(const RunPaths& paths, const fs::path& canonical,
                                         const files::FolderPlace& place, const std::string& given,
                                         const std::vector<std::string>& dest_paths) {
    for (std::size_t i = 0; i < paths.destinations.size(); ++i) {
        const fs::path& earlier = paths.destinations[i];
        const files::FolderPlace& earlier_place = paths.destination_places[i];
        const bool by_place = place.known() && earlier_place.known();
        if (by_place ? files::FolderPlace::same(place, earlier_place) : canonical == earlier)
            return refused("Destination {} is the same folder as destination {}", text::quoted(given),
                           text::quoted(dest_paths[i]));
        const bool nested = by_place ? files::FolderPlace::same_or_inside(place, earlier_place) ||
                                           files::FolderPlace::same_or_inside(earlier_place, place)
                                     : is_same_or_inside(canonical, earlier) || is_same_or_inside(earlier, canonical);
        if (nested)
            return refused("Destinations {} and {} are nested: one lies inside the other", text::quoted(dest_paths[i]),
                           text::quoted(given));
    }
    return std::nullopt;
}

}  // namespace

Result<RunPaths> check_request_paths(const std::string& source_path, const std::vector<std::string>& dest_paths) {
    if (auto why = check_source_path(source_path)) return fail(std::move(*why));
    RunPaths paths;
    paths.source = canonical_folder(source_path);
    paths.source_place = files::FolderPlace::of(source_path);
    for (const std::string& given : dest_paths) {
        const fs::path dest(given);
        // A relative destination would land wherever the program happens to
        // be running from.
        if (!dest.is_absolute()) return fail(refused("Destination path must be absolute: {}", text::quoted(given)));
        const fs::path canonical = canonical_folder(dest);
        const files::FolderPlace place = files::FolderPlace::of(dest);
        if (auto why = source_overlap(paths, canonical, place, given, source_path)) return fail(std::move(*why));
        // An unplugged drive's folder would be made again on the system disk.
        if (auto why = volume::unmounted_destination_problem(dest))
            return fail(Error(ErrorKind::Refused, std::move(*why)));
        if (auto why = destination_overlap(paths, canonical, place, given, dest_paths)) return fail(std::move(*why));
        paths.destinations.push_back(canonical);
        paths.destination_places.push_back(place);
    }
    return paths;
}

Result<std::shared_ptr<workflow::DestinationSet>> open_run_destinations(const workflow::OffloadConfig& config,
                                                                        RunPaths& paths,
                                                                        std::shared_ptr<const files::FileCalls> calls) {
    std::vector<fs::path> roots;
    for (const fs::path& dest : config.dest_paths) roots.push_back(source_paths::normalize_root(dest));
    auto set = workflow::DestinationSet::open(roots, true, std::move(calls));
    if (!set) return fail(std::move(set).error());
    // The folders as they are held now (made where they were missing): what
    // the other runs are compared with while this one runs.
    for (std::size_t i = 0; i < (*set)->size() && i < paths.destination_places.size(); ++i)
        if ((*set)->at(i).usable()) paths.destination_places[i] = files::FolderPlace{(*set)->at(i).lineage(), {}};
    return std::move(*set);
}

void register_offload_commands(Table& table, std::shared_ptr<RunningPaths> running) {
    register_rerun_commands(table, running, std::make_shared<JobClaims>());
    table.add<Needs::AppAndState>("start_offload", Mode::Async, keys<StartOffloadRequest>("request"),
                                  [running = std::move(running)](shell::Shell& shell, AppState& state,
                                                                 StartOffloadRequest request) {
                                      return start_offload(shell, state, running, request);
                                  });
}

}  // namespace korvel::commands
