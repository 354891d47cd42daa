// SPDX-License-Identifier: MIT
// Taking one data block out of the in-memory copies, or replacing it, so
// that the next store carries the whole change: the other blocks close up
// behind the header in their order, and what they vacate is erased.
#include "blocks/blocks.h"
#include "image/message.h"
#include "internal.h"
#include "lifecycle/storage/eeprom_lock.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

using namespace lensunit;

namespace {

struct Placed {
    int kind;
    uint32_t offset;
    uint32_t size;
};

void set_live_field(uint32_t key, uint32_t value) { add_header_field(key, value - get_header_field(key)); }

// The present blocks in image order; false (printed) when the header does
// not describe blocks inside the data area.
bool present_blocks(Placed (&blocks)[3], int &count) {
    count = 0;
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) {
        uint32_t size = block_size(kind);
        uint32_t offset = block_offset(kind);
        if (size == 0) continue;
        if (!block_range_in_data_area(offset, size)) {
            fail_to(Error::corrupt, "rebuild the data area: the %s block's %u bytes at %u lie outside it",
                    block_name(kind), size, offset);
            return false;
        }
        blocks[count++] = {kind, offset, size};
    }
    // Three at most: an insertion sort, which the compiler can see through.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && blocks[j].offset < blocks[j - 1].offset; --j)
            std::swap(blocks[j], blocks[j - 1]);
    return true;
}

bool check_removable(int kind, const char *what) {
    if (!is_initialised(what) || refused_read_only(what)) return false;
    if (!is_data_block(kind)) {
        fail_to(Error::bad_argument, "%s: %d is not a data block kind", what, kind);
        return false;
    }
    return true;
}

// Lays the blocks of order out one after the other from the data area's
// start, leaving out skip (-1 for none); returns where the data ends.
uint32_t lay_out(const Placed *order, int count, int skip) {
    for (int other = BLOCK_DPC; other <= BLOCK_MISC; ++other) {
        set_live_field(size_key_of(other), 0);
        set_live_field(offset_key_of(other), DATA_AREA_START);
    }
    uint32_t end = DATA_AREA_START;
    for (int i = 0; i < count; ++i) {
        if (order[i].kind == skip) continue;
        set_live_field(size_key_of(order[i].kind), order[i].size);
        set_live_field(offset_key_of(order[i].kind), end);
        end += order[i].size;
    }
    return end;
}

// The kept blocks are read from the image and later stored under this
// process's header: read from an image another program changed since this
// one saw it (even one put back since, which the store's check passes),
// they would be written where they do not belong.
bool image_is_as_seen(const char *what) {
    if (eeprom_state.in_transaction || !eeprom_state.last_seen_valid) return true;
    uint8_t head[DATA_AREA_START];
    if (!read_current_image(head, 0, DATA_AREA_START)) return true;  // the block reads say why
    if (std::memcmp(head, eeprom_state.last_seen, sizeof head) == 0) return true;
    return refuse_changed_by_another_program(what, eeprom_state.data_path);
}

// Takes kind out and closes the gap; order receives the blocks as they lay.
int32_t remove(int kind, const char *what, Placed (&order)[3], int &count) {
    uint32_t removed = block_size(kind);
    if (removed == 0) {
        fail_to(Error::no_such_block, "%s: there is no %s block", what, block_name(kind));
        return -1;
    }
    if (!present_blocks(order, count)) return -1;
    uint32_t in_use = get_header_field(kKeySize);
    uint32_t sizes = data_block_sizes();
    if (in_use < sizes) {
        fail_to(Error::corrupt, "%s: %u bytes in use, fewer than the blocks' %u", what,
                in_use, sizes);
        return -1;
    }
    // The kept blocks' bytes, held for the store that writes them in place;
    // a block held already (imported, not yet stored) keeps its bytes.  No
    // program changes the image between the check and the reads.
    EepromLockScope lock;
    if (!lock.take(eeprom_state.bus, kLockShared, what) || !image_is_as_seen(what)) return -1;
    for (int i = 0; i < count; ++i) {
        int other = order[i].kind;
        if (other == kind || block_buffer(other)) continue;
        if (load_data_block(other, eeprom_state.data_path) == nullptr) return -1;
    }
    uint32_t old_end = order[count - 1].offset + order[count - 1].size;
    uint32_t end = lay_out(order, count, kind);
    set_live_field(kKeySize, in_use - removed);
    std::memset(checksum_field(kind), 0, kind == BLOCK_MISC ? sizeof(lensunit_data_header::checksum_misc)
                                                            : sizeof(lensunit_data_header::checksum_dpc));
    block_buffer(kind).reset();
    eeprom_state.erase_from = end;
    eeprom_state.erase_to = std::max(old_end, eeprom_state.erase_to);
    return 0;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_remove_block(int kind) {
    constexpr const char *kWhat = "remove block";
    if (!check_removable(kind, kWhat)) return -1;
    Placed order[3];
    int count = 0;
    return remove(kind, kWhat, order, count);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_replace_block(int kind, FILE *file) {
    constexpr const char *kWhat = "replace block";
    if (!check_removable(kind, kWhat)) return -1;
    if (file == nullptr) {
        fail_to(Error::bad_argument, "find file");
        return -1;
    }
    uint32_t present = block_size(kind);
    if (present == 0) return import_block(kind, file);
    // What a failure must put back: the header, the erase range and the
    // block's held bytes, which may be an import not yet stored.
    lensunit_data_header header = eeprom_state.header;
    uint32_t erase_from = eeprom_state.erase_from, erase_to = eeprom_state.erase_to;
    HeldBlock &held = block_buffer(kind);
    uint32_t held_length = held.length;
    Buffer held_bytes = held.bytes.take();
    auto put_back = [&] {
        eeprom_state.header = header;
        eeprom_state.erase_from = erase_from;
        eeprom_state.erase_to = erase_to;
        held.bytes = std::move(held_bytes);
        held.length = held.bytes ? held_length : 0;
        return -1;
    };
    Placed order[3];
    int count = 0;
    if (remove(kind, kWhat, order, count) != 0) return put_back();
    // Read with the block out of the count, so that the space it frees is
    // there for the new content.
    int32_t n = read_file_to_block(kind, file);
    if (n <= 0) {
        if (n == 0) fail_to(Error::bad_argument, "%s: the file is empty", kWhat);
        return put_back();
    }
    // The new content takes the old block's place among the others.
    for (int i = 0; i < count; ++i)
        if (order[i].kind == kind) order[i].size = static_cast<uint32_t>(n);
    uint32_t end = lay_out(order, count, -1);
    add_header_field(kKeySize, static_cast<uint32_t>(n));
    create_checksum(checksum_field(kind), file);
    eeprom_state.erase_from = end;
    return n;
}
