// SPDX-License-Identifier: MIT
// Putting a whole image back (a backup, another part's dump) as one change.
#include "blocks/blocks.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/commit/commit_record.h"
#include "lifecycle/storage/journal.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_restore_image(FILE *file) {
    constexpr const char *kWhat = "restore EEPROM image";
    if (!is_initialised(kWhat) || refused_read_only(kWhat)) return -1;
    if (file == nullptr) {
        fail_to(Error::bad_argument, "find file");
        return -1;
    }
    int fd = descriptor_of(file);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        fail_to(Error::io, "fstat fd: %m");
        return -1;
    }
    uint32_t size = eeprom_state.total_size;
    if (info.st_size != static_cast<off_t>(size)) {
        fail_to(Error::bad_argument, "%s: the file holds %lld bytes, the EEPROM %u", kWhat,
                static_cast<long long>(info.st_size), size);
        return -1;
    }
    Buffer image = allocate_buffer(size);
    if (!image) {
        fail(Error::no_memory, "Not enough memory (%u bytes) to read file\n", size);
        return -1;
    }
    if (!lock_file(fd, LOCK_SH)) return -1;
    bool read = pread_all(fd, image.get(), size, 0);
    if (!unlock_file(fd)) return -1;
    if (!read) {
        fail_to(Error::io, "read data from file");
        return -1;
    }
    // A part an interrupted commit tore is whole again once it holds this;
    // named before the change, so that a crash between leaves it named.  Not
    // updated, the record only keeps a later commit failing: the change goes
    // ahead.
    ImageChange change{0, size, image.get()};
    if (!change_whole_image(&change, 1, image.get(), size, true, "restore EEPROM")) return -1;
    // The in-memory copies become the restored image's; nothing held from
    // before may reach a later store.
    set_header_and_params(image.get());
    promote_v1_fields();
    release_block_buffers();
    eeprom_state.erase_from = eeprom_state.erase_to = 0;
    return static_cast<int32_t>(size);
}
