/*
 * Translates the record enums to the words used in documents, and for actions also back again.
 */
#include "mhl/records.hpp"

namespace korvel::mhl {

std::string_view action_text(MhlHashAction a) {
    switch (a) {
        case MhlHashAction::Original: return "original";
        case MhlHashAction::Verified: return "verified";
        case MhlHashAction::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators, which the switch lists in full.
    return "original";
}

std::optional<MhlHashAction> action_from_text(std::string_view text) {
    if (text == "original") return MhlHashAction::Original;
    if (text == "verified") return MhlHashAction::Verified;
    if (text == "failed") return MhlHashAction::Failed;
    // Matching is exact, so "Verified" or " failed" ends here.
    return std::nullopt;
}

std::string_view process_text(MhlProcessType p) {
    switch (p) {
        case MhlProcessType::InPlace: return "in-place";
        case MhlProcessType::Transfer: return "transfer";
        case MhlProcessType::Flatten: return "flatten";
    }
    return "transfer";
}

}  // namespace korvel::mhl
