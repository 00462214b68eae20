/*
 * Parses TrueType programs into views of their tables, works out which glyphs the used ones depend
 * on, and writes a new program holding them. complete_embedded_fonts walks the PDF's font programs
 * and offers each one to complete_glyph_subset with one original font after another until one
 * fits. Glyph numbers stay the same throughout, so the text in the PDF and the component
 * references need no change. The parsed tables are views, so the font bytes must outlive them.
 */
#include "rushes_log/pdf/glyph_closure.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>

#include "files/atomic_file.hpp"
#include "rushes_log/pdf/size_reduction.hpp"
#include "util/text.hpp"

namespace korvel::rushes_log::pdf {

namespace {

// Big-endian, as fonts store numbers: bytes 01 02 give 258. A read past the end gives 0, so
// callers check sizes wherever 0 would mislead.
std::uint32_t be16(std::string_view s, std::size_t at) {
    if (at + 2 > s.size()) return 0;
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}
std::uint32_t be32(std::string_view s, std::size_t at) { return (be16(s, at) << 16) | be16(s, at + 2); }

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// The tables of one font: tag to its bytes.
struct Sfnt {
    std::uint32_t version = 0;
    // Views into the file's bytes, not copies.
    std::map<std::string, std::string_view> tables;
};

// The font at `directory` (the offset of its table directory) in `file`;
// table offsets count from the start of the file, as in a collection.
Result<Sfnt> read_sfnt(std::string_view file, std::size_t directory) {
    if (directory + 12 > file.size()) return fail(ErrorKind::Damaged, "The font's table directory is cut short");
    Sfnt font;
    font.version = be32(file, directory);
    const std::uint32_t count = be16(file, directory + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A 12-byte header, then 16 bytes per table (tag, checksum, offset, length): with the
        // directory at 0, record 2 starts at 44.
        const std::size_t rec = directory + 12 + 16 * i;
        if (rec + 16 > file.size()) return fail(ErrorKind::Damaged, "The font's table directory is cut short");
        const std::uint32_t offset = be32(file, rec + 8), length = be32(file, rec + 12);
        // Added in 64 bits, because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32
        // bits and pass the check.
        if (static_cast<std::uint64_t>(offset) + length > file.size())
            return fail(ErrorKind::Damaged, "A font table lies beyond the file");
        font.tables.emplace(std::string(file.substr(rec, 4)), file.substr(offset, length));
    }
    return font;
}

Result<Sfnt> first_font(std::string_view file) {
    if (file.substr(0, 4) == "ttcf") {
        // A collection header holds the font count at byte 8 and the directory offsets from byte
        // 12.
        if (be32(file, 8) == 0) return fail(ErrorKind::Damaged, "The font collection is empty");
        return read_sfnt(file, be32(file, 12));
    }
    return read_sfnt(file, 0);
}

Result<std::string_view> table(const Sfnt& f, const char* tag) {
    auto it = f.tables.find(tag);
    if (it == f.tables.end()) return fail(ErrorKind::Damaged, "The font has no {} table", tag);
    return it->second;
}

// Each glyph's bytes in the font's glyph table.
Result<std::vector<std::string_view>> glyphs_of(const Sfnt& f) {
    const std::string_view head = KTRY(table(f, "head"));
    const std::string_view maxp = KTRY(table(f, "maxp"));
    const std::string_view loca = KTRY(table(f, "loca"));
    const std::string_view glyf = KTRY(table(f, "glyf"));
    if (head.size() < 54 || maxp.size() < 6)
        return fail(ErrorKind::Damaged, "The font's head or maxp table is cut short");
    // This field of head selects the width of the loca entries: 0 for 16 bits, otherwise 32.
    const bool long_offsets = be16(head, 50) != 0;
    const std::uint32_t count = be16(maxp, 4);
    // One entry more than there are glyphs, since each glyph ends where the next begins: 3 glyphs
    // need 8 bytes in the short form and 16 in the long.
    if (loca.size() < (count + 1) * (long_offsets ? 4u : 2u))
        return fail(ErrorKind::Damaged, "The font's loca table is cut short");
    std::vector<std::string_view> out;
    out.reserve(count);
    for (std::uint32_t g = 0; g < count; ++g) {
        // Short entries store half the offset, so an entry of 16 means byte 32. Equal neighbours
        // give an empty glyph.
        const std::uint32_t from = long_offsets ? be32(loca, 4 * g) : 2 * be16(loca, 2 * g);
        const std::uint32_t to = long_offsets ? be32(loca, 4 * (g + 1)) : 2 * be16(loca, 2 * (g + 1));
        if (to < from || to > glyf.size()) return fail(ErrorKind::Damaged, "Glyph {} lies outside the glyph table", g);
        out.push_back(glyf.substr(from, to - from));
    }
    return out;
}

// The components a composite glyph names (none for a simple glyph).
std::vector<std::uint32_t> components(std::string_view glyph) {
    std::vector<std::uint32_t> out;
    // A glyph starts with a 10-byte header whose first number is the contour count; a negative
    // count marks a composite.
    if (glyph.size() < 10 || static_cast<std::int16_t>(be16(glyph, 0)) >= 0) return out;
    constexpr std::uint32_t kWords = 0x0001, kScale = 0x0008, kMore = 0x0020, kXyScale = 0x0040, kTwoByTwo = 0x0080;
    std::size_t at = 10;
    for (;;) {
        if (at + 4 > glyph.size()) break;
        const std::uint32_t flags = be16(glyph, at);
        out.push_back(be16(glyph, at + 2));
        // Flags and glyph number take 4 bytes, then come two arguments of one word or one byte
        // each. Flags 0x0021 (words, more to come) move `at` from 10 to 18.
        at += 4 + ((flags & kWords) ? 4 : 2);
        // An optional scale follows: one, two or four 16-bit numbers. Skipping the wrong amount
        // would make the next component's number garbage.
        if (flags & kScale) at += 2;
        else if (flags & kXyScale) at += 4;
        else if (flags & kTwoByTwo) at += 8;
        if (!(flags & kMore)) break;
    }
    return out;
}

// Sums big-endian 32-bit words, wrapping on overflow, with a short last word filled up with zeros:
// 00 00 00 01 02 gives 0x02000001.
std::uint32_t checksum(std::string_view data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; ++k)
            word = (word << 8) | (i + k < data.size() ? static_cast<unsigned char>(data[i + k]) : 0);
        sum += word;
    }
    return sum;
}

