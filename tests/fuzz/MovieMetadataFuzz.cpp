// libFuzzer target: the Live Photo mark readers of a movie (content identifier, still-image time)
// on arbitrary files. An identifier is UTF-8 text that is not empty; a mark's time scale is
// positive.
#include "media/movie/MovieMetadata.h"

#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The readers take a file: one in memory, named through /proc.
    static int fd = memfd_create("movie", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) {
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (auto id = lumo::MovieMetadata::contentIdentifier(path)) {
        if (id->empty() || !g_utf8_validate(id->data(), gssize(id->size()), nullptr)) {
            __builtin_trap();
        }
    }
    if (auto still = lumo::MovieMetadata::stillImageTime(path)) {
        if (still->timeScale <= 0) {
            __builtin_trap();
        }
        (void)still->seconds();
    }
    return 0;
}
