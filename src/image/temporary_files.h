/* SPDX-License-Identifier: MIT */
// The one way the library and the tool name and sweep the temporaries of the
// files they replace: <final>.tmp-<boot>-<pid>-<n>, created exclusively and
// never through a link.  The boot ties a temporary to the running system, so
// that a sweep after a reboot knows every one of them is stale even when
// another process holds the pid now; within the boot, one whose process is
// gone is stale.  Built into an internal static library that both link: the
// shared library exports none of it.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace lensunit {

// The running boot's identity as 8 hex digits ("00000000" when unknown).
const char *boot_tag() noexcept;

// Creates a new temporary beside final_path with O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC and access (O_RDWR or O_WRONLY), mode less the
// umask; its descriptor and its name in temporary (capacity bytes), or -1
// with errno set.  No message.
int create_temporary(const char *final_path, char *temporary, std::size_t capacity, int access,
                     mode_t mode) noexcept;

// When entry is a temporary of base (of base itself, or of base with one of
// the library's suffixes: .snapshot, .journal, .committing, .ranges), the
// pid and boot tag it carries.
struct TemporaryName {
    long pid = 0;
    char boot[9] = {};
};
bool parse_temporary_name(const char *entry, const char *base, TemporaryName &out) noexcept;

// Stale: its boot is over, or its process is gone.  Never this process's own.
bool temporary_is_stale(const TemporaryName &name) noexcept;

// Removes the stale temporaries of base in directory: regular files only
// (anything else of that name is not ours).  A removal that fails is handed
// to failed with its errno.  True when one was removed (the caller syncs the
// directory when that matters).
using RemovalFailed = void (*)(const char *directory, const char *entry, int error, void *context);
bool remove_stale_temporaries_in(const char *directory, const char *base, RemovalFailed failed,
                                 void *context) noexcept;

}  // namespace lensunit
