#include "files/ignore.hpp"

namespace korvel::files {
namespace {

// The last real component of a relative path: empty components and "."
// do not count, and a final ".." (or no component at all) gives no name.
std::string_view entry_name(std::string_view path) {
    while (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last.empty() || last == ".") {
            if (slash == std::string_view::npos) return {};
            path = path.substr(0, slash);
            continue;
        }
        if (last == "..") return {};
        return last;
    }
    return {};
}

bool matches(std::string_view path, std::string_view name, std::string_view pattern) {
    if (name == pattern) return true;
    if (pattern.empty()) return false;

    if (pattern.back() == '/') {
        const std::string_view dir = pattern.substr(0, pattern.size() - 1);
        if (!dir.empty()) {
            // Whole components only: the folder itself, a path below it at
            // the root, or the folder somewhere deeper.
            if (path == dir) return true;
            if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/') return true;
            for (std::size_t at = path.find(pattern, 1); at != std::string_view::npos;
                 at = path.find(pattern, at + 1)) {
                if (path[at - 1] == '/') return true;
            }
        }
    }
    if (pattern.front() == '*') {
        if (name.ends_with(pattern.substr(1))) return true;
    }
    if (pattern.back() == '*') {
        if (name.starts_with(pattern.substr(0, pattern.size() - 1))) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> default_ignore_patterns() {
    return {DEFAULT_IGNORE_PATTERNS.begin(), DEFAULT_IGNORE_PATTERNS.end()};
}

bool should_ignore(std::string_view path, std::span<const std::string_view> patterns) {
    const std::string_view name = entry_name(path);
    for (std::string_view p : patterns)
        if (matches(path, name, p)) return true;
    return false;
}

bool should_ignore(std::string_view path, std::span<const std::string> patterns) {
    const std::string_view name = entry_name(path);
    for (const std::string& p : patterns)
        if (matches(path, name, p)) return true;
    return false;
}

bool should_ignore(std::string_view path) { return should_ignore(path, DEFAULT_IGNORE_PATTERNS); }

}  // namespace korvel::files
