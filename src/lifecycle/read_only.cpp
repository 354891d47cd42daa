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

// Looks at path without following a link: 0 for a regular file (info holds
// it), 1 for a link or another kind of file (refused, as init refuses them:
// never read), -1 when it cannot be looked at (errno says why).
int look_at(const char *path, const char *role, struct stat &info) {
    if (::fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISREG(info.st_mode)) return 0;
    fail_to(Error::link_refused, "use %s %s: %s", role, path,
            S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file");
    return 1;
}

// A companion of the mirror that is there but not a regular file.
bool companion_is_refused(const char *path, const char *role) {
    struct stat info;
    return look_at(path, role, info) > 0;
}

enum class Source { mirror, node, failed };

// Whether the session reads the mirror: one of the EEPROM's size that is a
// regular file.  A mirror of another size is left as it is and not used.
// journal receives the path of the mirror's journal when it is looked at.
Source choose_source(const char *mirror, uint32_t total_size, char *journal) {
    struct stat info;
    int look = look_at(mirror, "mirror", info);
    if (look < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Source::node;
        fail_to(Error::io, "use mirror %s: %m", mirror);
        return Source::failed;
    }
    if (look > 0) return Source::failed;
    char snapshot[kPathCapacity];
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

// The first 688 bytes of the mirror (with the path of its journal) or of the
// EEPROM node (journal null).  The mirror's are as an interrupted store's
// journal leaves them when there is one that belongs to it (the whole image
// is then kept in memory for the session's other reads).
bool load_head(const char *path, const char *journal, uint32_t total_size, uint8_t *head) {
    ImageLock image;
    if (!image.acquire(path, O_RDONLY, LOCK_SH, journal != nullptr ? "mirror" : nullptr))
        return false;
    bool with_journal = journal != nullptr && entry_at(journal) == 0;
    Buffer whole = with_journal ? allocate_buffer(total_size) : Buffer();
    bool read;
    if (with_journal) {
        if (!whole) {
            fail_perror(Error::no_memory, "Mirror buf alloc:");
            return false;
        }
        bool applied = false;
        read = pread_all(image.fd(), whole.get(), total_size, 0) &&
               overlay_journal(path, image.fd(), whole.get(), total_size, applied);
        if (read) {
            std::memcpy(head, whole.get(), DATA_AREA_START);
            if (applied) eeprom_state.memory_image = std::move(whole);
        }
    } else {
        read = pread_all(image.fd(), head, DATA_AREA_START, 0);
    }
    if (read) return true;
    fail_to(Error::io, "read data from device %s: %m", path);
    return false;
}

bool start(uint32_t total_size, int bus) {
    char mirror[kPathCapacity];
    char device[kPathCapacity];
    if (!format_mirror_path(mirror, bus) || !format_device_path(device, bus)) {
        fail_to(Error::bad_argument, "%s: path too long", kWhat);
        return false;
    }
    EepromLockScope lock;
    if (!lock.take(bus, kLockShared, kWhat)) return false;
    char journal[kPathCapacity];
    Source source = choose_source(mirror, total_size, journal);
    bool from_node = source == Source::node;
    const char *path = from_node ? device : mirror;
    uint8_t head[DATA_AREA_START];
    if (source == Source::failed ||
        !load_head(path, from_node ? nullptr : journal, total_size, head))
        return false;
    take_header_and_params(head);
    std::memcpy(eeprom_state.data_path, path, kPathCapacity);
    eeprom_state.source_is_node = from_node;
    return true;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init_read_only(uint32_t total_size,
                                                                      int bus) {
    if (!restart_with(total_size)) return -1;
    set_geometry(total_size, bus);
    eeprom_state.read_only = true;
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
