// How an export reaches its target: it is written in full to a temporary file
// beside the target, synchronised, and renamed onto the target in one step,
// so a failed export never leaves a half-written file under the chosen name.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace korvel::rushes_log {

// "<target>.tmp": the temporary file of a target written by a library.
std::filesystem::path temp_beside(const std::filesystem::path& target);

// Synchronises the finished `temp` and renames it onto `target`, then
// synchronises the folder. On failure `temp` is removed and the target is
// as it was.
Status move_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);

// Creates or truncates `temp`, writes `bytes`, then move_into_place.
Status write_via_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                      std::string_view bytes);

}  // namespace korvel::rushes_log
