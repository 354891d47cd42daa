// SPDX-License-Identifier: MIT
#include "lifecycle/commit/commit_record.h"

#include "image/durable.h"
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/storage/new_file.h"
#include "lifecycle/storage/path_text.h"

#include <cerrno>
#include <cstring>

namespace lensunit {

// Marks a commit as under way by a file beside the mirror whose presence alone counts, as its text
// is not read back here. Creation goes through NewFile and removal through remove_durably, and
// either fails with a printed line when the path does not fit.
bool commit_record_path(char *out, const char *mirror_path) noexcept {
    if (join_path(out, {mirror_path, ".committing"})) return true;
    fail(Error::bad_argument, "Failed to use commit record of %s: path too long\n", mirror_path);
    return false;
}

bool commit_record_exists(const char *mirror_path) noexcept {
    char path[kPathCapacity];
    if (!join_path(path, {mirror_path, ".committing"})) return false;
    // Failures other than a missing entry or directory count as a record: with EACCES, for
    // example, load_commit_input passes over the snapshot and reads the device.
    return entry_at(path) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool create_commit_record(const char *mirror_path) noexcept {
    char path[kPathCapacity];
    if (!commit_record_path(path, mirror_path)) return false;
    static constexpr char kText[] = "a commit of this mirror to the EEPROM has begun\n";
    NewFile record;
    return record.create(path) &&
           record.write(reinterpret_cast<const uint8_t *>(kText), sizeof kText - 1, 0) &&
           record.commit();
}

bool remove_commit_record(const char *mirror_path) noexcept {
    char path[kPathCapacity];
    return commit_record_path(path, mirror_path) && remove_durably(path);
}

}  // namespace lensunit
