/*
 * Builds XML by appending tags to one string, which is then returned, saved or passed on in
 * pieces. A Document holds the text and the nesting depth; the write_ helpers add to it, and each
 * text and attribute value goes through escape(). ManifestWriter keeps a Document between calls
 * and expects start(), then add() for each entry, then finish(); generate_manifest_xml drives it
 * with a sink that collects the pieces. The chain file is rendered in one go with a Document of
 * its own. A failure leaves the Document half written, so a render cannot be resumed after one.
 */
#include "mhl/xml_writer.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace korvel::mhl::xml_writer {

using Attr = std::pair<std::string_view, std::string>;

// One document being rendered: every tag on its own line, two blanks per
// level of nesting.
class Document {
public:
    // No line break follows the declaration, because newline() runs before each tag and not after
    // it. That is also why a finished document has no final line break.
    Document() { out_ = R"(<?xml version="1.0" encoding="UTF-8"?>)"; }

    Status open(std::string_view name, const std::vector<Attr>& attrs = {}) {
        KTRY(start_tag(name, attrs));
        // Raised after the tag is out, so the tag keeps its parent's indentation and its children
        // go one level deeper.
        ++depth_;
        return ok();
    }

    void close(std::string_view name) {
        // Lowered first, so the closing tag lines up with its opening tag. The name is not checked
        // against the open element: callers must close in the reverse order of opening.
        --depth_;
        newline();
        out_ += "</";
        out_ += name;
        out_ += '>';
    }

    Status element(std::string_view name, std::string_view text, const std::vector<Attr>& attrs = {}) {
        KTRY(start_tag(name, attrs));
        // No line break goes around the text, since it would become part of the element's content.
        out_ += KTRY(escape(text));
        out_ += "</";
        out_ += name;
        out_ += '>';
        return ok();
    }

    std::string take() && { return std::move(out_); }
    // What is rendered so far; the document goes on from there.
    const std::string& rendered() const { return out_; }
    // Leaves depth_ alone, so the tags that follow a handed-over piece are still indented
    // correctly.
    void forget_rendered() { out_.clear(); }

private:
    void newline() {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }

    Status start_tag(std::string_view name, const std::vector<Attr>& attrs) {
        newline();
        out_ += '<';
        out_ += name;
        for (const auto& [key, value] : attrs) {
            out_ += ' ';
            out_ += key;
            out_ += "=\"";
            out_ += KTRY(escape(value, true));
            out_ += '"';
        }
        out_ += '>';
        return ok();
    }

    std::string out_;
    int depth_ = 0;
};

