/*
 * Indexes the file listings of a history by generation and path, then answers what digests a file
 * should have and whether its name is still expected. Both reference queries share collect(),
 * which walks from newer to older generations while following renames, then picks digests from
 * oldest to newest. The index holds pointers into the caller's manifests and is only read after
 * construction.
 */
#include "mhl/lineage.hpp"

#include <algorithm>

namespace korvel::mhl {

Lineage::Lineage(std::span<const reader::MhlManifest* const> generations) : gens_(generations.size()) {
    for (std::size_t i = 0; i < generations.size(); ++i) {
        // The slot stays empty but keeps its place, so indexes still equal chain positions.
        if (!generations[i]) continue;
        for (const reader::ManifestFileEntry& f : generations[i]->files) {
            gens_[i].by_path[f.path] = &f;
            if (f.previous_path && *f.previous_path != f.path) gens_[i].renamed_from.insert(*f.previous_path);
        }
    }
}

const reader::ManifestFileEntry* Lineage::listing(std::size_t index, std::string_view path) const {
    if (index >= gens_.size()) return nullptr;
    const auto it = gens_[index].by_path.find(std::string(path));
    return it == gens_[index].by_path.end() ? nullptr : it->second;
}

std::map<HashFormat, std::string> Lineage::collect(std::size_t end, std::string name,
                                                   const reader::ManifestFileEntry* newest) const {
    // The file's records back to its first listing, newest first; before a
    // generation that names a previous path, the file went by that name.
    std::vector<const reader::ManifestFileEntry*> records;
    if (newest) {
        records.push_back(newest);
        if (newest->previous_path) name = *newest->previous_path;
    }
    // If generation 1 lists "b" with previous path "a", the walk for "b" takes that record, then
    // looks for "a" in generation 0.
    for (std::size_t g = std::min(end, gens_.size()); g-- > 0;) {
        const reader::ManifestFileEntry* e = listing(g, name);
        if (!e) continue;
        records.push_back(e);
        if (e->previous_path) name = *e->previous_path;
    }

    std::map<HashFormat, std::string> originals;
    std::map<HashFormat, std::string> fallbacks;
    // Oldest first, since try_emplace keeps the value already there: the earliest digest of a
    // format wins.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        for (const auto& [format, digest] : (*it)->digests) {
            if (digest.action == MhlHashAction::Original) originals.try_emplace(format, digest.value);
            else if (digest.action != MhlHashAction::Failed) fallbacks.try_emplace(format, digest.value);
        }
    // An original wins even over an older verified digest; fallbacks fill only formats without
    // one.
    for (auto& [format, value] : fallbacks) originals.try_emplace(format, std::move(value));
    return originals;
}

std::map<HashFormat, std::string> Lineage::references(std::size_t index,
                                                      const reader::ManifestFileEntry& listing) const {
    // Ends before `index`, because the listing itself already stands for that generation.
    return collect(index, listing.path, &listing);
}

std::map<HashFormat, std::string> Lineage::references_after(std::string_view path) const {
    return collect(gens_.size(), std::string(path), nullptr);
}

bool Lineage::renamed_away(std::size_t index, std::string_view path) const {
    for (std::size_t g = gens_.size(); g-- > index + 1;) {
        // Tested before the rename: a generation that moves a file away and lists a new one under
        // the old name still expects that name.
        if (listing(g, path)) return false;
        if (gens_[g].renamed_from.contains(path)) return true;
    }
    return false;
}

}  // namespace korvel::mhl
