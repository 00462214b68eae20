/*
 * Describes a camera card from its folder tree and file names. identify_camera takes the reel name
 * from the path, collects the clip names with a walk of limited depth, and then decides the brand.
 * Marker folders and files are tested first; the extensions of the collected names count only when
 * no marker matches. The folder helpers turn a failed lookup into "not there", so an unreadable
 * card yields less information instead of an error.
 */
#include "camera/identify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "files/folder_walk.hpp"
#include "files/ignore.hpp"
#include "files/source_paths.hpp"
#include "util/text.hpp"

namespace korvel::camera {

namespace fs = std::filesystem;

namespace {

// The extension of a name (after its last dot; none for a name that only
// begins with one), as text, lower-cased.
std::optional<std::string> extension_of(std::string_view name) {
    // "A001.MXF" gives "mxf". A name that ends in a dot gives an empty text, which is not the same
    // as none. Bytes that are not valid UTF-8 are replaced, so the result can always be handled as
    // text.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return text::ascii_lower(text::lossy_utf8(name.substr(dot + 1)));
}

bool is_folder(const fs::path& p) {
    // stat follows links, so a link to a folder counts as one; a failed call, such as for a
    // missing path, gives false.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry's path below the folder for the ignore test.
std::string ignore_path(const fs::path& folder, const fs::path& entry) {
    return source_paths::relative_path(folder, entry);
}

constexpr std::string_view kMediaExtensions[] = {"ari", "r3d", "mov", "mp4",  "mxf",  "crm", "mts",
                                                 "avi", "dpx", "exr", "braw", "crmz", "m2ts"};

// Media is looked for down to three folders below the root.
constexpr int kMaxFolderDepth = 3;

bool is_media_extension(const std::string& ext) {
    return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext) != std::end(kMediaExtensions);
}

// Calls `each` with every entry's full path; nothing when it cannot be listed.
template <class F>
void list_folder(const fs::path& folder, F&& each) {
    // The error_code forms keep a listing failure from throwing. Entries seen before a failing
    // step have already gone to the callback and are not taken back.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        each(it->path());
    }
}

}  // namespace

bool is_clip_name(std::string_view name) {
    // A hidden file (a card's own ".xxx" records, an AppleDouble "._"
    // sidecar) is never a clip, whatever its extension.
    if (name.starts_with('.')) return false;
    const auto ext = extension_of(name);
    return ext && is_media_extension(*ext);
}

void collect_media_files(const fs::path& root, std::span<const std::string_view> ignore_patterns,
                         std::vector<std::string>& names) {
    // Links are followed, each folder is listed once; whatever cannot be
    // read is passed over.
    files::WalkOptions options;
    options.follow_links = true;
    (void)files::walk(
        root, ignore_patterns,
        [&](const files::WalkEntry& entry) -> Result<files::Visit> {
            const std::string name = entry.path.filename().native();
            if (entry.type == fs::file_type::directory) {
                if (name.starts_with('.') || entry.depth >= kMaxFolderDepth) return files::Visit::Skip;
            } else if (entry.type == fs::file_type::regular) {
                // The name is kept without its folder, so files of the same name in two folders
                // add two equal entries, and both count as clips.
                if (is_clip_name(name)) names.push_back(text::lossy_utf8(name));
            }
            return files::Visit::Continue;
        },
        options);
}

bool has_subfolder(const fs::path& root, std::string_view name) { return is_folder(root / name); }

bool has_nested_path(const fs::path& root, std::initializer_list<std::string_view> parts) {
    fs::path p = root;
    // The parts must be relative: appending an absolute path would replace everything built so
    // far, root included.
    for (std::string_view part : parts) p /= part;
    return is_folder(p);
}

bool has_file_extension_in(const fs::path& folder, std::initializer_list<std::string_view> extensions) {
    std::vector<std::string> wanted;
    for (std::string_view e : extensions) {
        while (e.starts_with('.')) e.remove_prefix(1);
        // Brought to the form extension_of returns, so ".ARI" and "ari" both match a file "x.Ari".
        wanted.push_back(text::ascii_lower(e));
    }
    bool found = false;
    list_folder(folder, [&](const fs::path& entry) {
        // list_folder cannot be stopped from the callback, so after the first hit the remaining
        // entries are just passed over without another stat.
        if (found || !is_regular(entry)) return;
        if (files::should_ignore(ignore_path(folder, entry))) return;
        const auto ext = extension_of(entry.filename().native());
        if (ext && std::find(wanted.begin(), wanted.end(), *ext) != wanted.end()) found = true;
    });
    return found;
}

