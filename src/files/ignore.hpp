// Which entries of a source tree are left out of every walk (and so of every
// offload and every manifest): desktop litter, temporary files, AppleDouble
// sidecars and ASC MHL history folders.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::files {

// The fixed list, in the order manifests record it.
inline constexpr std::array<std::string_view, 7> DEFAULT_IGNORE_PATTERNS = {
    ".DS_Store", "Thumbs.db", "desktop.ini", "*.tmp", "._*", "ascmhl", "ascmhl/",
};

// The default list as owned texts (for settings records and manifests).
std::vector<std::string> default_ignore_patterns();

// True when the entry at `path` (relative to the walk's root, "/" separated,
// no leading "/") matches one of `patterns`. Every form a pattern has is tried:
//   - name:      the entry's name (last component) equals the pattern;
//   - directory: a pattern "D/" matches the path D itself and every path that
//                has D as a whole folder component ("D/x", "a/D/x"); it never
//                matches a component that merely begins with D ("D2/x");
//   - suffix:    "*S" matches a name ending with S;
//   - prefix:    "P*" matches a name beginning with P.
// Comparisons are exact bytes (case matters). Pure: touches no file system.
bool should_ignore(std::string_view path, std::span<const std::string_view> patterns);
bool should_ignore(std::string_view path, std::span<const std::string> patterns);
// With the default list.
bool should_ignore(std::string_view path);

}  // namespace korvel::files
