// WebDAV storage (<endpoint><root><path>, Basic authentication):
// addresses, folders, metadata, deletes and listings, over the HTTP
// plumbing of cloud_sync/http.hpp.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cloud_sync/http.hpp"
#include "cloud_sync/storage.hpp"
#include "cloud_sync/xml_text.hpp"
#include "util/host.hpp"

namespace korvel::cloud_sync {
namespace {

// Each body asks for a single property. A PROPFIND without a body asks the server for all
// properties, which makes a large answer for a full folder.
const std::string kPropfindLength =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/></D:prop></D:propfind>";
const std::string kPropfindType =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";

class WebDavStorage final : public Storage {
public:
    WebDavStorage(const CloudProvider::WebDav& dav, std::string base)
        : dav_(dav), base_(std::move(base)), root_(http::components(dav.root)) {}

    // The trailing slash of path is carried into the address, so a folder's address stays distinct
    // from a file's. list() relies on this when it compares addresses.
    std::string url_of(std::string_view path) const override {
        std::vector<std::string> parts = root_;
        for (std::string& p : http::components(path)) parts.push_back(std::move(p));
        return base_ + http::encoded_path(parts, path.ends_with('/'));
    }

    Status authorize(curl::Easy& easy, std::vector<std::string>&) const override {
        // Only when both are empty does the request go out without credentials; a username alone
        // still turns Basic authentication on.
        if (dav_.username.empty() && dav_.password.empty()) return ok();
        KTRY(easy.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
        KTRY(easy.set(CURLOPT_USERNAME, dav_.username.c_str()));
        return easy.set(CURLOPT_PASSWORD, dav_.password.c_str());
    }

    // MKCOL of every folder from the root down; one that exists already
    // (405) is passed over.
    Status create_folder(std::string_view path, Millis timeout) const override {
        // One deadline covers the whole chain of requests. Each MKCOL gets only the time that is
        // left, so a deep path cannot take the timeout once per level.
        const auto until = http::Clock::now() + timeout;
        std::vector<std::string> parts = root_;
        for (std::string& p : http::components(path)) parts.push_back(std::move(p));
        Status last = ok();
        // MKCOL does not make missing parents, so the prefixes go from shortest to longest: for a,
        // b, c the requests are for a/, a/b/ and a/b/c/. With no components nothing is sent and
        // the result is ok.
        for (std::size_t n = 1; n <= parts.size(); ++n) {
            const auto left = std::chrono::duration_cast<Millis>(until - http::Clock::now());
            if (left.count() <= 0) return fail("Timed out creating folders");
            std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
            auto r = http::simple(*this, base_ + http::encoded_path(head, true), "MKCOL", left);
            if (!r) return fail(r.error().reason);
            // Each answer replaces the one before, so only the deepest folder decides. A 403 for
            // an upper folder that the user may enter but not create is forgotten once the last
            // MKCOL gives 201 or 405. A request that gets no answer ends the loop at once.
            last = (r->ok() || r->status == 405) ? ok() : Status(fail(http::status_error(*r)));
        }
        return last;
    }

    Outcome<std::uint64_t> content_length(std::string_view path, Millis timeout) const override {
        auto r = http::simple(*this, url_of(path), "PROPFIND", timeout,
                              {"Depth: 0", "Content-Type: application/xml; charset=utf-8"}, &kPropfindLength);
        if (!r) return std::unexpected(r.error());
        if (r->status != 207 && r->status != 200) return std::unexpected(StorageFault{false, http::status_error(*r)});
        const std::string text = xml_first_text(r->body, "getcontentlength").value_or("");
        std::uint64_t length = 0;
        for (char c : text) {
            // A missing element, an empty text and a text with anything but digits all give 0, so
            // the caller cannot tell them from an empty file.
            if (c < '0' || c > '9') return 0;
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return length;
    }

    Status remove(std::string_view path, Millis timeout) const override {
        return http::expect_ok(http::simple(*this, url_of(path), "DELETE", timeout));
    }

    Result<std::vector<std::string>> list(std::string_view folder, Millis stall) const override {
        std::string path(folder);
        // The slash makes own_path below end in one too, which the test for the folder's own entry
        // depends on.
        if (!path.ends_with('/')) path += '/';
        const std::string url = url_of(path);
        http::Request request(*this, url);
        KTRY(request.prepare("PROPFIND", {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}));
        KTRY(request.send_body(kPropfindType));
        KTRY(http::limit_stall(request.easy(), stall));
        auto r = request.perform();
        if (!r) return fail(r.error().reason);
        if (r->status != 207) return fail(http::status_error(*r));
        // Without this test a body that does not parse would yield no href and pass for an empty
        // folder.
        if (!xml_first_text(r->body, "multistatus")) return fail("The folder listing is not a multistatus document");

        // Entries are named by their address; the folder itself is one of them.
        const std::string own_path = http::percent_decode(url.substr(url.find('/', url.find("//") + 2)));
        std::vector<std::string> names;
        for (const std::string& href : xml_all_texts(r->body, "href")) {
            std::string p = http::percent_decode(href);
            if (const auto scheme = p.find("//"); scheme != std::string::npos && p.find(':') < scheme)
                p = p.substr(std::min(p.size(), p.find('/', scheme + 2)));
            if (p == own_path || p + "/" == own_path) continue;
            const auto parts = http::components(p);
            if (!parts.empty()) names.push_back(parts.back());
        }
        return names;
    }

private:
    CloudProvider::WebDav dav_;
    std::string base_;
    std::vector<std::string> root_;
};

}  // namespace

// Returns null with the reason in *refusal, which must point to an Error; on success *refusal is
// left untouched. The control character check comes first, before the endpoint is parsed or quoted
// in a message.
std::unique_ptr<Storage> make_webdav_storage(const CloudProvider::WebDav& dav, Error* refusal) {
    if (auto why = http::control_character_refusal({{"WebDAV endpoint", &dav.endpoint},
                                                    {"WebDAV username", &dav.username},
                                                    {"WebDAV password", &dav.password},
                                                    {"WebDAV root", &dav.root}})) {
        *refusal = Error(ErrorKind::Refused, std::move(*why));
        return nullptr;
    }
    auto endpoint = http::parse_endpoint("WebDAV", dav.endpoint);
    if (!endpoint) {
        *refusal = endpoint.error();
        return nullptr;
    }
    // Basic authentication shows the password to anyone on the way; over
    // plain http it may only go to this machine.
    if (endpoint->scheme == "http" && !dav.password.empty() && !host::is_loopback(endpoint->host)) {
        *refusal = Error(
            ErrorKind::Refused,
            fmt::format("WebDAV endpoint \"{}\" uses plain http: a password goes to {} only over https (plain http "
                        "would send it in clear); use an https address such as https://{}/dav",
                        dav.endpoint, endpoint->host, endpoint->host));
        return nullptr;
    }
    return std::make_unique<WebDavStorage>(dav, endpoint->base);
}

}  // namespace korvel::cloud_sync