std::string write_sfnt(std::uint32_t version, const std::map<std::string, std::string>& tables) {
    const auto count = static_cast<std::uint32_t>(tables.size());
    // The header's search fields rest on the largest power of two within the table count: 10
    // tables give 8 and log2 3, so the fields are 128, 3 and 32.
    std::uint32_t power = 1, log2 = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++log2;
    }
    std::string out;
    put32(out, version);
    put16(out, count);
    put16(out, power * 16);
    put16(out, log2);
    put16(out, count * 16 - power * 16);
    // Table data starts after the header and all records, at 172 for 10 tables.
    std::uint32_t offset = 12 + 16 * count;
    std::string body;
    for (const auto& [tag, data] : tables) {  // tags in ascending order, as the format asks
        out += tag;
        put32(out, checksum(data));
        put32(out, offset + static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        body += data;
        // The record above keeps the true length, while the padding lets the next table start on a
        // multiple of 4: 5 bytes get 3 zeros, 8 get none.
        body.append((4 - data.size() % 4) % 4, '\0');
    }
    return out + body;
}

}  // namespace

Result<std::string> complete_glyph_subset(std::string_view subset, std::string_view original) {
    const Sfnt cut = KTRY(read_sfnt(subset, 0));
    const Sfnt full = KTRY(first_font(original));
    const std::vector<std::string_view> used = KTRY(glyphs_of(cut));
    const std::vector<std::string_view> source = KTRY(glyphs_of(full));
    // Glyphs are matched by number from here on, which needs equal counts.
    if (used.size() != source.size()) return fail("The embedded font and the font file differ in glyph count");
    // Faces of one family (a regular and a bold file) may have as many
    // glyphs: the used glyphs' own outlines tell whose cut this is.
    for (std::uint32_t g = 0; g < used.size(); ++g) {
        // Empty glyphs are unused and say nothing about the origin, so they are passed over. A
        // source glyph shorter than `n` compares unequal.
        const std::size_t n = std::min<std::size_t>(used[g].size(), 10);  // contour count and bounding box
        if (n > 0 && source[g].substr(0, n) != used[g].substr(0, n))
            return fail("The embedded font was not cut from this font file");
    }

    // Every used glyph and, at any depth, every glyph it is built from.
    std::set<std::uint32_t> keep;
    std::vector<std::uint32_t> todo{0};  // the missing-glyph shape always stays
    for (std::uint32_t g = 0; g < used.size(); ++g)
        if (!used[g].empty()) todo.push_back(g);
    while (!todo.empty()) {
        const std::uint32_t g = todo.back();
        todo.pop_back();
        // A failed insert means the glyph was already handled, which ends loops between components
        // and spares shared ones a second visit. Numbers beyond the font are dropped.
        if (g >= source.size() || !keep.insert(g).second) continue;
        // Read from the original, since the subset may hold a component as an empty glyph. If 50
        // is built from 20 and 20 from 7, all three are kept.
        for (std::uint32_t c : components(source[g])) todo.push_back(c);
    }

    std::string glyf, loca;
    for (std::uint32_t g = 0; g < source.size(); ++g) {
        // Written for dropped glyphs too, which keeps the numbering. If glyph 0 has 30 bytes and
        // glyph 1 is dropped, the entries run 0, 32, 32.
        put32(loca, static_cast<std::uint32_t>(glyf.size()));
        if (keep.contains(g)) {
            glyf += source[g];
            glyf.append((4 - source[g].size() % 4) % 4, '\0');
        }
    }
    // The closing entry, which marks the end of the last glyph.
    put32(loca, static_cast<std::uint32_t>(glyf.size()));

    std::map<std::string, std::string> tables;
    for (const auto& [tag, data] : cut.tables) tables.emplace(tag, std::string(data));
    tables["glyf"] = std::move(glyf);
    tables["loca"] = std::move(loca);
    // glyphs_of has already required a head table of at least 54 bytes in the subset, so these
    // positions exist. The edits come before write_sfnt, which computes the table's checksum.
    std::string& head = tables["head"];
    head[8] = head[9] = head[10] = head[11] = '\0';  // checksum adjustment: not kept up
    head[50] = '\0';
    head[51] = '\1';  // long offsets
    return write_sfnt(cut.version, tables);
}

