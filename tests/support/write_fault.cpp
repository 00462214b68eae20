#include "support/write_fault.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/process_hook.hpp"

namespace korvel::copy_engine::testing {
namespace {

::korvel::test::ProcessHook<WriteFault> g_fault;

// The fault's answer for a write of `fd`, when it writes a temporary copy.
std::optional<int> fault_for(int fd) {
    auto fault = g_fault.current();
    if (!fault || !*fault) return std::nullopt;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    const std::string path(target, static_cast<std::size_t>(n));
    if (!path.ends_with(".tmp")) return std::nullopt;
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    return (*fault)(path, offset < 0 ? 0 : static_cast<std::uint64_t>(offset));
}

}  // namespace

void set_write_fault(WriteFault fault) { g_fault.set(std::move(fault)); }

}  // namespace korvel::copy_engine::testing

// The test binary's write(2): asks the installed fault first, then writes.
extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
    if (auto err = korvel::copy_engine::testing::fault_for(fd)) {
        errno = *err;
        return -1;
    }
    return real(fd, buf, count);
}