namespace {

std::string date(TimePoint t) { return timestamp::rfc3339_utc(t); }

// The schema's e-mail form: "[^@]+@[^\.]+\..+" over the whole value.
bool is_schema_email(std::string_view email) {
    // The dot in the pattern matches no line break, so a value with one is refused wherever it
    // stands.
    if (email.find_first_of("\r\n") != std::string_view::npos) return false;
    const std::size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view rest = email.substr(at + 1);
    const std::size_t dot = rest.find('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < rest.size();
}

Status write_creator(Document& doc, const MhlGeneration& g) {
    const MhlCreatorInfo& c = g.creator;
    KTRY(doc.open("creatorinfo"));
    KTRY(doc.element("creationdate", date(g.creation_date)));
    // An unknown host name still gets its element, with empty text, while location and comment are
    // left out when absent.
    KTRY(doc.element("hostname", c.hostname.value_or("")));
    KTRY(doc.element("tool", c.tool_name, {{"version", c.tool_version}}));
    for (const MhlAuthor& a : c.authors) {
        // Fails the whole render; the author is not written without the address.
        if (a.email && !is_schema_email(*a.email))
            return fail(ErrorKind::Refused, "Author e-mail {} is not an e-mail address", text::quoted(*a.email));
        std::vector<Attr> attrs;
        if (a.email) attrs.emplace_back("email", *a.email);
        if (a.phone) attrs.emplace_back("phone", *a.phone);
        if (a.role) attrs.emplace_back("role", *a.role);
        KTRY(doc.element("author", a.name, attrs));
    }
    if (c.location) KTRY(doc.element("location", *c.location));
    if (c.comment) KTRY(doc.element("comment", *c.comment));
    doc.close("creatorinfo");
    return ok();
}

Status write_entry(Document& doc, const MhlHashEntry& e) {
    // Standard formats in the schema's order, then Korvel's SHA-256.
    std::vector<const MhlFileHash*> ordered;
    // Duplicates are looked for before anything goes into doc, so this refusal leaves no
    // half-written entry behind.
    std::set<HashFormat> seen;
    for (const MhlFileHash& h : e.hashes) {
        if (!seen.insert(h.format).second)
            return fail(ErrorKind::Refused, "Two {} digests for {}", display_name(h.format), text::quoted(e.path));
        ordered.push_back(&h);
    }
    // Compares enumerator values, so the declaration order of HashFormat decides the order in the
    // manifest.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const MhlFileHash* a, const MhlFileHash* b) { return a->format < b->format; });

    KTRY(doc.open("hash"));
    KTRY(doc.element("path", e.path,
                     {{"size", std::to_string(e.size)}, {"lastmodificationdate", date(e.last_modified)}}));
    const MhlFileHash* sha256 = nullptr;
    for (const MhlFileHash* h : ordered) {
        // Takes SHA-256 to be the one format that is not standard: whatever lands here is written
        // below under the SHA-256 name.
        if (!is_standard_format(h->format)) {
            sha256 = h;
            continue;
        }
        KTRY(doc.element(xml_name(h->format), h->value,
                         {{"action", std::string(action_text(h->action))}, {"hashdate", date(h->hash_date)}}));
    }
    if (e.previous_path) KTRY(doc.element("previousPath", *e.previous_path));
    if (sha256) {
        KTRY(doc.open("metadata"));
        const std::string name = fmt::format("{}:{}", KORVEL_PREFIX, xml_name(HashFormat::SHA256));
        // The attribute spells the prefix out, so it must change together with KORVEL_PREFIX, or
        // the element's prefix is left undeclared.
        KTRY(doc.element(name, sha256->value,
                         {{"xmlns:korvel", std::string(KORVEL_NAMESPACE)},
                          {"action", std::string(action_text(sha256->action))},
                          {"hashdate", date(sha256->hash_date)}}));
        doc.close("metadata");
    }
    doc.close("hash");
    return ok();
}

// The length of the UTF-8 sequence that begins with `lead` (already validated).
std::size_t sequence_length(unsigned char lead) {
    // A continuation byte (0x80 to 0xBF) would come out as 2, so the caller must stand on the
    // first byte of a sequence.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

Result<std::string> escape(std::string_view s, bool attribute) {
    // Checked up front because the loop trusts the lead bytes to step over whole sequences.
    if (!text::is_valid_utf8(s)) return fail(ErrorKind::Refused, "Not valid UTF-8: {}", text::quoted(s));
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = sequence_length(c);
        if (n == 1) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                case '\r': out += "&#13;"; break;
                // A reader turns a plain tab or line feed in an attribute value into a blank; the
                // reference keeps it.
                case '\t': attribute ? out += "&#9;" : out += '\t'; break;
                case '\n': attribute ? out += "&#10;" : out += '\n'; break;
                default:
                    // Tab, line feed and carriage return have their own cases above, so the other
                    // control characters below U+0020 end up here.
                    if (c < 0x20)
                        return fail(ErrorKind::Refused, "XML cannot hold the control character U+{:04X} in {}", c,
                                    text::quoted(s));
                    out += static_cast<char>(c);
            }
        } else {
            const std::string_view seq = s.substr(i, n);
            // U+FFFE and U+FFFF are not XML characters either.
            if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF")
                return fail(ErrorKind::Refused, "XML cannot hold the non-character in {}", text::quoted(s));
            out += seq;
        }
        i += n;
    }
    return out;
}

struct ManifestWriter::Impl {
    MhlGeneration header;  // without its entries
    Sink sink;
    Document doc;
    bool listing = false;  // <hashes> opened

    Status hand_over(std::size_t at_least) {
        if (doc.rendered().size() < at_least) return ok();
        // The sink sees a view of the Document's own buffer, which is cleared next, so it must use
        // or copy the bytes before it returns.
        KTRY(sink(doc.rendered()));
        doc.forget_rendered();
        return ok();
    }
};

