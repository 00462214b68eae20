// What an ASC MHL history leaves out of the folder it covers: the ignore
// patterns its manifests record, read the way ASC MHL tools read them when
// they look for files the history does not list (gitignore-style patterns).
//
// A pattern:
//   - "*" matches any run of characters within one name, "?" one character,
//     "[...]" one of a set ("[!...]" or "[^...]" one outside it, "a-z" a
//     range), "\" takes the next character as it is;
//   - "**" matches across folders: "**/x" is x at any depth, "d/**"
//     everything below d, "a/**/b" b below a at any depth;
//   - with a "/" anywhere but at its end it is matched against the whole
//     path below the root (a leading "/" only anchors it), otherwise against
//     the entry's name, at any depth;
//   - ending in "/" it matches folders only (and so everything below them);
//   - beginning with "!" it takes back what earlier patterns matched; a
//     later pattern wins over an earlier one;
//   - empty, or beginning with "#", it matches nothing.
// The standard tools' own defaults (".DS_Store", "ascmhl", "ascmhl/") always
// apply, whatever a history records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::mhl {

class IgnoreRules {
public:
    // The defaults, then `patterns` in order.
    explicit IgnoreRules(std::span<const std::string> patterns = {});

    // Whether the entry at `rel_path` (below the root, "/" separated, no
    // leading "/") is left out; `folder` tells a folder from a file. Pure.
    bool ignores(std::string_view rel_path, bool folder) const;

private:
    struct Rule {
        std::string glob;
        bool negated = false;
        bool folders_only = false;
        bool anchored = false;  // matched against the whole path, not the name
    };
    void add(std::string_view pattern);

    std::vector<Rule> rules_;
};

// Whether `text` matches the wildcard `pattern` ("*", "?", "[...]", "\",
// "**" as above; "*", "?" and sets never match "/"). Time and memory grow
// with the product of the two lengths, never faster.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace korvel::mhl
