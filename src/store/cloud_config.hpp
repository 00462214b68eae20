// Where and whether an offload uploads its results to cloud storage.
//
// The record lives as "cloud" in the settings, as "cloud_config" in every
// job's stored configuration, and a bare CloudProvider is the argument of the
// connection test. Its secret field (the S3 secret key or the WebDAV password)
// is written empty wherever the record is stored; the value lives in the
// credential store under the account that `secret_account()` names. The
// record sits with the stores that keep it (settings, job records) and keeps
// the namespace of the upload it configures.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel {
class CredentialStore;
}

namespace korvel::cloud_sync {

struct CloudProvider {
    // An S3-compatible object store.
    struct S3 {
        std::string endpoint;
        std::string region;
        std::string bucket;
        std::string access_key;
        std::string secret_key;  // secret
        bool operator==(const S3&) const = default;
    };
    // A WebDAV server; every path is placed under `root`.
    struct WebDav {
        std::string endpoint;
        std::string username;
        std::string password;  // secret
        std::string root;
        bool operator==(const WebDav&) const = default;
    };

    std::variant<S3, WebDav> target;  // an S3 provider with empty fields by default

    bool is_s3() const { return std::holds_alternative<S3>(target); }
    bool is_webdav() const { return std::holds_alternative<WebDav>(target); }
    // The variant's secret field: S3 `secretKey` or WebDAV `password`.
    std::string& secret();
    const std::string& secret() const;
    // The credential-store account that holds the variant's secret.
    std::string_view secret_account() const;

    // {"type": "s3"|"webdav", then the variant's fields in order}.
    json::OJson to_json() const;
    // "type" is required (anywhere in the object) and must be "s3" or
    // "webdav"; every field of the variant is required. An array of the type
    // followed by the variant's values is read as well.
    static Result<CloudProvider> from_json(const json::Json& value);

    bool operator==(const CloudProvider&) const = default;
};

struct CloudConfig {
    bool enabled = false;
    CloudProvider provider;
    std::string remote_path = "/Korvel_Sync";
    bool sync_proxies = false;

    // The record used wherever a whole CloudConfig is missing: not enabled,
    // an S3 provider with empty fields, "/Korvel_Sync", proxies not synced.
    static CloudConfig defaults() { return {}; }

    // A copy with the provider's secret field empty: the form that is written
    // to files and job records.
    CloudConfig without_secret() const;
    // Fills an empty secret field from the credential store. A store that
    // has no item or cannot answer leaves it empty; that is no error.
    void fill_secret(CredentialStore& store);

    // {"enabled", "provider", "remotePath", "syncProxies"} in this order.
    json::OJson to_json() const;
    // Every key may be missing: `enabled` and `syncProxies` then read false,
    // `provider` as an S3 provider with empty fields and `remotePath` as empty
    // text (not the default folder). Errors name "struct CloudConfig". An
    // array of up to four values in key order is read as well.
    static Result<CloudConfig> from_json(const json::Json& value);

    bool operator==(const CloudConfig&) const = default;
};

}  // namespace korvel::cloud_sync
