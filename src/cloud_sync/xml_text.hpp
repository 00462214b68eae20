// The texts of named elements in the XML answers of S3 and WebDAV storage
// (libxml2, no network access, errors kept quiet).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cloud_sync {

// The text of the first element named `name` (any namespace) in an XML
// document; nullopt when there is none or the document does not parse.
std::optional<std::string> xml_first_text(std::string_view xml, std::string_view name);
// The texts of every element named `name`.
std::vector<std::string> xml_all_texts(std::string_view xml, std::string_view name);

}  // namespace korvel::cloud_sync
