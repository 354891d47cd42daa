/* SPDX-License-Identifier: MIT */
// Temporaries beside a file the tool replaces are made and swept by the
// library's own file helper (image/temporary_files.h), so that both name
// them <file>.tmp-<boot>-<pid>-<n> and know the same ones for stale: the
// library sweeps those beside its mirror, the tool those beside any other
// file before it replaces that file again.
#pragma once

#include <sys/types.h>

#include <string>

namespace lensunit::tool {

// Creates a new temporary beside path (exclusively, never through a link)
// with mode; its descriptor and its name in temporary, or -1 with errno set.
int create_temporary_beside(const std::string &path, mode_t mode, std::string &temporary);

// Removes the regular files beside path that are stale temporaries of it.
void remove_stale_temporaries_of(const std::string &path);

}  // namespace lensunit::tool
