// SPDX-License-Identifier: MIT
#include "lifecycle/commit/record_check.h"

#include "blocks/blocks.h"
#include "image/message.h"
#include "internal.h"
#include "lifecycle/commit/commit_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lensunit {

namespace {

bool same(const Md5::Digest &a, const Md5::Digest &b) {
    return std::memcmp(a, b, Md5::kDigestLength) == 0;
}

// The named image the committed one is compared with: one with the same
// first 688 bytes, else the one cut short.
const ImageDigest &closest(const CommitRecord &record, const ImageDigest &image) {
    // The first match in record order wins, even if a later image shares both the head and more
    // blocks. The result refers into record, which must outlive it.
    for (uint32_t i = 0; i < record.count; ++i) {
        if (same(record.images[i].head, image.head)) return record.images[i];
    }
    // Needs at least one image: record_may_go returns before this when count is 0.
    return record.images[0];
}

// What differs, as "the header and parameter block differ, the dpc block
// does not match its recorded MD5".
struct Differences {
    std::size_t length = 0;
    char text[320];  // always NUL-terminated; not cleared beyond that

    Differences() { text[0] = '\0'; }

    // What does not fit is cut off.
    void add(const char *first, const char *name = "", const char *last = "") {
        int n = std::snprintf(text + length, sizeof text - length, "%s%s%s%s",
                              length > 0 ? ", " : "", first, name, last);
        // snprintf returns the length it wanted, not what it wrote. At length 300 a 40-character
        // piece gives min(340, 319) = 319, and later calls then have room for the NUL alone.
        if (n > 0) length = std::min(length + static_cast<std::size_t>(n), sizeof text - 1);
    }
};

void find_differences(const ImageDigest &named, const ImageDigest &image, Differences &out) {
    if (!same(named.head, image.head)) out.add("the header and parameter block differ");
    for (int i = 0; i < 3; ++i) {
        const char *how = nullptr;
        if (image.present[i] && !named.present[i]) {
            how = " block was not in it";
        } else if (!image.present[i] && named.present[i]) {
            // A block's digests are compared only when both images have it, since an absent
            // block's digest means nothing. A block absent from both adds no text.
            how = " block is missing";
        } else if (image.present[i] && !same(named.block[i], image.block[i])) {
            how = " block does not match its recorded MD5";
        }
        if (how != nullptr) out.add("the ", block_name(BLOCK_DPC + i), how);
    }
}

}  // namespace

// Judges in.wanted, so in.mirror and in.wanted must be set. Failing to read the record or compute
// the digest also gives false, which keeps the record.
bool record_may_go(const CommitInput &in) noexcept {
    CommitRecord record;
    if (!read_commit_record(in.mirror, record)) return false;
    if (record.count == 0) {
        notice("The interrupted commit's record of %s names no image (an older build made it): "
               "the cut-short image could not be checked\n",
               in.device);
        return true;
    }
    ImageDigest image;
    if (!digest_image(in.wanted.get(), in.size, image)) return false;
    // Matching any named image will do, not just the cut-short one.
    if (names_image(record, image)) return true;
    const ImageDigest &named = closest(record, image);
    char path[kPathCapacity];
    if (!commit_record_path(path, in.mirror)) return false;
    Differences found;
    // Never leaves the text empty here: whatever made names_image fail for this image, head,
    // presence or block digest, is tested again.
    find_differences(named, image, found);
    fail_to(Error::interrupted_commit,
            "write back EEPROM: an interrupted commit left %s torn and the image "
            "written now is not the one it was writing (%s), so the part may still be torn; the "
            "record %s stays: restore a backup (or import the block again) and commit",
            in.device, found.text, path);
    return false;
}

}  // namespace lensunit
