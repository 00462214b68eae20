/*
 * Assembles the version record of the running build from the facts compiled into it. current()
 * wraps the build_info macros in BuildInputs, and from_inputs derives everything else: it splits
 * the package version, settles the pre-release label, and builds channel, metadata and full string
 * from those. No state is kept between calls. The update check takes its running version from the
 * full string, so the "-" and "+" layout made here matters there.
 */
#include "version/version.hpp"

#include "build_info.hpp"

namespace korvel::version {
namespace {

// Turns an empty build fact into none, so that from_inputs does not write a bare "-" or "+" into
// the full string.
std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace

std::string_view channel_name(ReleaseChannel channel) {
    switch (channel) {
        case ReleaseChannel::Dev: return "dev";
        case ReleaseChannel::Alpha: return "alpha";
        case ReleaseChannel::Beta: return "beta";
        case ReleaseChannel::Rc: return "rc";
        case ReleaseChannel::Stable: return "stable";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "dev";
}

ReleaseChannel channel_of(const std::optional<std::string>& pre_release) {
    if (!pre_release) return ReleaseChannel::Stable;
    const std::string_view p = *pre_release;
    if (p.starts_with("alpha")) return ReleaseChannel::Alpha;
    if (p.starts_with("beta")) return ReleaseChannel::Beta;
    if (p.starts_with("rc")) return ReleaseChannel::Rc;
    return ReleaseChannel::Dev;
}

std::pair<std::string, std::optional<std::string>> VersionInfo::split_pre_release(std::string_view text) {
    // Cut before the "-" search, so that a dash inside the build metadata does not start a
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    const auto dash = text.find('-');
    if (dash != std::string_view::npos && dash + 1 < text.size())
        return {std::string(text.substr(0, dash)), std::string(text.substr(dash + 1))};
    return {std::string(text), std::nullopt};
}

VersionInfo VersionInfo::from_inputs(const BuildInputs& in) {
    VersionInfo v;
    // Metadata in the package version is lost in this split; build_meta comes from the date and
    // commit alone.
    auto [version, embedded_pre] = split_pre_release(in.package_version);
    v.version = std::move(version);
    // A label set by the build wins; a version text carrying its own
    // pre-release part keeps it when the build sets none.
    v.pre_release = in.pre_release ? in.pre_release : embedded_pre;
    v.git_hash = in.commit;
    v.build_time = in.build_date;
    if (in.build_date && in.commit) v.build_meta = *in.build_date + "." + *in.commit;
    else if (in.build_date) v.build_meta = in.build_date;
    else if (in.commit) v.build_meta = in.commit;
    // Taken from the label settled above, so a version text of "2.0.0-rc.1" with no label set by
    // the build gives Rc.
    v.channel = channel_of(v.pre_release);
    v.full_string = v.version;
    // The label must come before the metadata, because readers of this string cut it at the first
    // "+".
    if (v.pre_release) v.full_string += "-" + *v.pre_release;
    if (v.build_meta) v.full_string += "+" + *v.build_meta;
    return v;
}

VersionInfo VersionInfo::current() {
    return from_inputs(BuildInputs{
        .package_version = KORVEL_BUILD_PACKAGE_VERSION,
        .pre_release = non_empty(KORVEL_BUILD_PRE_RELEASE),
        .commit = non_empty(KORVEL_BUILD_COMMIT),
        .build_date = non_empty(KORVEL_BUILD_DATE),
    });
}

nlohmann::ordered_json VersionInfo::to_json() const {
    const auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = version;
    j["preRelease"] = opt(pre_release);
    j["buildMeta"] = opt(build_meta);
    j["channel"] = std::string(channel_name(channel));
    j["fullString"] = full_string;
    j["gitHash"] = opt(git_hash);
    j["buildTime"] = opt(build_time);
    return j;
}

}  // namespace korvel::version
