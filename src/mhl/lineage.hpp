// What a history says each of its files should be, read across generations
// the way the standard reads it: a file is judged against its first
// original digest (followed back through renames), never against a newer
// record; a name that a later generation renamed away is no longer expected
// on disk.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mhl/format.hpp"
#include "mhl/reader.hpp"

namespace korvel::mhl {

class Lineage {
public:
    // The manifests of one history in chain order; a null entry is a
    // generation whose manifest could not be used (it lists nothing). The
    // manifests must outlive the lineage.
    explicit Lineage(std::span<const reader::MhlManifest* const> generations);

    std::size_t size() const { return gens_.size(); }

    // Generation `index`'s listing of `path` (the last one when listed twice).
    const reader::ManifestFileEntry* listing(std::size_t index, std::string_view path) const;

    // The reference digest per format for `listing` as generation `index`
    // lists it, taken from that listing and the generations before it,
    // along the file's earlier names: the first digest recorded
    // "original"; for a format that never was, the first digest that
    // records no failure. A format with only failed records has no
    // reference.
    std::map<HashFormat, std::string> references(std::size_t index, const reader::ManifestFileEntry& listing) const;
    // The same for a file of a generation still to be written after all of
    // these.
    std::map<HashFormat, std::string> references_after(std::string_view path) const;

    // Whether a generation after `index` renamed `path` away (lists another
    // file with it as <previousPath>) and none lists `path` itself again.
    bool renamed_away(std::size_t index, std::string_view path) const;

private:
    // Digests of the file called `name` in generation `end` - 1, and of its
    // earlier names before that, oldest first; `newest` (when given) is put
    // after them.
    std::map<HashFormat, std::string> collect(std::size_t end, std::string name,
                                              const reader::ManifestFileEntry* newest) const;

    struct Generation {
        std::unordered_map<std::string, const reader::ManifestFileEntry*> by_path;
        std::set<std::string, std::less<>> renamed_from;
    };
    std::vector<Generation> gens_;
};

}  // namespace korvel::mhl
