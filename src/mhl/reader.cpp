/*
 * Turns the bytes of a manifest or chain document into plain records by way of a libxml2 tree.
 * Both parsers first have the tree built and its root checked, then walk it with nested callbacks
 * that choose by local element name; the file variants only read the bytes and hand them on. Text
 * is copied into the records, so nothing returned points into the tree, which is freed when the
 * parser returns. Broken XML fails the whole call, while odd or absent content inside a
 * well-formed document mostly leaves a field empty or is passed over.
 */
#include "mhl/reader.hpp"

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "files/atomic_file.hpp"
#include "mhl/xml_writer.hpp"
#include "util/text.hpp"

namespace korvel::mhl::reader {
namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// libxml2's global set-up must be finished before threads parse in parallel; call_once makes a
// second caller wait for the first.
void init_parser() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::string trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The byte offset of a 1-based line and column.
std::size_t offset_of(std::string_view bytes, int line, int column) {
    std::size_t pos = 0;
    for (int l = 1; l < line && pos < bytes.size(); ++l) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) return bytes.size();
        pos = nl + 1;
    }
    if (column > 1) pos += static_cast<std::size_t>(column - 1);
    // The parser may report a column past the last byte, so the result is held to the length.
    return std::min(pos, bytes.size());
}

// A manifest or chain file that does not read as one is damaged.
std::unexpected<Error> parse_error(std::string_view what, std::size_t position, std::string_view reason) {
    // The reason is trimmed because libxml2 ends its messages with a newline, which would
    // otherwise end up inside the quotes.
    return fail(ErrorKind::Damaged, "Error parsing {} XML at position {}: {}", what, position,
                text::quoted(trim(reason)));
}

std::string_view local_name(const xmlNode* n) {
    std::string_view name = n->name ? reinterpret_cast<const char*>(n->name) : "";
    // libxml2 leaves an undeclared prefix in the node's name, so the prefix is cut here as well;
    // declared ones are already split off.
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_element(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

// The text directly inside an element (text and CDATA children joined).
std::string own_text(const xmlNode* n) {
    // Text of nested elements is left out: a<b>x</b>c gives "ac". A comment inside the element
    // splits its text into several nodes, hence the joining.
    std::string out;
    for (const xmlNode* c = n->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
    return out;
}

std::optional<std::string> attribute(const xmlNode* n, const char* name) {
    // Finds only attributes without a namespace and returns an allocated copy, which has to be
    // released with xmlFree. An attribute that is present but empty gives "", not nullopt.
    xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// Visits child elements in document order; a null parent has none. The name passed to f is a view
// into the tree, so it must be copied to outlive the document.
template <class F>
void for_children(const xmlNode* n, F&& f) {
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (is_element(c)) f(c, local_name(c));
}

// Parses a whole document safely and checks its root element's local name.
Result<DocPtr> parse_document(std::string_view bytes, std::string_view what, std::string_view root_name) {
    init_parser();
    // libxml2 takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return parse_error(what, 0, "document too large");
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) return parse_error(what, 0, "out of memory");
    // No network, no DTD loading or defaulted attributes, no entity
    // substitution; errors are collected, not printed.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    DocPtr doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
    if (!doc || !ctxt->wellFormed) {
        // The error record belongs to the context, so it is used while ctxt is still alive. For
        // parser errors int2 holds the column.
        const xmlError* e = xmlCtxtGetLastError(ctxt.get());
        if (!e) return parse_error(what, 0, bytes.empty() ? "empty document" : "malformed document");
        return parse_error(what, offset_of(bytes, e->line, e->int2), e->message ? e->message : "malformed");
    }
    // Options alone do not reject a DOCTYPE; it shows only in the finished tree, so the refusal
    // comes after parsing and has no position to give.
    if (doc->intSubset || doc->extSubset) return parse_error(what, 0, "document type declarations are not accepted");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || local_name(root) != root_name)
        return parse_error(what, 0, fmt::format("the root element is not <{}>", root_name));
    return doc;
}

// Authors add up, while a repeated single element overwrites the earlier one. An element that is
// present but empty sets an optional field to "", which differs from one that is absent.
void read_creator(const xmlNode* n, MhlManifest& m) {
    for_children(n, [&](const xmlNode* c, std::string_view name) {
        if (name == "creationdate") m.creation_date = trim(own_text(c));
        else if (name == "hostname") m.creator.hostname = own_text(c);
        else if (name == "tool") {
            m.creator.tool_name = own_text(c);
            m.creator.tool_version = attribute(c, "version").value_or("");
        } else if (name == "author") {
            MhlAuthor a;
            a.name = own_text(c);
            a.email = attribute(c, "email");
            a.phone = attribute(c, "phone");
            a.role = attribute(c, "role");
            m.creator.authors.push_back(std::move(a));
        } else if (name == "location") m.creator.location = own_text(c);
        else if (name == "comment") m.creator.comment = own_text(c);
    });
}

void read_process(const xmlNode* n, MhlManifest& m) {
    for_children(n, [&](const xmlNode* c, std::string_view name) {
        if (name == "process") m.process = trim(own_text(c));
        else if (name == "ignore")
            for_children(c, [&](const xmlNode* p, std::string_view pname) {
                // Kept untrimmed, as blanks may be part of a pattern. Patterns of several ignore
                // elements are joined into one list.
                if (pname == "pattern") m.ignore_patterns.push_back(own_text(p));
            });
    });
}

void put_digest(ManifestFileEntry& e, HashFormat f, const xmlNode* n) {
    std::string value = trim(own_text(n));
    if (value.empty()) return;  // a self-closed or empty element lists nothing
    ManifestDigest d;
    d.value = std::move(value);
    // An unknown word leaves the action absent but keeps the digest.
    if (auto a = attribute(n, "action")) d.action = action_from_text(*a);
    d.hash_date = attribute(n, "hashdate").value_or("");
    // The whole record is replaced, so action and date are not merged from the earlier element. A
    // plain SHA-256 element and the one in metadata share this key, and document order decides
    // between them.
    e.digests[f] = std::move(d);  // a later element of the same format wins
}

bool in_korvel_namespace(const xmlNode* n) {
    return n->ns && n->ns->href &&
           std::string_view(reinterpret_cast<const char*>(n->ns->href)) == xml_writer::KORVEL_NAMESPACE;
}

// Gathers one entry from children in whatever order they come, and stores it only once all have
// been seen.
void read_hash(const xmlNode* n, MhlManifest& m) {
    ManifestFileEntry e;
    for_children(n, [&](const xmlNode* c, std::string_view name) {
        if (name == "path") {
            // Not trimmed, because a file name may begin or end with a blank.
            e.path = own_text(c);
            if (auto s = attribute(c, "size")) {
                const std::string t = trim(*s);
                std::uint64_t v = 0;
                const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                // The number must fill the whole text: " 42 " gives 42, but "42 kB" stops early
                // and "+42" does not start, so both leave the size absent, as does a value beyond
                // 64 bits.
                if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) e.size = v;
            }
            e.last_modified = attribute(c, "lastmodificationdate").value_or("");
        } else if (name == "metadata") {
            for_children(c, [&](const xmlNode* md, std::string_view mdname) {
                // Metadata can carry elements of other tools, so a digest counts only in Korvel's
                // own namespace; anything else here is ignored and not noted as an unknown format.
                if (in_korvel_namespace(md) && format_from_xml_name(mdname) == HashFormat::SHA256)
                    put_digest(e, HashFormat::SHA256, md);
            });
        } else if (auto f = format_from_xml_name(name)) {
            put_digest(e, *f, c);
        } else if (name == "previousPath") {
            if (std::string previous = own_text(c); !previous.empty()) e.previous_path = std::move(previous);
        } else {
            // Whatever matched nothing above lands here, whether or not it is a digest.
            e.unknown_formats.emplace_back(name);
        }
    });
    // Without a path there is no file to check, so the entry is dropped.
    if (!e.path.empty()) m.files.push_back(std::move(e));
}

}  // namespace