// Names without an extension are left out, so the counts may add up to less than the number of
// names.
std::map<std::string, std::size_t> count_extensions(const std::vector<std::string>& files) {
    std::map<std::string, std::size_t> counts;
    for (const std::string& f : files)
        if (const auto ext = extension_of(f)) ++counts[*ext];
    return counts;
}

bool is_sony_clip_name(std::string_view name) {
    // Both rules work on the upper-cased name, so "c0001.mxf" matches like "C0001.MXF".
    const std::string upper = text::ascii_upper(name);
    if (upper.starts_with('C') && upper.find(".MXF") != std::string::npos) {
        // A dot is sure to exist here, since ".MXF" was found. Everything between the "C" and the
        // first dot must be digits; a name that fails this can still pass the rule below.
        const std::size_t dot = upper.find('.');
        bool digits = true;
        for (std::size_t i = 1; i < dot; ++i)
            if (upper[i] < '0' || upper[i] > '9') digits = false;
        if (digits) return true;
    }
    auto digit = [&](std::size_t i) { return upper[i] >= '0' && upper[i] <= '9'; };
    // The length test must come first, because digit() reads its index unchecked. The first byte
    // is free: in "A001C002_220101AB.MXF" the bytes "001" decide.
    return upper.size() > 8 && digit(1) && digit(2) && digit(3);
}

CameraInfo identify_camera(const fs::path& root) {
    CameraInfo info;
    // "/cards/A001/" has an empty last component and is cut to "/cards/A001". The
    // has_relative_path test ends the loop at "/", whose parent is "/" again.
    fs::path trimmed = root;
    // A trailing "/" names the same folder: its last component is the reel.
    while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    info.reel_name = text::path_text(trimmed.filename());
    // These name a place relative to another folder, not the card, and are not resolved, so the
    // reel name stays empty.
    if (info.reel_name == "." || info.reel_name == "..") info.reel_name.clear();

    std::vector<std::string> clips;
    collect_media_files(root, files::DEFAULT_IGNORE_PATTERNS, clips);
    // Held at the 32-bit maximum, since a plain cast would wrap round to a small number.
    info.clip_count = static_cast<std::uint32_t>(std::min<std::size_t>(clips.size(), UINT32_MAX));
    // Needed before front() and back() are read as first and last clip. The order is by bytes, so
    // "A10.mov" comes before "A2.mov".
    std::sort(clips.begin(), clips.end());
    if (!clips.empty()) {
        info.first_clip = clips.front();
        info.last_clip = clips.back();
    }

    // Looks at the direct children of the root only, and only at folders; a regular file ending in
    // ".RDC" does not count.
    auto red_folder = [&] {
        bool found = false;
        list_folder(root, [&](const fs::path& entry) {
            if (found || !is_folder(entry)) return;
            const std::string name = text::lossy_utf8(entry.filename().native());
            if (name.size() >= 4 && (name.ends_with(".RDC") || name.ends_with(".rdc"))) found = true;
        });
        return found;
    };

    // The first match wins, so the order is part of the rule: a card with both ARRIRAW and
    // CONTENTS is ARRI. These tests do not depend on any clip having been collected.
    if (has_subfolder(root, "ARRIRAW") || has_file_extension_in(root, {"ari"})) info.brand = "ARRI";
    else if (red_folder()) info.brand = "RED";
    else if (has_subfolder(root, "XDROOT") || has_nested_path(root, {"PRIVATE", "M4ROOT"})) info.brand = "Sony";
    else if (has_nested_path(root, {"PRIVATE", "AVCHD"}) || has_subfolder(root, "CONTENTS")) info.brand = "Canon";
    else if (has_subfolder(root, "DCIM") && has_file_extension_in(root, {"crm", "crmz"})) info.brand = "Canon";
    else {
        // Presence decides, not the number: one .ari among a hundred .mov files gives ARRI.
        // Extensions without a rule here, such as mts or dpx, leave the brand at "Unknown".
        const auto counts = count_extensions(clips);
        auto any = [&](std::string_view ext) { return counts.contains(std::string(ext)); };
        if (any("ari")) info.brand = "ARRI";
        else if (any("r3d")) info.brand = "RED";
        else if (any("braw")) info.brand = "Blackmagic";
        else if (any("crm") || any("crmz")) info.brand = "Canon";
        else if (any("mxf"))
            info.brand =
                std::any_of(clips.begin(), clips.end(), [](const std::string& f) { return is_sony_clip_name(f); })
                    ? "Sony"
                    : "Generic";
        else if (any("mov") || any("mp4")) info.brand = "Generic";
    }
    return info;
}

}  // namespace korvel::camera
