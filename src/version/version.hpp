// The running build's version record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvel::version {

// Written in JSON as "dev", "alpha", "beta", "rc", "stable".
enum class ReleaseChannel { Dev, Alpha, Beta, Rc, Stable };

std::string_view channel_name(ReleaseChannel channel);

// The channel of a pre-release label (case-sensitive prefixes): none is
// stable, "alpha…" alpha, "beta…" beta, "rc…" rc, anything else dev.
ReleaseChannel channel_of(const std::optional<std::string>& pre_release);

// The facts fixed when the executable is built.
struct BuildInputs {
    std::string package_version;             // "1.4.0"
    std::optional<std::string> pre_release;  // "beta.11"
    std::optional<std::string> commit;       // short commit hash
    std::optional<std::string> build_date;   // YYYYMMDD
};

struct VersionInfo {
    std::string version;  // without pre-release: "1.4.0"
    std::optional<std::string> pre_release;
    std::optional<std::string> build_meta;  // "{date}.{commit}", or either alone
    ReleaseChannel channel = ReleaseChannel::Stable;
    std::string full_string;  // 1.4.0-beta.11+20260512.e8341c3
    std::optional<std::string> git_hash;
    std::optional<std::string> build_time;

    // The record of this build; built afresh on every call, never fails.
    static VersionInfo current();

    // The record for the given build facts.
    static VersionInfo from_inputs(const BuildInputs& inputs);

    // Cuts a version text at its first "+", then splits it at its first "-"
    // when something follows it: "2.0.0-rc.1+x" -> ("2.0.0", "rc.1"),
    // "1.0.0-" -> ("1.0.0-", none).
    static std::pair<std::string, std::optional<std::string>> split_pre_release(std::string_view text);

    // {version, preRelease, buildMeta, channel, fullString, gitHash,
    // buildTime} in this order; absent texts are null.
    nlohmann::ordered_json to_json() const;

    bool operator==(const VersionInfo&) const = default;
};

}  // namespace korvel::version
