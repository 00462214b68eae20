// Rendering the two documents of an ASC MHL v2.0 history: a generation
// manifest (valid against the standard's ASCMHL.xsd) and the chain file
// "ascmhl_chain.xml" (valid against its directory schema).
//
// Form: UTF-8 without byte-order mark, the XML declaration, two blanks of
// indentation per level, an element with text on one line, no final line
// break. Text and attribute values escape & < > " ' (and characters an XML
// reader would otherwise normalise away); characters XML 1.0 cannot carry at
// all (most control characters) and invalid UTF-8 fail the render.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mhl/records.hpp"
#include "util/result.hpp"

namespace korvel::mhl::xml_writer {

inline constexpr std::string_view MHL_NAMESPACE = "urn:ASC:MHL:v2.0";
inline constexpr std::string_view DIRECTORY_NAMESPACE = "urn:ASC:MHL:DIRECTORY:v2.0";
// Korvel's own namespace for what the standard has no element for: the
// SHA-256 digest of a file, kept in the hash entry's <metadata>.
inline constexpr std::string_view KORVEL_NAMESPACE = "urn:korvel:mhl:metadata:v1";
inline constexpr std::string_view KORVEL_PREFIX = "korvel";

// The manifest. Each entry's digests are written in the schema's order
// (c4, md5, sha1, xxh128, xxh3, xxh64) whatever order the entry holds them
// in; a SHA-256 digest goes into <metadata>. A generation without files has
// no <hashes> element (the schema allows none that is empty). Root hashes are
// not written: the standard computes them over the whole folder tree, which
// a generation of one transfer does not list.
Result<std::string> generate_manifest_xml(const MhlGeneration& generation);

// The same manifest made a piece at a time, for a generation of many files:
// the bytes generate_manifest_xml makes of `header` (its entries left out)
// with the entries added one by one, handed to `sink` in pieces of about
// kPiece bytes, the rest by finish(). Neither the entries nor the whole
// document are ever held at once. A failure (a render's, the sink's) stands:
// the writer is then done with.
class ManifestWriter {
public:
    using Sink = std::function<Status(std::string_view piece)>;
    static constexpr std::size_t kPiece = 1u << 20;

    ManifestWriter(const MhlGeneration& header, Sink sink);
    ~ManifestWriter();
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;

    // The declaration, the creator and the process information.
    Status start();
    Status add(const MhlHashEntry& entry);
    // Closes the document and hands over the rest.
    Status finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The chain document for the entries in the order given: every entry as
// <path> and its digest element (<c4>; an entry still in the older SHA-256
// form keeps its <sha256> element).
Result<std::string> generate_chain_xml(std::span<const MhlChainEntry> entries);

// Render and replace the file atomically (temporary file, sync, rename,
// folder sync). The folder must exist. Failures: "Failed to write manifest:
// {}" / "Failed to write chain file: {}" with the path quoted, the system's
// reason as the cause; a render failure is passed on unchanged.
Status write_manifest(const std::filesystem::path& path, const MhlGeneration& generation);
Status write_chain_file(const std::filesystem::path& path, std::span<const MhlChainEntry> entries);

// Escapes `text` for element content ("&amp;", "&lt;", "&gt;", "&quot;",
// "&apos;"; a carriage return as "&#13;") or, with `attribute`, for an
// attribute value (tab and line feed also as character references). Fails on
// invalid UTF-8 and on characters XML 1.0 forbids.
Result<std::string> escape(std::string_view text, bool attribute = false);

}  // namespace korvel::mhl::xml_writer
