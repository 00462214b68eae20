/*
 * Finds elements by name in an XML text and returns copies of their text in document order. Both
 * public functions share one path: parse the whole text into a tree, walk it depth first, free the
 * tree. Text that is empty or does not parse gives the same empty result as a document without the
 * element.
 */
#include "cloud_sync/xml_text.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <utility>

namespace korvel::cloud_sync {
namespace {

void collect_texts(xmlNode* node, std::string_view name, std::vector<std::string>& out, bool first_only) {
    for (xmlNode* n = node; n; n = n->next) {
        if (first_only && !out.empty()) return;
        if (n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name)) {
            xmlChar* content = xmlNodeGetContent(n);
            out.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
            xmlFree(content);
            if (first_only) return;
            // A match is not searched further: its content already includes the text of everything
            // nested in it, so an inner element of the same name gets no entry.
            continue;
        }
        collect_texts(n->children, name, out, first_only);
    }
}

std::vector<std::string> xml_texts(std::string_view xml, std::string_view name, bool first_only) {
    std::vector<std::string> out;
    if (xml.empty()) return out;
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return out;
    collect_texts(xmlDocGetRootElement(doc), name, out, first_only);
    xmlFreeDoc(doc);
    return out;
}

}  // namespace

std::optional<std::string> xml_first_text(std::string_view xml, std::string_view name) {
    auto texts = xml_texts(xml, name, true);
    if (texts.empty()) return std::nullopt;
    return std::move(texts.front());
}

std::vector<std::string> xml_all_texts(std::string_view xml, std::string_view name) {
    return xml_texts(xml, name, false);
}

}  // namespace korvel::cloud_sync
