// The app scheme (the embedded interface) and the asset scheme (thumbnails
// under the asset scope, with byte ranges).
#include <libsoup/soup.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "embedded/ui_assets.hpp"
#include "shell/gtk/shell_impl.hpp"
#include "util/log.hpp"

namespace korvel::shell::gtk {

// Both schemes answer through here: serve_app and serve_asset fill an Answer, and this turns its
// body or file into a stream and hands it to WebKit with status and headers. A file is read as the
// stream is consumed, so its size does not count against memory.
void GtkShell::finish(WebKitURISchemeRequest* request, Answer answer) {
    GInputStream* stream = nullptr;
    gint64 length = static_cast<gint64>(answer.body.size());
    if (answer.file) {
        GFile* file = g_file_new_for_path(answer.file->c_str());
        GFileInputStream* in = g_file_read(file, nullptr, nullptr);
        g_object_unref(file);
        if (!in) {
            // This nested answer names no file, so it takes the body branch and the recursion ends
            // after one step. Passing the headers on keeps the cross-origin ones, without which
            // the page could not read the refusal.
            finish(request, {403, "Forbidden", "text/plain", answer.headers});
            return;
        }
        stream = G_INPUT_STREAM(in);
        length = static_cast<gint64>(answer.file_size);
    } else {
        // g_bytes_new copies the body, which matters because `answer` dies with this call while
        // WebKit may still be reading the stream.
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);

    // A status without its own entry, 500 included, gets the last phrase, so a new status needs a
    // line here.
    const char* reason = answer.status == 200   ? "OK"
                         : answer.status == 206 ? "Partial Content"
                         : answer.status == 400 ? "Bad Request"
                         : answer.status == 403 ? "Forbidden"
                         : answer.status == 404 ? "Not Found"
                         : answer.status == 416 ? "Range Not Satisfiable"
                                                : "Internal Server Error";
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reason);
    // Textual types state their encoding in the header: "image/svg+xml" becomes "image/svg+xml;
    // charset=utf-8", while "image/png" stays as it is. The response's own content type gets the
    // bare type in both cases.
    const bool text =
        answer.mime.starts_with("text/") || answer.mime == "image/svg+xml" || answer.mime == "application/json";
    const std::string content_type = text ? answer.mime + "; charset=utf-8" : answer.mime;
    webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Serves a file of the embedded interface. The checks run from caller to content: wrong view or
// origin gives 403, a path that cannot be decoded 400, an unknown file 404, and contents that
// cannot be had 500.
void GtkShell::serve_app(WebKitURISchemeRequest* request) {
    if (webkit_uri_scheme_request_get_web_view(request) != view_ ||
        !on_origin(webkit_uri_scheme_request_get_uri(request), kAppOrigin)) {
        finish(request, {403, "Forbidden"});
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    auto path = ui_assets::percent_decode(raw_path ? raw_path : "/");
    if (!path) {
        finish(request, {400, "Bad Request"});
        return;
    }
    const ui_assets::AssetFile* file = context_.assets.lookup(*path);
    if (!file) {
        finish(request, {404, "Not Found"});
        return;
    }
    auto body = ui_assets::contents(*file);
    if (!body) {
        KLOG_ERROR(kLogTarget, "{}", body.error().top_message());
        finish(request, {500, "Internal Server Error"});
        return;
    }
    Answer answer;
    answer.mime = std::string(ui_assets::mime_type(file->path, *body));
    if (ui_assets::is_html(answer.mime))
        answer.headers.emplace_back("Content-Security-Policy",
                                    ui_assets::page_policy(context_.config.content_security_policy,
                                                           context_.script_hashes));
    // Moved last, because mime_type above still reads the body.
    answer.body = std::move(*body);
    finish(request, std::move(answer));
}

// Serves a file from the asset scope, whole or in part. The refusals made through `forbidden` look
// alike, so the page cannot tell a missing file from one outside the scope.
void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
    // The page may read the answer (and which part of the file it is).
    const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin",
                                                                    std::string(kAppOrigin)},
                                                                   {"Access-Control-Expose-Headers",
                                                                    "Content-Range, Accept-Ranges"}};
    auto forbidden = [&] { finish(request, {403, "Forbidden", "text/plain", cors}); };
    // Being the main view is not enough: its current address must also be on the app scheme, so a
    // view that has gone elsewhere gets no files.
    if (!context_.config.asset_protocol || webkit_uri_scheme_request_get_web_view(request) != view_ ||
        !main_view_on_app_scheme() || !on_origin(webkit_uri_scheme_request_get_uri(request), kAssetOrigin)) {
        forbidden();
        return;
    }
    auto data_dir = app_data_dir();
    if (!data_dir) {
        forbidden();
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    auto file = ui_assets::resolve_asset_path(*data_dir / context_.config.asset_scope_folder, raw_path ? raw_path : "");
    if (!file) {
        forbidden();
        return;
    }

    std::error_code ec;
    // With `ec`, a missing file is reported here instead of thrown. This one size is the limit for
    // the range, the streamed length and the total in Content-Range.
    const std::uint64_t size = fs::file_size(*file, ec);
    if (ec) {
        forbidden();
        return;
    }
    Answer answer;
    answer.mime = std::string(ui_assets::mime_type(file->string()));
    answer.headers = cors;
    answer.headers.emplace_back("Accept-Ranges", "bytes");

    std::optional<ui_assets::ByteRange> range;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* value = soup_message_headers_get_one(h, "Range")) {
            auto parsed = ui_assets::parse_byte_range(value, size);
            if (!parsed) {
                answer.status = 416;
                answer.mime = "text/plain";
                answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
                finish(request, std::move(answer));
                return;
            }
            range = *parsed;
        }
    }
    if (!range) {
        // The whole file, streamed.
        answer.file = *file;
        // finish announces this as the length, since the body is empty when a file is streamed.
        answer.file_size = size;
        finish(request, std::move(answer));
        return;
    }
    // A range is served in pieces of at most 16 MiB (the answer says which).
    constexpr std::uint64_t kMaxPiece = 16ull << 20;
    const std::uint64_t first = range->first;
    // Both ends are inclusive, hence the + 1: 100 to 299 is 200 bytes. A request for 0 to 20971519
    // (20 MiB) is cut to 16777216 bytes, and the page must ask again from there. `last` must not
    // be below `first`, or the unsigned subtraction wraps.
    const std::uint64_t count = std::min(range->last - range->first + 1, kMaxPiece);
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        forbidden();
        return;
    }
    answer.body.resize(count);
    in.seekg(static_cast<std::streamoff>(first));
    in.read(answer.body.data(), static_cast<std::streamsize>(count));
    // The read may come up short if the file changed after its size was taken, so the body is cut
    // to what arrived.
    answer.body.resize(static_cast<std::size_t>(in.gcount()));
    if (answer.body.empty()) {  // the file shrank meanwhile
        finish(request, {416, "", "text/plain", cors});
        return;
    }
    answer.status = 206;
    // The end is worked out from the bytes really read: 50 bytes from 100 give "100-149". The
    // check for an empty body above keeps the - 1 from naming an end before the start.
    answer.headers.emplace_back("Content-Range",
                                fmt::format("bytes {}-{}/{}", first, first + answer.body.size() - 1, size));
    finish(request, std::move(answer));
}

}  // namespace korvel::shell::gtk
