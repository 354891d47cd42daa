// SPDX-License-Identifier: MIT
// Where the session's image is read from and where its changes go.
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/commit/snapshot.h"
#include "lifecycle/commit/commit_record.h"
#include "lifecycle/storage/eeprom_lock.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/read_ranges.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lensunit {

namespace {

bool read_file_range(const char *path, uint8_t *out, uint32_t offset, uint32_t length) {
    // The mirror is one of the library's own files, never read through a
    // link; a read-only session may read the EEPROM node itself.
    bool own = !eeprom_state.source_is_node;
    ImageLock image;
    if (!image.acquire(path, O_RDONLY, LOCK_SH, own ? "mirror" : nullptr)) return false;
    if (pread_all(image.fd(), out, length, offset)) return true;
    if (errno == ENODATA) {
        fail_to(Error::io, "read %u bytes at %u from %s: the file ends before", length,
                offset, path);
    } else {
        report_read_failure(path);
    }
    return false;
}

// The bytes a change leaves in [0, 688), over what was last seen.
void remember_changed(const ImageChange *changes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const ImageChange &c = changes[i];
        if (c.offset >= DATA_AREA_START) continue;
        uint32_t n = c.length < DATA_AREA_START - c.offset ? c.length : DATA_AREA_START - c.offset;
        std::memcpy(eeprom_state.last_seen + c.offset, c.bytes, n);
    }
}

bool change_memory_image(const ImageChange *changes, std::size_t count) {
    uint8_t *image = eeprom_state.memory_image.get();
    for (std::size_t i = 0; i < count; ++i) {
        const ImageChange &c = changes[i];
        if (c.offset > eeprom_state.total_size || c.length > eeprom_state.total_size - c.offset) {
            fail_to(Error::bad_argument, "change image: %u bytes at %u lie outside it",
                    c.length, c.offset);
            return false;
        }
        if (c.length != 0) std::memmove(image + c.offset, c.bytes, c.length);
    }
    return true;
}

// With no mirror, the EEPROM itself is what was last seen (a commit removed
// the mirror); it must still hold it before a new mirror is made from it.
bool part_is_as_seen(const char *what) {
    if (!eeprom_state.last_seen_valid) return true;
    char device[kPathCapacity];
    if (!format_device_path(device, eeprom_state.bus)) return true;
    uint8_t head[DATA_AREA_START];
    if (read_eeprom(head, 0, DATA_AREA_START, device) != DATA_AREA_START) return true;
    if (std::memcmp(head, eeprom_state.last_seen, sizeof head) == 0) return true;
    return refuse_changed_by_another_program(what, device);
}

// Changes made from another image than the one last seen (a transaction's,
// begun after another program changed the image): the image they would be
// applied onto cannot hold both, even where it went back to what was seen
// (a discard, a restore), so they are refused as any change of this process
// is until it starts again with init.
bool made_from_what_was_seen(const uint8_t *made_from, const char *what) {
    if (eeprom_state.last_seen_valid &&
        std::memcmp(made_from, eeprom_state.last_seen, DATA_AREA_START) == 0)
        return true;
    return refuse_changed_by_another_program(what, eeprom_state.data_path);
}

}  // namespace

void remember_seen(const uint8_t *bytes) noexcept {
    std::memcpy(eeprom_state.last_seen, bytes, DATA_AREA_START);
    eeprom_state.last_seen_valid = true;
}

namespace {

// After a change that set every byte of the image, under its lock: the
// mirror holds no placeholders any more.  Under the lock, as another
// program's commit may delete the mirror and a new one be made meanwhile,
// whose record this must never remove.
void forget_unread_ranges(const char *path) {
    if (mirror_read_end(path, eeprom_state.total_size) >= eeprom_state.total_size) return;
    // The snapshot holds placeholders where the mirror now holds the image's
    // bytes: it goes first, and the next commit reads the part instead.
    // Both only after the change, so that a crash in between leaves bytes
    // taken for unread, never placeholders taken for the part's.
    if (remove_snapshot(path)) remove_read_ranges(path);
}

// The image the change makes, named in an interrupted commit's record when
// there is one; false (said why) when the record could not be written.
bool name_in_commit_record(const char *path, const ImageChange *changes, std::size_t count,
                           const uint8_t *expected_head) {
    if (eeprom_state.whole_image != nullptr)
        return add_whole_image_to_commit_record(path, eeprom_state.whole_image,
                                                eeprom_state.whole_size);
    return add_changed_image_to_commit_record(path, eeprom_state.total_size, changes, count,
                                              expected_head);
}

}  // namespace

