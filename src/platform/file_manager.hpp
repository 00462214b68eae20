// Showing an item in the desktop's file manager.
//
// The file manager is asked over the session bus (the freedesktop
// FileManager1 interface): a folder is opened, any other item is shown
// selected in its folder. When no file manager answers there, the folder is
// opened with the desktop's default handler for folders. Nothing waits for
// the file manager beyond the bus call itself.
#pragma once

#include <chrono>
#include <filesystem>

#include "util/result.hpp"

namespace korvel::platform {

// How long the bus call may take, a file manager being started for it
// included. A call that times out counts as delivered: the file manager is
// still coming up and shows the item then, so no second window is opened.
inline constexpr std::chrono::milliseconds kFileManagerCallTimeout{4000};

// Fails with the system's text when neither the file manager nor the
// default handler could be started.
Status show_in_file_manager(const std::filesystem::path& path,
                            std::chrono::milliseconds timeout = kFileManagerCallTimeout);

}  // namespace korvel::platform
