/*
 * Checks how a version is taken apart, assigned to a release channel and put together again.
 * Tables cover the split and the channel rule on their own, then from_inputs, which derives build
 * metadata, full string and channel from four build inputs. The last tests hold the JSON text and
 * the values compiled into this build.
 */
#include "version/version.hpp"

#include <gtest/gtest.h>

namespace korvel::version {
namespace {

using Opt = std::optional<std::string>;

TEST(Version, SplitPreRelease) {
    struct Case {
        const char* in;
        const char* version;
        Opt pre;
    };
    // Text after "+" is dropped first, then the first "-" divides the rest, so later hyphens
    // belong to the pre-release: "1.0.0-beta-2" gives "beta-2". Without the first step "1.0.0+b-x"
    // would be split inside its metadata.
    const Case cases[] = {
        {"1.4.0", "1.4.0", std::nullopt},     {"2.0.0-rc.1+20260512", "2.0.0", "rc.1"},
        {"1.0.0-", "1.0.0-", std::nullopt},    // nothing after the "-": kept whole
        {"1.0.0+b-x", "1.0.0", std::nullopt},  // the cut at "+" comes first
        {"1.0.0-beta-2", "1.0.0", "beta-2"},  {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto [v, pre] = VersionInfo::split_pre_release(c.in);
        EXPECT_EQ(v, c.version) << c.in;
        EXPECT_EQ(pre, c.pre) << c.in;
    }
}

TEST(Version, ChannelRule) {
    // The start of the text decides, so "rc1" counts without a dot. An empty pre-release is not
    // the same as none: the first is Dev, the second Stable.
    const std::pair<Opt, ReleaseChannel> cases[] = {
        {"alpha.2", ReleaseChannel::Alpha}, {"beta", ReleaseChannel::Beta},
        {"beta.11", ReleaseChannel::Beta},  {"rc1", ReleaseChannel::Rc},
        {"preview", ReleaseChannel::Dev},   {"Beta.1", ReleaseChannel::Dev},  // case-sensitive
        {"", ReleaseChannel::Dev},          {std::nullopt, ReleaseChannel::Stable},
    };
    for (const auto& [pre, channel] : cases) EXPECT_EQ(channel_of(pre), channel) << pre.value_or("<none>");
    const std::pair<ReleaseChannel, const char*> names[] = {{ReleaseChannel::Dev, "dev"},
                                                            {ReleaseChannel::Alpha, "alpha"},
                                                            {ReleaseChannel::Beta, "beta"},
                                                            {ReleaseChannel::Rc, "rc"},
                                                            {ReleaseChannel::Stable, "stable"}};
    for (const auto& [c, name] : names) EXPECT_EQ(channel_name(c), name);
}

TEST(Version, BuildMetadataAndFullString) {
    struct Case {
        BuildInputs in;
        Opt meta;
        const char* full;
        ReleaseChannel channel;
    };
    // Inputs are version, pre-release, commit and build date. The metadata puts the date before
    // the commit, joined by a dot when both are present; with neither it is absent, and the full
    // string then has no "+". In the last row the pre-release sits in the version text, and it
    // must set the channel without appearing twice.
    const Case cases[] = {
        {{"1.4.0", "beta.11", "e8341c3", "20260512"},
         "20260512.e8341c3",
         "1.4.0-beta.11+20260512.e8341c3",
         ReleaseChannel::Beta},
        {{"1.4.0", "beta.11", "e8341c3", std::nullopt}, "e8341c3", "1.4.0-beta.11+e8341c3", ReleaseChannel::Beta},
        {{"1.4.0", std::nullopt, std::nullopt, "20260512"}, "20260512", "1.4.0+20260512", ReleaseChannel::Stable},
        {{"1.4.0", "rc.2", std::nullopt, std::nullopt}, std::nullopt, "1.4.0-rc.2", ReleaseChannel::Rc},
        {{"2.0.0-alpha.1", std::nullopt, std::nullopt, std::nullopt},
         std::nullopt,
         "2.0.0-alpha.1",
         ReleaseChannel::Alpha},  // a pre-release part of the version text itself
    };
    for (const auto& c : cases) {
        const VersionInfo v = VersionInfo::from_inputs(c.in);
        EXPECT_EQ(v.build_meta, c.meta) << c.full;
        EXPECT_EQ(v.full_string, c.full);
        EXPECT_EQ(v.channel, c.channel) << c.full;
        EXPECT_EQ(v.git_hash, c.in.commit);
        EXPECT_EQ(v.build_time, c.in.build_date);
    }
}

TEST(Version, JsonFormKeepsKeyOrderAndNulls) {
    const VersionInfo v = VersionInfo::from_inputs({"1.4.0", "beta.11", "e8341c3", "20260512"});
    // The text is compared, so key order counts. Absent values are written as null and their keys
    // stay, so a reader finds the same seven keys in both forms.
    EXPECT_EQ(v.to_json().dump(),
              R"({"version":"1.4.0","preRelease":"beta.11","buildMeta":"20260512.e8341c3","channel":"beta",)"
              R"("fullString":"1.4.0-beta.11+20260512.e8341c3","gitHash":"e8341c3","buildTime":"20260512"})");
    const VersionInfo bare = VersionInfo::from_inputs({"1.4.0", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(bare.to_json().dump(), R"({"version":"1.4.0","preRelease":null,"buildMeta":null,"channel":"stable",)"
                                     R"("fullString":"1.4.0","gitHash":null,"buildTime":null})");
}

TEST(Version, CurrentIsThisBuild) {
    const VersionInfo a = VersionInfo::current();
    EXPECT_EQ(a, VersionInfo::current());
    // Must be changed together with the version number of the build.
    EXPECT_EQ(a.version, "1.4.0");
    // Feeding the build's own four inputs back in must give an equal object, which shows that the
    // other fields are purely derived from them.
    EXPECT_EQ(a, VersionInfo::from_inputs({"1.4.0", a.pre_release, a.git_hash, a.build_time}));
    // Fatal on failure, because the next line dereferences the value.
    ASSERT_TRUE(a.build_time.has_value());
    EXPECT_EQ(a.build_time->size(), 8u);  // YYYYMMDD
}

}  // namespace
}  // namespace korvel::version
