/*
 * Shrinks a PDF held in memory by letting fonts with byte-identical embedded programs share one
 * copy. reduce_pdf parses the bytes, hashes the candidate streams in object order, redirects
 * references from later copies to the first and serialises the result. Exceptions thrown along the
 * way end there as an error value.
 */
#include "rushes_log/pdf/size_reduction.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <openssl/sha.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace korvel::rushes_log::pdf {

namespace {

// Gives the 32 raw digest bytes, not hex, so the string may hold NULs; it serves only as a map
// key.
std::string digest_of(const Buffer& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(data.getBuffer(), data.getSize(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

}  // namespace

void load_pdf(QPDF& pdf, const std::string& bytes) {
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("rendered rushes log", bytes.data(), bytes.size());
}

std::string write_pdf(QPDF& pdf) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setCompressStreams(true);
    writer.write();
    // The buffer can be fetched only after write() has finished.
    const std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
}

// The handle is passed by value but shares the underlying object, so replaceKey changes the
// document itself.
void replace_font_file_refs(QPDFObjectHandle object, const ReplacementMap& replacements) {
    if (object.isArray()) {
        for (int i = 0; i < object.getArrayNItems(); ++i) {
            QPDFObjectHandle item = object.getArrayItem(i);
            if (!item.isIndirect()) replace_font_file_refs(item, replacements);
        }
        return;
    }
    if (object.isStream()) {
        replace_font_file_refs(object.getDict(), replacements);
        return;
    }
    if (!object.isDictionary()) return;
    for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
        if (!object.hasKey(key)) continue;
        QPDFObjectHandle ref = object.getKey(key);
        // A direct value has no object number to look up in the map.
        if (!ref.isIndirect()) continue;
        if (auto it = replacements.find(ref.getObjGen()); it != replacements.end()) object.replaceKey(key, it->second);
    }
    // Indirect values are visited as objects of their own; following them
    // here could go round in circles.
    for (const std::string& key : object.getKeys()) {
        QPDFObjectHandle value = object.getKey(key);
        if (!value.isIndirect()) replace_font_file_refs(value, replacements);
    }
}

Result<std::string> reduce_pdf(std::string_view bytes) {
    try {
        const std::string copy(bytes);  // the document reads from this buffer until written
        QPDF pdf;
        load_pdf(pdf, copy);

        std::vector<QPDFObjectHandle> objects = pdf.getAllObjects();
        // Sorting makes the copy with the lowest object number the one that stays.
        std::sort(objects.begin(), objects.end(),
                  [](QPDFObjectHandle& a, QPDFObjectHandle& b) { return a.getObjGen() < b.getObjGen(); });

        // The first font program with a digest stays; later copies point to it.
        std::map<std::string, QPDFObjectHandle> first_by_digest;
        ReplacementMap replacements;
        for (QPDFObjectHandle& obj : objects) {
            if (!obj.isStream() || !obj.getDict().hasKey("/Length1")) continue;
            // Hashes the data as stored, without decoding, so equal programs compressed
            // differently do not match.
            const std::string digest = digest_of(*obj.getRawStreamData());
            auto [it, inserted] = first_by_digest.emplace(digest, obj);
            // With equal programs in objects 5, 9 and 12, the map becomes 9 to 5 and 12 to 5; a
            // target is never itself replaced.
            if (!inserted) replacements.emplace(obj.getObjGen(), it->second);
        }
        // Without duplicates only this walk is skipped; the document is still rewritten.
        if (!replacements.empty())
            for (QPDFObjectHandle& obj : objects) replace_font_file_refs(obj, replacements);

        // The replaced duplicates are no longer reached: the writer drops them.
        return write_pdf(pdf);
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

}  // namespace korvel::rushes_log::pdf