Result<MhlManifest> parse_manifest_xml(std::string_view bytes) {
    DocPtr doc = KTRY(parse_document(bytes, "manifest", "hashlist"));
    MhlManifest m;
    for_children(xmlDocGetRootElement(doc.get()), [&](const xmlNode* c, std::string_view name) {
        if (name == "creatorinfo") read_creator(c, m);
        else if (name == "processinfo") read_process(c, m);
        else if (name == "hashes")
            for_children(c, [&](const xmlNode* h, std::string_view hname) {
                // Other children of hashes, such as directory hashes, are passed over.
                if (hname == "hash") read_hash(h, m);
            });
        else if (name == "references")
            for_children(c, [&](const xmlNode* r, std::string_view rname) {
                if (rname != "hashlistreference") return;
                ManifestReference ref;
                for_children(r, [&](const xmlNode* x, std::string_view xname) {
                    if (xname == "path") ref.path = own_text(x);
                    else if (xname == "c4") ref.c4 = trim(own_text(x));
                });
                // Kept even when the path is missing: the verifier then counts it as an invalid
                // chain entry.
                m.references.push_back(std::move(ref));
            });
    });
    return m;
}

Result<MhlManifest> parse_manifest_file(const std::filesystem::path& path) {
    auto bytes = atomic_file::read_file(path);
    if (!bytes) return fail(bytes.error().context(fmt::format("Failed to read manifest: {}", text::path_text(path))));
    return parse_manifest_xml(*bytes);
}

// Zero stands for both a written 0 and an unreadable number; verify_manifest_entries treats it as
// no generation.
std::uint32_t parse_sequence_nr(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow. 4294967296 passes the limit on its last digit and gives 0.
        if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

Result<std::vector<MhlChainEntry>> parse_chain_xml(std::string_view bytes) {
    // Zero bytes are an error here, so the verifier handles a blank chain file before calling.
    DocPtr doc = KTRY(parse_document(bytes, "chain", "ascmhldirectory"));
    std::vector<MhlChainEntry> out;
    for_children(xmlDocGetRootElement(doc.get()), [&](const xmlNode* h, std::string_view name) {
        if (name != "hashlist") return;
        MhlChainEntry e;
        e.sequence_nr = parse_sequence_nr(attribute(h, "sequencenr").value_or(""));
        for_children(h, [&](const xmlNode* c, std::string_view cname) {
            if (cname == "path") {
                e.path = trim(own_text(c));
            } else if (cname == "c4" || cname == "sha256") {
                e.hash = trim(own_text(c));
                // Set together with the hash, so the two stay a pair whichever digest element
                // comes last.
                e.format = cname == "c4" ? HashFormat::C4 : HashFormat::SHA256;
            }
        });
        // An entry without a path is kept, and the verifier reports its manifest as unreadable.
        out.push_back(std::move(e));
    });
    // A root without hashlist elements gives an empty list, not an error.
    return out;
}

Result<std::vector<MhlChainEntry>> parse_chain_file(const std::filesystem::path& path) {
    auto bytes = atomic_file::read_file(path);
    if (!bytes) return fail(bytes.error().context(fmt::format("Failed to read chain file: {}", text::quoted(path))));
    return parse_chain_xml(*bytes);
}

}  // namespace korvel::mhl::reader
