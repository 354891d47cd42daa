// SPDX-License-Identifier: MIT
// Several changes as one: between begin and end, format, erase and store
// change an image held in memory, and end writes it to the mirror as one
// journalled change.
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/commit/changed_runs.h"
#include "lifecycle/storage/eeprom_lock.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/progress.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// Changed runs closer than this are written as one record.
constexpr uint32_t kRecordGap = 64;

constexpr const char *kAbort = "abort transaction";

bool mirror_exists() { return entry_reached(eeprom_state.data_path) == 0 || errno != ENOENT; }

// The image the transaction starts from: the mirror's, or the part's when a
// write-back removed the mirror, read as a mirror is made from it (what the
// image uses; 0xFF past it), so that the mirror its end makes holds the
// changes over the same bytes.  Under the lock, so that no write-back
// removes the mirror between finding it and reading it.
bool load_image(uint8_t *out) {
    EepromLockScope lock;
    if (!lock.take(eeprom_state.bus, kLockShared, "begin transaction")) return false;
    if (mirror_exists()) return read_current_image(out, 0, eeprom_state.total_size);
    char device[kPathCapacity];
    uint32_t read_end = 0;
    return format_device_path(device, eeprom_state.bus) &&
           read_part_in_use(device, out, eeprom_state.total_size, read_end);
}

// The first bytes of the image the transaction stands on: the mirror's, or
// the part's when a write-back removed it.  Under the caller's lock.
bool read_head_beneath(uint8_t *head) {
    if (mirror_exists()) {
        // Read from the mirror, not from the memory image, which stays.
        Buffer image = eeprom_state.memory_image.take();
        bool loaded = read_current_image(head, 0, DATA_AREA_START);
        eeprom_state.memory_image = std::move(image);
        return loaded;
    }
    char device[kPathCapacity];
    if (!format_device_path(device, eeprom_state.bus)) {
        fail_to(Error::bad_argument, "%s: path too long", kAbort);
        return false;
    }
    return reload_head(head, device, kAbort, false);
}

// The runs in which the memory image differs from where it started, as at
// most kMostJournalRecords changes (one spanning them all when there are
// more).
std::size_t changes_of(ImageChange *changes) {
    const uint8_t *now = eeprom_state.memory_image.get();
    const uint8_t *base = eeprom_state.transaction_base.get();
    uint32_t size = eeprom_state.total_size;
    std::size_t count = 0;
    uint32_t first = size, last = 0;
    for_each_changed_run(now, base, size, kRecordGap, [&](ByteRun run) {
        if (count < kMostJournalRecords) changes[count] = {run.offset, run.length, now + run.offset};
        ++count;
        if (run.offset < first) first = run.offset;
        last = run.offset + run.length;
        return true;
    });
    if (count > kMostJournalRecords) {
        changes[0] = {first, last - first, now + first};
        count = 1;
    }
    return count;
}

// Prints a line after the failure that caused it, keeping that failure's
// kind and system error as the call's.
__attribute__((format(printf, 1, 2))) void keep_cause_and_say(const char *format, ...) {
    int32_t kind = lensunit_eeprom_last_error();
    int32_t system_error = lensunit_eeprom_last_errno();
    char line[kPathCapacity + 160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fail(static_cast<Error>(kind), "%s", line);
    record_error(static_cast<Error>(kind), system_error);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_begin(void) {
    constexpr const char *kWhat = "begin transaction";
    if (!is_initialised(kWhat) || refused_read_only(kWhat)) return -1;
    if (eeprom_state.in_transaction) {
        fail_to(Error::bad_argument, "%s: one is open already", kWhat);
        return -1;
    }
    Buffer image = allocate_buffer(eeprom_state.total_size);
    Buffer base = allocate_buffer(eeprom_state.total_size);
    if (!image || !base) {
        fail_perror(Error::no_memory, "Mirror buf alloc:");
        return -1;
    }
    if (!load_image(image.get())) return -1;
    std::memcpy(base.get(), image.get(), eeprom_state.total_size);
    eeprom_state.memory_image = std::move(image);
    eeprom_state.transaction_base = std::move(base);
    eeprom_state.in_transaction = true;
    return 0;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_end(void) {
    constexpr const char *kWhat = "end transaction";
    if (!eeprom_state.in_transaction) {
        fail_to(Error::bad_argument, "%s: none is open", kWhat);
        return -1;
    }
    ImageChange changes[kMostJournalRecords];
    std::size_t count = changes_of(changes);
    bool journalled = false;
    // Out of the state while the mirror is written (the changes point into
    // it), as the mirror, not the memory image, is the image written to.
    Buffer image = eeprom_state.memory_image.take();
    // An erase, format or restore in it: the image it ends with is one made
    // whole, named in an interrupted commit's record under the lock.
    if (eeprom_state.named_whole) {
        eeprom_state.whole_image = image.get();
        eeprom_state.whole_size = eeprom_state.total_size;
    }
    eeprom_state.fills_mirror = eeprom_state.made_whole;
    // The runs were made from the image begin read, a store in the
    // transaction from this process's copies, which come from the image it
    // last saw: checked against both.
    bool changed = count == 0 || change_mirror(changes, count, "store EEPROM", journalled,
                                               eeprom_state.transaction_base.get());
    eeprom_state.whole_image = nullptr;
    eeprom_state.whole_size = 0;
    eeprom_state.fills_mirror = false;
    if (changed) {
        end_transaction();
        return 0;
    }
    if (!journalled) {
        eeprom_state.memory_image = std::move(image);
        // Nothing of it is in the mirror or its journal: end may be tried
        // again, or abort drops it.  The cause's kind stays the call's.
        keep_cause_and_say("Failed to end transaction: nothing was written; the transaction "
                           "stays open (end it again or abort it)\n");
        return -1;
    }
    // The journal holds the whole change: whoever opens the mirror next
    // finishes it, so the transaction is over, and an erase or restore in it
    // is taken for unread until a commit reads the part (the safe side).
    end_transaction();
    keep_cause_and_say("Failed to end transaction: its change is in the journal of %s and "
                       "stands (the next opener finishes it); the transaction is over\n",
                       eeprom_state.data_path);
    return -1;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_abort(void) {
    if (!eeprom_state.in_transaction) {
        fail_to(Error::bad_argument, "%s: none is open", kAbort);
        return -1;
    }
    // Taken first: an abort that finds the lock busy leaves the transaction
    // open, to be aborted again.
    EepromLockScope lock;
    if (!lock.take(eeprom_state.bus, kLockShared, kAbort)) return -1;
    // Read before anything is dropped: one whose reload fails leaves the
    // transaction open too, never its changed copies standing for a later
    // store as if the abort were done.
    uint8_t head[DATA_AREA_START];
    if (!read_head_beneath(head)) return -1;
    end_transaction();
    release_block_buffers();
    eeprom_state.erase_from = eeprom_state.erase_to = 0;
    // What was last seen stays: the image was not changed by this process.
    set_header_and_params(head);
    eeprom_state.last_seen_valid = true;
    promote_v1_fields();
    return 0;
}
