// Reading the documents of an ASC MHL v2.0 history, Korvel's own and those
// of other tools: generation manifests and the chain file.
//
// The parser is a safe one: no network, no external entities, no document
// type declarations (a document carrying one is refused), no entity
// expansion. Element names are matched by their local name, so a prefixed
// form (mhl:hash) reads like the plain one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mhl/records.hpp"
#include "util/result.hpp"

namespace korvel::mhl::reader {

// One digest as a manifest lists it.
struct ManifestDigest {
    std::string value;                    // trimmed of white space
    std::optional<MhlHashAction> action;  // absent when missing or unknown
    std::string hash_date;                // as written ("" when missing)
    bool operator==(const ManifestDigest&) const = default;
};

// One listed file.
struct ManifestFileEntry {
    std::string path;  // exactly as listed (entities resolved)
    std::optional<std::uint64_t> size;
    std::string last_modified;  // as written
    // Every digest Korvel can check: the six standard formats, a plain
    // <sha256> element, and Korvel's SHA-256 in <metadata>. Empty when the
    // entry lists none of these (the entry is kept so that such a file is
    // never taken as checked).
    std::map<HashFormat, ManifestDigest> digests;
    // Names of digest-like children Korvel does not know, for messages.
    std::vector<std::string> unknown_formats;
    // <previousPath>: the name the file had before this generation renamed
    // it (exactly as listed); absent when the file kept its name.
    std::optional<std::string> previous_path;
};

// A <hashlistreference>: a nested history's manifest and its C4 ID.
struct ManifestReference {
    std::string path;  // relative to the folder of this manifest's history
    std::string c4;
};

struct MhlManifest {
    MhlCreatorInfo creator;
    std::string creation_date;  // as written
    std::string process;        // as written
    std::vector<std::string> ignore_patterns;
    std::vector<ManifestFileEntry> files;  // document order; directory hashes are not files
    std::vector<ManifestReference> references;
};

// A whole manifest. Malformed XML, a document type declaration or a root
// element other than <hashlist>: "Error parsing manifest XML at position {}:
// {}" (the byte offset where the parser stopped, then its reason quoted).
Result<MhlManifest> parse_manifest_xml(std::string_view bytes);
// Reads the file first: "Failed to read manifest: {}" (the path), the
// system's reason attached as the cause.
Result<MhlManifest> parse_manifest_file(const std::filesystem::path& path);

// The chain entries in document order. Each <hashlist> gives one entry: its
// "sequencenr" attribute (decimal, optional "+"; anything else reads as 0),
// the text of <path> and of its digest element (<c4>, or <sha256> in the
// older form; the later one wins). "Error parsing chain XML at position {}:
// {}" (as for a manifest) for malformed XML or a root other than
// <ascmhldirectory>.
Result<std::vector<MhlChainEntry>> parse_chain_xml(std::string_view bytes);
// Reads the file first: "Failed to read chain file: {}" (the path quoted).
Result<std::vector<MhlChainEntry>> parse_chain_file(const std::filesystem::path& path);

// The "sequencenr" reading on its own: 7, +7 and 007 give 7; an empty text,
// a sign other than a leading "+", blanks, other characters or a value above
// 4294967295 give 0.
std::uint32_t parse_sequence_nr(std::string_view text);

}  // namespace korvel::mhl::reader
