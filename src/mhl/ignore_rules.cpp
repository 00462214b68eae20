/*
 * Turns gitignore-style patterns into rules and tells whether a path is left out. The constructor
 * passes each pattern to add(), which strips its markers into flags and keeps a bare glob;
 * ignores() then walks the rules in order and hands each glob that could still matter to
 * wildcard_match(). That function splits the glob into tokens and fills a table of partial matches
 * instead of backtracking, so a pattern with many stars cannot make it explode. The rules do not
 * change after construction, and their order decides the answer.
 */
#include "mhl/ignore_rules.hpp"

#include <utility>

namespace korvel::mhl {

namespace {

constexpr std::string_view kStandardDefaults[] = {".DS_Store", "ascmhl", "ascmhl/"};

struct Token {
    enum class Kind { Literal, One, Star, AnyDepth, Set };
    Kind kind = Kind::Literal;
    unsigned char c = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;

    bool matches_one(unsigned char t) const {
        if (kind == Kind::Literal) return t == c;
        // Comes after the literal test so that a written "/" can match, and before the negated
        // result so that "[!a]" cannot cross into another folder.
        if (t == '/') return false;
        if (kind == Kind::One) return true;
        bool in = false;
        for (const auto& [lo, hi] : ranges) in = in || (t >= lo && t <= hi);
        return in != negated;
    }
};

// "[...]" starting at `i`; answers the position after its "]", or 0 when the
// set never closes (the "[" is then a plain character).
std::size_t parse_set(std::string_view p, std::size_t i, Token& out) {
    std::size_t j = i + 1;
    out.kind = Token::Kind::Set;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        out.negated = true;
        ++j;
    }
    // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a".
    bool first = true;
    while (j < p.size() && (first || p[j] != ']')) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(p[j]);
        if (lo == '\\' && j + 1 < p.size()) lo = static_cast<unsigned char>(p[++j]);
        unsigned char hi = lo;
        // A "-" just before the closing "]" is a plain member, so "[a-]" holds "a" and "-".
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            hi = static_cast<unsigned char>(p[j + 2]);
            j += 2;
        }
        out.ranges.emplace_back(lo, hi);
        ++j;
    }
    if (j >= p.size()) return 0;
    return j + 1;
}

std::vector<Token> tokenize(std::string_view p) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < p.size();) {
        Token t;
        const char c = p[i];
        if (c == '*') {
            std::size_t k = i;
            while (k < p.size() && p[k] == '*') ++k;
            // "**" crosses folders only as a whole component.
            const bool whole = (i == 0 || p[i - 1] == '/') && (k == p.size() || p[k] == '/');
            // Any other run of stars acts as one: "a**b" matches just what "a*b" does.
            t.kind = k - i >= 2 && whole ? Token::Kind::AnyDepth : Token::Kind::Star;
            i = k;
        } else if (c == '?') {
            t.kind = Token::Kind::One;
            ++i;
        } else if (std::size_t after = c == '[' ? parse_set(p, i, t) : 0; after != 0) {
            i = after;
        } else {
            // A set that never closed has already changed the kind and ranges of t, so start again
            // from a clean literal.
            t = Token{};
            // A backslash at the very end has nothing to escape and stands for itself.
            if (c == '\\' && i + 1 < p.size()) ++i;
            t.c = static_cast<unsigned char>(p[i]);
            ++i;
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

std::string_view name_of(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
    const std::vector<Token> tokens = tokenize(pattern);
    const std::size_t m = tokens.size();
    const std::size_t n = text.size();
    // at(i, j): tokens from i match the text from j. Rows are filled from
    // the last token up, each from the end of the text back.
    std::vector<char> table((m + 1) * (n + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> char& { return table[i * (n + 1) + j]; };
    // The rest of this last row stays 0: once the tokens run out, leftover text is no match.
    at(m, n) = 1;
    for (std::size_t i = m; i-- > 0;) {
        const Token& t = tokens[i];
        bool later = false;  // at(i + 1, jj) for some jj >= j
        for (std::size_t j = n + 1; j-- > 0;) {
            const auto u = j < n ? static_cast<unsigned char>(text[j]) : 0;
            switch (t.kind) {
                // The star either ends here (next row) or takes one more character and stays in
                // its row, which needs column j + 1 filled first.
                case Token::Kind::Star: at(i, j) = at(i + 1, j) || (j < n && u != '/' && at(i, j + 1)); break;
                case Token::Kind::AnyDepth: {
                    later = later || at(i + 1, j);
                    // "**/" may also stand for no folder at all.
                    const bool none = i + 2 <= m && tokens[i + 1].kind == Token::Kind::Literal &&
                                      tokens[i + 1].c == '/' && at(i + 2, j);
                    at(i, j) = later || none;
                    break;
                }
                default: at(i, j) = j < n && t.matches_one(u) && at(i + 1, j + 1); break;
            }
        }
    }
    return at(0, 0);
}

IgnoreRules::IgnoreRules(std::span<const std::string> patterns) {
    for (std::string_view d : kStandardDefaults) add(d);
    for (const std::string& p : patterns) add(p);
}

// The order of the steps matters, as each reads what the last one left: "!/build/" becomes
// negated, folders only, anchored, with the glob "build".
void IgnoreRules::add(std::string_view pattern) {
    if (pattern.empty() || pattern.front() == '#') return;
    Rule r;
    if (pattern.front() == '!') {
        r.negated = true;
        pattern.remove_prefix(1);
    } else if (pattern.starts_with("\\!") || pattern.starts_with("\\#")) {
        pattern.remove_prefix(1);
    }
    while (pattern.ends_with('/')) {
        r.folders_only = true;
        pattern.remove_suffix(1);
    }
    // Tested after the trailing slashes go and before the leading ones do: "cache/" matches at any
    // depth, "/cache" only directly below the root.
    r.anchored = pattern.find('/') != std::string_view::npos;
    while (pattern.starts_with('/')) pattern.remove_prefix(1);
    if (pattern.empty()) return;
    r.glob = std::string(pattern);
    rules_.push_back(std::move(r));
}

// Judges the entry alone, not its parents: "cache/" gives true for the folder "cache" but false
// for the file "cache/x", so a caller walking a tree has to stop at an ignored folder.
bool IgnoreRules::ignores(std::string_view rel_path, bool folder) const {
    bool ignored = false;
    for (const Rule& r : rules_) {
        // With "*.tmp" then "!keep.tmp", the path "keep.tmp" is first ignored, then taken back.
        if (r.negated != ignored) continue;  // cannot change the answer
        if (r.folders_only && !folder) continue;
        if (wildcard_match(r.glob, r.anchored ? rel_path : name_of(rel_path))) ignored = !r.negated;
    }
    return ignored;
}

}  // namespace korvel::mhl
