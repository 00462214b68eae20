/*
 * Turns paths into the texts that name source files and their copies, by spelling alone, without
 * looking at the file system. normalize_root gives the common form that relative_path, dest_prefix
 * and the key for a sent-back file rest on. dest_file goes the other way and puts a relative name
 * below a root. copy_root works back from a copy's path to its destination folder by counting
 * components.
 */
#include "files/source_paths.hpp"

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace korvel::source_paths {

namespace fs = std::filesystem;

fs::path normalize_root(const fs::path& root) {
    if (root.empty()) return root;
    std::string s = root.lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(std::move(s));
}

std::string relative_path(const fs::path& root, const fs::path& entry) {
    fs::path r = normalize_root(root);
    // An empty root matches at once, so with root "." the entry "./A/x" gives "A/x".
    if (r == ".") r.clear();
    const fs::path e = entry.lexically_normal();
    // Whole components are compared: "/mnt/b2/x" does not lie below "/mnt/b".
    auto [rm, em] = std::mismatch(r.begin(), r.end(), e.begin(), e.end());
    if (rm != r.end()) return text::path_text(entry);  // not below the root
    std::string out;
    for (; em != e.end(); ++em) {
        if (em->empty()) continue;  // a trailing separator
        if (!out.empty()) out.push_back('/');
        out += em->native();
    }
    return text::lossy_utf8(out);
}

fs::path dest_file(const fs::path& dest_root, std::string_view rel_path) {
    // Only relative components are appended: whatever the text holds, the
    // result stays below the root.
    fs::path out = dest_root;
    for (const auto& part : fs::path(std::string(rel_path)).relative_path()) {
        // ".." is dropped, not resolved: "/A/../x" ends as "A/x" below the root, not as "x".
        if (part.empty() || part == "." || part == "..") continue;
        out /= part;
    }
    return out;
}

// Takes dest_root as spelled, so it must already have normalize_root's form for this key to equal
// conflict_key_for_dest_file's.
std::string conflict_key(std::string_view rel_path, const fs::path& dest_root) {
    std::string key(rel_path);
    key += "::";
    key += text::path_text(dest_file(dest_root, rel_path));
    return key;
}

std::string conflict_key_for_dest_file(std::string_view rel_path, std::string_view dest_file_text) {
    std::string key(rel_path);
    key += "::";
    key += text::path_text(normalize_root(fs::path(std::string(dest_file_text))));
    return key;
}

std::string dest_prefix(const fs::path& dest_root) {
    std::string prefix = text::path_text(normalize_root(dest_root));
    // The closing "/" keeps the prefix of "/mnt/b" from matching "/mnt/b2/x".
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    return prefix;
}

std::string copy_root(std::string_view job_source, std::string_view task_source, std::string_view task_dest) {
    // Components as a path library normalises them: repeated and trailing
    // separators and "." parts do not count.
    const auto components = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p)
            if (!part.empty() && part != ".") parts.push_back(part);
        return parts;
    };
    const std::vector<fs::path> base = components(fs::path(job_source));
    const std::vector<fs::path> source = components(fs::path(task_source));
    const fs::path dest(task_dest);
    const std::vector<fs::path> dest_parts = components(dest);

    // The size test comes first because std::equal reads as many source parts as base has.
    const bool below = source.size() > base.size() && std::equal(base.begin(), base.end(), source.begin());
    if (below) {
        const std::size_t n = source.size() - base.size();
        // Removing components stops at the file-system root.
        const std::size_t floor = dest.has_root_directory() ? 1 : 0;
        // With job source "/src", source "/src/A/x" and copy "/mnt/b/A/x", n is 2 and 3 of the 5
        // parts stay ("/" counts as one): "/mnt/b". A copy "/x" has no more than n parts, so only
        // "/" is kept.
        const std::size_t keep =
            dest_parts.size() > n ? std::max(dest_parts.size() - n, floor) : std::min(floor, dest_parts.size());
        fs::path root;
        for (std::size_t i = 0; i < keep; ++i) root /= dest_parts[i];
        return text::path_text(root);
    }
    if (dest_parts.size() <= 1) return {};  // no parent
    fs::path parent;
    for (std::size_t i = 0; i + 1 < dest_parts.size(); ++i) parent /= dest_parts[i];
    return text::path_text(parent);
}

}  // namespace korvel::source_paths
