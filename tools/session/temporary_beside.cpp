// SPDX-License-Identifier: MIT
#include "temporary_beside.h"

#include <fcntl.h>
#include <limits.h>

#include <cstring>
#include <filesystem>

#include "image/temporary_files.h"
#include "output.h"

namespace lensunit::tool {

namespace fs = std::filesystem;

namespace {

// Reports a removal that failed as a note, so it does not reach the caller of
// remove_stale_temporaries_of as an error.
void note_failed_removal(const char *directory, const char *entry, int error, void *) {
    note("cannot remove the stale temporary %s/%s: %s", directory, entry, std::strerror(error));
}

}  // namespace

int create_temporary_beside(const std::string &path, mode_t mode, std::string &temporary) {
    char name[PATH_MAX];
    int fd = lensunit::create_temporary(path.c_str(), name, sizeof name, O_WRONLY, mode);
    // The buffer is read just when a descriptor came back; on failure the name is empty.
    temporary = fd >= 0 ? name : "";
    return fd;
}

void remove_stale_temporaries_of(const std::string &path) {
    fs::path file(path);
    // A bare "a.json" has no parent path, so the current directory is swept; "out/a.json" sweeps
    // "out".
    fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    lensunit::remove_stale_temporaries_in(dir.c_str(), file.filename().c_str(), note_failed_removal,
                                          nullptr);
}

}  // namespace lensunit::tool
