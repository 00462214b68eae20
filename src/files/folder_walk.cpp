#include "files/folder_walk.hpp"

#include <sys/stat.h>

namespace korvel::files {

bool SeenFolders::enter(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;
    return seen_.emplace(st.st_dev, st.st_ino).second;
}

}  // namespace korvel::files
