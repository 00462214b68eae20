/*
 * Converts cloud upload settings to and from JSON and keeps their one secret field apart from the
 * rest. Reading accepts an object or a positional array, and in both forms the provider's type is
 * read first because it decides which fields must follow. The rest turns on which alternative the
 * provider's variant holds: it selects the secret field, the credential account and the keys
 * written.
 */
#include "store/cloud_config.hpp"

#include "platform/credential_store.hpp"

namespace korvel::cloud_sync {
namespace {

// These names go into the error texts as what was expected, so changing one changes messages.
constexpr std::string_view kConfigWhat = "struct CloudConfig";
constexpr std::string_view kProviderWhat = "enum CloudProvider";
constexpr std::string_view kS3What = "struct variant CloudProvider::S3";
constexpr std::string_view kWebDavWhat = "struct variant CloudProvider::WebDav";

template <class T>
Result<T> element(const json::Json& array, std::size_t i) {
    // A failure is tagged with the element's position, so an error in a nested array can be traced
    // to its place.
    auto r = json::read<T>(array[i]);
    if (!r) return std::unexpected(json::at_index(r.error(), i));
    return r;
}

Error wrong_length(std::size_t got, std::string_view what, std::size_t want) {
    // For a config array of five values this reports length 5 against "struct CloudConfig with 4
    // elements".
    return json::invalid_length(got, fmt::format("{} with {} elements", what, want));
}

// Returns a provider with the right alternative active and its fields still empty; the callers
// fill them in.
Result<CloudProvider> variant_from_name(std::string_view type) {
    if (type == "s3") return CloudProvider{CloudProvider::S3{}};
    if (type == "webdav") return CloudProvider{CloudProvider::WebDav{}};
    return fail(json::unknown_variant(type, {"s3", "webdav"}));
}

Result<CloudProvider> provider_from_array(const json::Json& v) {
    if (v.empty()) return fail(wrong_length(0, kProviderWhat, 1));
    auto type = KTRY(element<std::string>(v, 0));
    CloudProvider p = KTRY(variant_from_name(type));
    if (auto* s3 = std::get_if<CloudProvider::S3>(&p.target)) {
        // Six entries are the type plus five fields. The type is left out of the reported length,
        // so an array of four entries is reported as 3 where 5 were expected.
        if (v.size() != 6) return fail(wrong_length(v.size() - 1, kS3What, 5));
        s3->endpoint = KTRY(element<std::string>(v, 1));
        s3->region = KTRY(element<std::string>(v, 2));
        s3->bucket = KTRY(element<std::string>(v, 3));
        s3->access_key = KTRY(element<std::string>(v, 4));
        s3->secret_key = KTRY(element<std::string>(v, 5));
    } else {
        auto& dav = std::get<CloudProvider::WebDav>(p.target);
        // Here the type is followed by four fields, so five entries are required.
        if (v.size() != 5) return fail(wrong_length(v.size() - 1, kWebDavWhat, 4));
        dav.endpoint = KTRY(element<std::string>(v, 1));
        dav.username = KTRY(element<std::string>(v, 2));
        dav.password = KTRY(element<std::string>(v, 3));
        dav.root = KTRY(element<std::string>(v, 4));
    }
    return p;
}

Result<CloudConfig> config_from_array(const json::Json& v) {
    if (v.size() > 4) return fail(wrong_length(v.size(), kConfigWhat, 4));
    // Missing trailing values take the defaults of a present record.
    CloudConfig c;
    // The member initializer sets "/Korvel_Sync". Clearing it makes a short array such as [true]
    // read with an empty path, as an object without remotePath does.
    c.remote_path.clear();
    // Values are positional, so only trailing ones can be left out: sync_proxies cannot be given
    // without the three before it.
    if (v.size() > 0) c.enabled = KTRY(element<bool>(v, 0));
    if (v.size() > 1) c.provider = KTRY(element<CloudProvider>(v, 1));
    if (v.size() > 2) c.remote_path = KTRY(element<std::string>(v, 2));
    if (v.size() > 3) c.sync_proxies = KTRY(element<bool>(v, 3));
    return c;
}

}  // namespace

// The reference points into the active alternative and dangles once target switches to the other
// one. A third alternative would need its own branch here, since std::get throws when WebDav is
// not the active one.
std::string& CloudProvider::secret() {
    if (auto* s3 = std::get_if<S3>(&target)) return s3->secret_key;
    return std::get<WebDav>(target).password;
}

const std::string& CloudProvider::secret() const {
    if (auto* s3 = std::get_if<S3>(&target)) return s3->secret_key;
    return std::get<WebDav>(target).password;
}

std::string_view CloudProvider::secret_account() const {
    return is_s3() ? credential_accounts::s3_secret_key : credential_accounts::webdav_password;
}

// Writes the secret as it is held. A record meant for storage must therefore go through
// without_secret first.
json::OJson CloudProvider::to_json() const {
    json::OJson o = json::OJson::object();
    if (auto* s3 = std::get_if<S3>(&target)) {
        o["type"] = "s3";
        o["endpoint"] = s3->endpoint;
        o["region"] = s3->region;
        o["bucket"] = s3->bucket;
        o["accessKey"] = s3->access_key;
        o["secretKey"] = s3->secret_key;
    } else {
        const auto& dav = std::get<WebDav>(target);
        o["type"] = "webdav";
        o["endpoint"] = dav.endpoint;
        o["username"] = dav.username;
        o["password"] = dav.password;
        o["root"] = dav.root;
    }
    return o;
}

Result<CloudProvider> CloudProvider::from_json(const json::Json& v) {
    if (v.is_array()) return provider_from_array(v);
    auto f = KTRY(json::Fields::of(v, kProviderWhat));
    auto type = KTRY(f.req<std::string>("type"));
    // An unknown type fails here, before any other field is looked at.
    CloudProvider p = KTRY(variant_from_name(type));
    if (auto* s3 = std::get_if<S3>(&p.target)) {
        s3->endpoint = KTRY(f.req<std::string>("endpoint"));
        s3->region = KTRY(f.req<std::string>("region"));
        s3->bucket = KTRY(f.req<std::string>("bucket"));
        s3->access_key = KTRY(f.req<std::string>("accessKey"));
        s3->secret_key = KTRY(f.req<std::string>("secretKey"));
    } else {
        auto& dav = std::get<WebDav>(p.target);
        dav.endpoint = KTRY(f.req<std::string>("endpoint"));
        dav.username = KTRY(f.req<std::string>("username"));
        dav.password = KTRY(f.req<std::string>("password"));
        dav.root = KTRY(f.req<std::string>("root"));
    }
    return p;
}

CloudConfig CloudConfig::without_secret() const {
    CloudConfig copy = *this;
    // Only the copy is cleared; the original keeps its secret for use in memory.
    copy.provider.secret().clear();
    return copy;
}

void CloudConfig::fill_secret(CredentialStore& store) {
    std::string& secret = provider.secret();
    // A secret already present wins over the stored one, and the store is then not asked.
    if (!secret.empty()) return;
    // The outer test covers a store that failed to answer, the inner one an item that does not
    // exist. Since secret is a reference, the assignment changes the provider itself.
    if (auto stored = store.get(provider.secret_account()); stored && *stored) secret = **stored;
}

json::OJson CloudConfig::to_json() const {
    json::OJson o = json::OJson::object();
    o["enabled"] = enabled;
    o["provider"] = provider.to_json();
    o["remotePath"] = remote_path;
    o["syncProxies"] = sync_proxies;
    return o;
}

Result<CloudConfig> CloudConfig::from_json(const json::Json& v) {
    if (v.is_array()) return config_from_array(v);
    auto f = KTRY(json::Fields::of(v, kConfigWhat));
    CloudConfig c;
    c.enabled = KTRY(f.opt<bool>("enabled", false));
    c.provider = KTRY(f.opt<CloudProvider>("provider", CloudProvider{}));
    // The explicit empty fallback replaces the "/Korvel_Sync" that the member initializer put
    // there.
    c.remote_path = KTRY(f.opt<std::string>("remotePath", std::string()));
    c.sync_proxies = KTRY(f.opt<bool>("syncProxies", false));
    return c;
}

}  // namespace korvel::cloud_sync