bool refuse_changed_by_another_program(const char *what, const char *path) noexcept {
    fail_to(Error::conflict,
            "%s: %s was changed by another program since this one read it; start again "
            "with init",
            what, path);
    return false;
}

void report_read_failure(const char *path) noexcept {
    fail_to(Error::io, "read data from device %s: %m", path);
}

bool refused_read_only(const char *what) noexcept {
    if (!eeprom_state.read_only) return false;
    fail_to(Error::read_only, "%s: the image is open read-only", what);
    return true;
}

bool read_current_image(uint8_t *out, uint32_t offset, uint32_t length) noexcept {
    if (eeprom_state.memory_image) {
        if (offset > eeprom_state.total_size || length > eeprom_state.total_size - offset) {
            fail_to(Error::corrupt, "read %u bytes at %u: outside the image", length,
                    offset);
            return false;
        }
        std::memcpy(out, eeprom_state.memory_image.get() + offset, length);
        return true;
    }
    const char *path = session_path("read image");
    if (path == nullptr) return false;
    // Held from the choice between mirror and part to the end of the read: a
    // write-back (also another program's, under a read-only session) removes
    // the mirror under the exclusive lock, and would otherwise remove the
    // mirror found here before it is opened.
    EepromLockScope lock;
    if (!lock.take(eeprom_state.bus, kLockShared, "read image")) return false;
    // A write-back removed the mirror: the part holds the image now.
    if (mirror_is_gone(path)) {
        char device[kPathCapacity];
        if (!format_device_path(device, eeprom_state.bus)) return false;
        int32_t n = read_eeprom(out, static_cast<int32_t>(offset), static_cast<int32_t>(length),
                                device);
        return n == static_cast<int32_t>(length);
    }
    if (!eeprom_state.read_only && !settle_pending_journal(path)) return false;
    return read_file_range(path, out, offset, length);
}

bool change_current_image(const ImageChange *changes, std::size_t count, const char *what) noexcept {
    if (refused_read_only(what)) return false;
    if (eeprom_state.in_transaction) return change_memory_image(changes, count);
    bool journalled = false;
    return change_mirror(changes, count, what, journalled);
}

bool change_whole_image(const ImageChange *changes, std::size_t count, const uint8_t *image,
                        uint32_t size, bool fills, const char *what) noexcept {
    if (eeprom_state.in_transaction) {
        eeprom_state.named_whole = true;
        if (fills) eeprom_state.made_whole = true;
        return change_current_image(changes, count, what);
    }
    // Named under the lock the change takes: a commit in another program
    // that holds it may be removing the record meanwhile.
    eeprom_state.whole_image = image;
    eeprom_state.whole_size = size;
    eeprom_state.fills_mirror = fills;
    bool changed = change_current_image(changes, count, what);
    eeprom_state.whole_image = nullptr;
    eeprom_state.whole_size = 0;
    eeprom_state.fills_mirror = false;
    return changed;
}

bool change_mirror(const ImageChange *changes, std::size_t count, const char *what,
                   bool &journalled, const uint8_t *made_from) noexcept {
    journalled = false;
    const char *path = session_path(what);
    if (path == nullptr) return false;
    EepromLockScope lock;
    if (!lock.take(eeprom_state.bus, kLockExclusive, what)) return false;
    if (made_from != nullptr && !made_from_what_was_seen(made_from, what)) return false;
    ChangeCheck check{eeprom_state.last_seen_valid ? eeprom_state.last_seen : nullptr,
                      DATA_AREA_START, what, &journalled};
    if (mirror_is_gone(path)) {
        // After a write-back (here or in another process) the mirror is gone;
        // a write would otherwise make a mirror holding only what it wrote.
        if (!part_is_as_seen(what)) return false;
        if (!image_path_for(what)) return false;
        check.expected = nullptr;  // just made from the part, which was checked
    }
    // Named before the change is written, a crash at any point leaves the
    // mirror holding a named image.  A record that cannot be made to name it
    // (a full or read-only directory) refuses the change: made all the same,
    // every later commit would take the whole image for a torn one.
    if (!name_in_commit_record(path, changes, count, check.expected)) return false;
    bool applied = apply_changes(path, changes, count, eeprom_state.total_size, check);
    if (applied && eeprom_state.fills_mirror) forget_unread_ranges(path);
    // A journalled change is this process's own, applied now or at the next
    // replay.
    if (applied || journalled) remember_changed(changes, count);
    return applied;
}

}  // namespace lensunit