Result<std::string> complete_embedded_fonts(std::string_view bytes,
                                            const std::vector<std::filesystem::path>& font_files) {
    // Without embedded font files there is nothing to complete, and the document is returned
    // without being parsed.
    if (font_files.empty()) return std::string(bytes);
    std::vector<std::string> originals;
    for (const auto& f : font_files) originals.push_back(KTRY(atomic_file::read_file(f)));
    try {
        // Declared before `pdf` so that it is destroyed after it.
        const std::string copy(bytes);
        QPDF pdf;
        load_pdf(pdf, copy);
        for (QPDFObjectHandle& obj : pdf.getAllObjects()) {
            if (!obj.isDictionary() || !obj.hasKey("/FontFile2")) continue;
            QPDFObjectHandle program = obj.getKey("/FontFile2");
            if (!program.isStream()) continue;
            // Decodes the stream's filters, as the parser needs the plain font bytes. `data` must
            // stay alive while `subset` points into it.
            const std::shared_ptr<Buffer> data = program.getStreamData(qpdf_dl_all);
            const std::string_view subset(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
            for (const std::string& original : originals) {
                auto completed = complete_glyph_subset(subset, original);
                // A program that fits none of the originals is left as it was.
                if (!completed) continue;  // another font's program
                const auto length = static_cast<long long>(completed->size());
                // The null filter and parameters say that the new bytes are not encoded; the old
                // entries would have readers decode plain data.
                program.replaceStreamData(*completed, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
                // /Length1 is the length of the decoded font program, so it has to follow the new
                // size.
                program.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(length));
                break;
            }
        }
        return write_pdf(pdf);
    } catch (const std::exception& e) {
        // qpdf reports errors by throwing; they become a failed Result here, so callers have one
        // kind of error to handle.
        return fail(std::string(e.what()));
    }
}

}  // namespace korvel::rushes_log::pdf
