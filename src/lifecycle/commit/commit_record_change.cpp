// SPDX-License-Identifier: MIT
// A change made onto a mirror that holds an image the interrupted-commit
// record names starts from a whole image, so the image it makes is whole as
// well: the record names it before the change is written.
#include "lifecycle/commit/commit_record.h"

#include "image/message.h"
#include "internal.h"
#include "lifecycle/commit/commit_input.h"
#include "lifecycle/storage/journal.h"

#include <cstring>

namespace lensunit {

namespace {

// Applies changes to image in place; false when one lies outside it.
bool apply_in_memory(uint8_t *image, uint32_t size, const ImageChange *changes,
                     std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const ImageChange &c = changes[i];
        if (c.offset > size || c.length > size - c.offset) return false;
        if (c.length != 0) std::memmove(image + c.offset, c.bytes, c.length);
    }
    return true;
}

}  // namespace

bool add_changed_image_to_commit_record(const char *mirror_path, uint32_t size,
                                        const ImageChange *changes, std::size_t count,
                                        const uint8_t *expected_head) noexcept {
    if (!commit_record_exists(mirror_path)) return true;
    CommitRecord record;
    if (!read_commit_record(mirror_path, record)) return false;
    if (record.count == 0 || size < DATA_AREA_START) return true;
    Buffer image = allocate_buffer(size);
    if (!image) {
        fail(Error::no_memory, "Not enough memory (%u bytes) to read mirror\n", size);
        return false;
    }
    if (!read_mirror(mirror_path, image.get(), size, true, true)) return false;
    if (expected_head != nullptr && std::memcmp(image.get(), expected_head, DATA_AREA_START) != 0)
        return true;
    ImageDigest now;
    if (!digest_image(image.get(), size, now)) return false;
    if (!names_image(record, now)) return true;
    // A change that cannot be applied is refused by the journal as well.
    if (!apply_in_memory(image.get(), size, changes, count)) return true;
    ImageDigest made;
    return digest_image(image.get(), size, made) &&
           add_to_commit_record(mirror_path, record, made, &now);
}

}  // namespace lensunit
