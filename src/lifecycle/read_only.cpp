// SPDX-License-Identifier: MIT
// A read-only session: the header and parameter block from the mirror when
// there is one (pending changes included), else from the EEPROM itself;
// nothing is created, moved or written.
#include "image/durable.h"
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/commit/snapshot.h"
#include "lifecycle/storage/eeprom_lock.h"
#include "lifecycle/storage/journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

using namespace lensunit;

namespace {

constexpr const char *kWhat = "initialise EEPROM read-only";

// The companions of the mirror are refused as init refuses them: a link or
// anything but a regular file is never read.
bool companion_is_refused(const char *path, const char *role) {
    struct stat info {};
    if (::fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(info.st_mode))
        return false;
    fail(Error::link_refused, "Failed to use %s %s: %s\n", role, path,
         S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file");
    return true;
}

enum class Source { mirror, node, failed };

// Whether the session reads the mirror: one of the EEPROM's size that is a
// regular file.  A mirror of another size is left as it is and not used.
Source choose_source(const char *mirror, uint32_t total_size) {
    struct stat info {};
    if (::fstatat(AT_FDCWD, mirror, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Source::node;
        fail(Error::io, "Failed to use mirror %s: %m\n", mirror);
        return Source::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(Error::link_refused, "Failed to use mirror %s: %s\n", mirror,
             S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file");
        return Source::failed;
    }
    char snapshot[kPathCapacity];
    char journal[kPathCapacity];
    if (!format_snapshot_path(snapshot, mirror) || !journal_path_of(mirror, journal) ||
        companion_is_refused(snapshot, "snapshot") || companion_is_refused(journal, "journal"))
        return Source::failed;
    if (info.st_size != static_cast<off_t>(total_size)) {
        notice("Mirror %s holds %lld bytes, not the %u of the EEPROM: not used, reading the "
               "EEPROM itself\n",
               mirror, static_cast<long long>(info.st_size), total_size);
        return Source::node;
    }
    return Source::mirror;
}

// The first 688 bytes of the mirror, as an interrupted store's journal
// leaves them when there is one that belongs to it (the whole image is then
// kept in memory for the session's other reads).
bool load_from_mirror(const char *mirror, uint32_t total_size, uint8_t *head) {
    ImageLock image;
    if (!image.acquire(mirror, O_RDONLY, LOCK_SH, "mirror")) return false;
    char journal[kPathCapacity];
    if (journal_path_of(mirror, journal) && entry_at(journal) == 0) {
        Buffer whole = allocate_buffer(total_size);
        if (!whole) {
            fail_perror(Error::no_memory, "Mirror buf alloc:");
            return false;
        }
        bool applied = false;
        if (!pread_all(image.fd(), whole.get(), total_size, 0) ||
            !overlay_journal(mirror, image.fd(), whole.get(), total_size, applied)) {
            fail(Error::io, "Failed to read data from device %s: %m\n", mirror);
            return false;
        }
        std::memcpy(head, whole.get(), DATA_AREA_START);
        if (applied) eeprom_state.memory_image = std::move(whole);
        return true;
    }
    if (pread_all(image.fd(), head, DATA_AREA_START, 0)) return true;
    fail(Error::io, "Failed to read data from device %s: %m\n", mirror);
    return false;
}

bool load_from_node(const char *device, uint8_t *head) {
    ImageLock part;
    if (!part.acquire(device, O_RDONLY, LOCK_SH)) return false;
    if (pread_all(part.fd(), head, DATA_AREA_START, 0)) return true;
    fail(Error::io, "Failed to read data from device %s: %m\n", device);
    return false;
}

bool start(uint32_t total_size, int bus) {
    char mirror[kPathCapacity];
    char device[kPathCapacity];
    if (!format_mirror_path(mirror, bus) || !format_device_path(device, bus)) {
        fail(Error::bad_argument, "Failed to %s: path too long\n", kWhat);
        return false;
    }
    EepromLockScope lock;
    if (!lock.take(bus, kLockShared, kWhat)) return false;
    Source source = choose_source(mirror, total_size);
    uint8_t head[DATA_AREA_START];
    if (source == Source::failed ||
        !(source == Source::mirror ? load_from_mirror(mirror, total_size, head)
                                   : load_from_node(device, head)))
        return false;
    take_header_and_params(head);
    bool from_node = source == Source::node;
    std::memcpy(eeprom_state.data_path, from_node ? device : mirror, kPathCapacity);
    eeprom_state.source_is_node = from_node;
    return true;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init_read_only(uint32_t total_size,
                                                                      int bus) {
    release_previous_run();
    if (!size_is_usable(total_size)) return -1;
    eeprom_state.total_size = total_size;
    eeprom_state.user_size = total_size - USER_AREA_BASE;
    eeprom_state.bus = bus;
    eeprom_state.read_only = true;
    eeprom_state.header_layout = get_eeprom_header_version(total_size) == 1 ? HEADER_V2_BASE : 0;
    eeprom_eis_disable();
    if (!start(total_size, bus)) {
        eeprom_state.read_only = false;
        eeprom_eis_enable();
        return -1;
    }
    promote_v1_fields();
    register_exit_handler();
    return 0;
}