namespace {

MhlGeneration without_entries(const MhlGeneration& g) {
    // Copied field by field to avoid copying the entries; a new header field must be added here
    // too, or start() will not see it.
    MhlGeneration header;
    header.creator = g.creator;
    header.creation_date = g.creation_date;
    header.sequence_nr = g.sequence_nr;
    header.process_type = g.process_type;
    header.ignore_patterns = g.ignore_patterns;
    return header;
}

}  // namespace

ManifestWriter::ManifestWriter(const MhlGeneration& header, Sink sink)
    : impl_(std::make_unique<Impl>(Impl{without_entries(header), std::move(sink), Document{}, false})) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
ManifestWriter::~ManifestWriter() = default;

Status ManifestWriter::start() {
    Document& doc = impl_->doc;
    const MhlGeneration& g = impl_->header;
    KTRY(doc.open("hashlist", {{"version", "2.0"}, {"xmlns", std::string(MHL_NAMESPACE)}}));
    KTRY(write_creator(doc, g));

    KTRY(doc.open("processinfo"));
    KTRY(doc.element("process", process_text(g.process_type)));
    if (!g.ignore_patterns.empty()) {
        KTRY(doc.open("ignore"));
        for (const std::string& p : g.ignore_patterns) KTRY(doc.element("pattern", p));
        doc.close("ignore");
    }
    doc.close("processinfo");
    return ok();
}

Status ManifestWriter::add(const MhlHashEntry& entry) {
    // Opened by the first entry, so a generation without any gets no empty element.
    if (!impl_->listing) {
        KTRY(impl_->doc.open("hashes"));
        impl_->listing = true;
    }
    KTRY(write_entry(impl_->doc, entry));
    // Checked after a whole entry, so a piece ends between entries and may exceed kPiece by part
    // of one.
    return impl_->hand_over(kPiece);
}

Status ManifestWriter::finish() {
    if (impl_->listing) impl_->doc.close("hashes");
    impl_->doc.close("hashlist");
    // A threshold of 1 hands over whatever is left, however short.
    return impl_->hand_over(1);
}

Result<std::string> generate_manifest_xml(const MhlGeneration& g) {
    std::string out;
    ManifestWriter writer(g, [&out](std::string_view piece) -> Status {
        out += piece;
        return ok();
    });
    KTRY(writer.start());
    for (const MhlHashEntry& e : g.hash_entries) KTRY(writer.add(e));
    KTRY(writer.finish());
    return out;
}

Result<std::string> generate_chain_xml(std::span<const MhlChainEntry> entries) {
    Document doc;
    KTRY(doc.open("ascmhldirectory", {{"xmlns", std::string(DIRECTORY_NAMESPACE)}}));
    for (const MhlChainEntry& e : entries) {
        KTRY(doc.open("hashlist", {{"sequencenr", std::to_string(e.sequence_nr)}}));
        KTRY(doc.element("path", e.path));
        // Any format other than SHA256 is written as a C4 element.
        const HashFormat f = e.format == HashFormat::SHA256 ? HashFormat::SHA256 : HashFormat::C4;
        KTRY(doc.element(xml_name(f), e.hash));
        doc.close("hashlist");
    }
    doc.close("ascmhldirectory");
    return std::move(doc).take();
}

Status write_manifest(const std::filesystem::path& path, const MhlGeneration& generation) {
    // Rendered completely before the disk is touched, so a refused value leaves an existing file
    // as it was.
    const std::string bytes = KTRY(generate_manifest_xml(generation));
    if (auto st = atomic_file::replace_file(path, bytes); !st)
        return fail(st.error().context(fmt::format("Failed to write manifest: {}", text::quoted(path))));
    return ok();
}

Status write_chain_file(const std::filesystem::path& path, std::span<const MhlChainEntry> entries) {
    const std::string bytes = KTRY(generate_chain_xml(entries));
    if (auto st = atomic_file::replace_file(path, bytes); !st)
        return fail(st.error().context(fmt::format("Failed to write chain file: {}", text::quoted(path))));
    return ok();
}

}  // namespace korvel::mhl::xml_writer
