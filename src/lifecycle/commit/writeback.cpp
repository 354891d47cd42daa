// SPDX-License-Identifier: MIT
// Committing the mirror to the EEPROM: only the runs of bytes that differ are
// written, and everything written is read back and compared before the mirror,
// the only good copy, goes.
#include "image/message.h"
#include "image/durable.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/commit/changed_runs.h"
#include "lifecycle/commit/commit_input.h"
#include "lifecycle/commit/commit_record.h"
#include "lifecycle/commit/record_check.h"
#include "lifecycle/commit/snapshot.h"
#include "lifecycle/storage/eeprom_lock.h"
#include "lifecycle/storage/progress.h"
#include "lifecycle/storage/read_ranges.h"
#include "image/message.h"
#include "image/image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace lensunit;

namespace {

constexpr const char *kWhat = "write back EEPROM";

// Bytes compared per read-back transfer.
constexpr uint32_t kCompareChunk = 4096;

// The mirror may only go once the device holds the image durably.  A node
// that cannot be synced at all (EINVAL, EROFS) has nothing to flush.
bool sync_device(const CommitInput &in) {
    if (fsync_retrying(in.part.fd()) == 0 || errno == EINVAL || errno == EROFS) return true;
    fail_to(Error::io, "sync EEPROM %s: %m", in.device);
    return false;
}

// Runs a plan keeps, so that the writes and the read-back need not compare
// the images again; a commit with more walks them each time.
constexpr uint32_t kKeptRuns = 32;

struct Plan {
    uint32_t bytes = 0;
    uint32_t runs = 0;
    ByteRun kept[kKeptRuns];  // the first runs, all of them when runs <= kKeptRuns
};

// Fills plan with the runs in which the device's bytes differ from the mirror's.
void plan_runs(const CommitInput &in, Plan &plan) {
    for (ByteRun run{0, 0};;) {
        run = next_changed_run(in.wanted.get(), in.present.get(), in.size,
                               run.offset + run.length, kCommitMergeGap);
        if (run.length == 0) return;
        if (plan.runs < kKeptRuns) plan.kept[plan.runs] = run;
        plan.bytes += run.length;
        ++plan.runs;
    }
}

// Through the held node, which stays locked from the first read to the last
// write: no other lock is waited for once writing has begun.
bool write_range(const CommitInput &in, uint32_t offset, uint32_t length, Progress *progress) {
    if (::lseek(in.part.fd(), offset, SEEK_SET) < 0) {
        fail_to(Error::io, "seek device %s: %m", in.device);
        return false;
    }
    for (uint32_t count = 0; count < length;) {
        ssize_t n = write_retrying(in.part.fd(), in.wanted.get() + offset + count, length - count);
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            report_write_failure(in.device, length, count);
            return false;
        }
        count += static_cast<uint32_t>(n);
        if (progress != nullptr) progress->advance(offset + count);
    }
    return true;
}

// Bytes of [offset, offset + length) that the device does not hold as wanted;
// bytes it does not return at all count as differing.
uint32_t differing_in(const CommitInput &in, uint32_t offset, uint32_t length, uint32_t &read,
                      Progress *progress = nullptr) {
    uint8_t back[kCompareChunk];
    uint32_t differ = 0;
    for (uint32_t done = 0; done < length;) {
        uint32_t at = offset + done;
        std::size_t piece = read_piece(at, std::min(length - done, kCompareChunk));
        ssize_t n = pread_retrying(in.part.fd(), back, piece, at);
        if (n <= 0) {
            // What the part does not return counts as differing.
            differ += length - done;
            break;
        }
        auto got = static_cast<uint32_t>(n);
        read += got;
        differ += count_differing(back, in.wanted.get() + at, got);
        done += got;
        if (progress != nullptr) progress->advance(offset + done);
    }
    return differ;
}

// Every byte the image uses: header and parameter block, and each present
// data block where its header says it lies.
uint32_t differing_in_use(const CommitInput &in, uint32_t &read) {
    uint32_t differ = differing_in(in, 0, std::min<uint32_t>(DATA_AREA_START, in.size), read);
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) {
        // An absent block's range is empty: nothing read for it.
        BlockRange range = block_range_in(in.wanted.get(), in.size, kind);
        differ += differing_in(in, range.offset, range.length, read);
    }
    return differ;
}

// Writes the runs the device lacks, or without runs the whole image (what it
// holds is unknown or a full copy is asked for); with read, compares them
// instead, adding to differ the bytes the device does not hold as wanted.
// False when a write failed.
bool over_runs(const CommitInput &in, const Plan *runs, uint32_t *read, uint32_t &differ) {
    if (runs == nullptr) {
        Progress progress(in.size);
        if (read == nullptr) return write_range(in, 0, in.size, &progress);
        differ += differing_in(in, 0, in.size, *read, &progress);
        return true;
    }
    const Plan &plan = *runs;
    ByteRun run{0, 0};
    for (uint32_t i = 0;; ++i) {
        if (plan.runs > kKeptRuns) {
            run = next_changed_run(in.wanted.get(), in.present.get(), in.size,
                                   run.offset + run.length, kCommitMergeGap);
        } else {
            run = i < plan.runs ? plan.kept[i] : ByteRun{in.size, 0};
        }
        if (run.length == 0) return true;
        if (read == nullptr) {
            if (!write_range(in, run.offset, run.length, nullptr)) return false;
        } else {
            differ += differing_in(in, run.offset, run.length, *read);
        }
    }
}

// A device that acknowledged writes it did not keep gets the whole image once
// more, compared whole; the count of bytes still differing, 0 when it took it.
uint32_t rewrite_whole(CommitInput &in, lensunit_commit_report &report) {
    // What the mirror was not made from is taken from the part first, which
    // this commit never wrote there but for the blocks.
    uint32_t read_before = in.bytes_read;
    if (!take_unread_from_part(in)) return in.size;
    report.bytes_read += in.bytes_read - read_before;
    report.full_copy = 1;
    report.bytes_written += in.size;
    ++report.runs;
    uint32_t differ = 0;
    if (!over_runs(in, nullptr, nullptr, differ) || !sync_device(in)) return in.size;
    over_runs(in, nullptr, &report.bytes_read, differ);
    return differ;
}

// The record names the image this commit writes and the one the part holds
// before it: a commit that fails before its first write lands leaves the
// part whole, and a mirror made from it again is no torn image.  A part torn
// in neither its head nor its blocks holds one of the two.
bool record_image(const CommitInput &in) {
    ImageDigest images[2];  // the image written, then the one the part holds before
    if (!digest_image(in.wanted.get(), in.size, images[0]) ||
        (in.present_known && !digest_image(in.present.get(), in.size, images[1])))
        return false;
    return create_commit_record(in.mirror, images, in.present_known ? 2 : 1);
}

// A commit is refused inside a transaction (its changes are not in the
// mirror yet) and, but for a dry run, in a read-only session.
bool commit_allowed(uint32_t flags) {
    bool dry = (flags & LENSUNIT_COMMIT_DRY_RUN) != 0;
    if (eeprom_state.in_transaction && !dry) {
        fail_to(Error::bad_argument, "%s: a transaction is open; end it first", kWhat);
        return false;
    }
    return dry || !refused_read_only(kWhat);
}

// The mirror goes; what this process last saw is what the part now holds
// unless another program stored into the mirror after this one last saw it.
void finish_commit(const CommitInput &in) {
    remember_committed(in.wanted.get());
    if (::unlinkat(AT_FDCWD, in.mirror, 0) != 0) {
        fail_perror(Error::io, "Unable to remove EEPROM mirror file");
    } else {
        sync_directory_of(in.mirror);
        // Left behind, it is tied to no mirror that is there.
        remove_read_ranges(in.mirror);
    }
}

int32_t commit(int bus, uint32_t flags, lensunit_commit_report &report) {
    leave_inherited_state();
    if (!commit_allowed(flags)) return -1;
    bool full = (flags & LENSUNIT_COMMIT_FULL) != 0;
    bool dry = (flags & LENSUNIT_COMMIT_DRY_RUN) != 0;
    // Held from reading the mirror to deleting it, so that no other
    // program's store lands in a mirror this commit is about to delete.
    EepromLockScope lock;
    if (!lock.take(bus, dry ? kLockShared : kLockExclusive, kWhat)) return -1;
    CommitInput in;
    if (!load_commit_input(bus, kWhat, !full, !dry, in)) return -1;
    report.total_size = in.size;
    if (in.mirror == nullptr) return 0;  // nothing to commit
    report.bytes_read = in.bytes_read;
    report.snapshot_used = in.snapshot_used;

    bool whole = full || !in.present_known;
    Plan plan;
    if (whole) {
        plan.bytes = in.size;
        plan.runs = 1;
    } else {
        plan_runs(in, plan);
    }
    report.full_copy = whole;
    report.bytes_written = plan.bytes;
    report.runs = plan.runs;
    if (dry) return 0;
    const Plan *runs = whole ? nullptr : &plan;
    if (whole && !take_unread_from_part(in)) {
        fail(Error::io,
             "Fail to update EEPROM with mirror: cannot read %s where the mirror holds no copy "
             "of it\n",
             in.device);
        return -1;
    }
    report.bytes_read = in.bytes_read;

    // The record first, then the snapshot, which from the first byte written
    // no longer tells what the device holds.  A record left by an interrupted
    // commit stays as it is: it names what that commit was writing.
    uint32_t differ = 0;
    if (plan.runs > 0 && ((!in.interrupted && !record_image(in)) || !remove_snapshot(in.mirror) ||
                          !over_runs(in, runs, nullptr, differ) || !sync_device(in))) {
        fail(Error::io, "Fail to update EEPROM with mirror\n");
        return -1;
    }
    over_runs(in, runs, &report.bytes_read, differ);
    // After an interrupted commit, what the image uses is compared whole,
    // not only what this commit wrote.
    if (differ == 0 && in.interrupted && !whole) differ = differing_in_use(in, report.bytes_read);
    if (differ > 0) differ = rewrite_whole(in, report);
    if (differ > 0) {
        fail_to(Error::verify_mismatch,
                "verify EEPROM %s after update: %u bytes differ, mirror kept", in.device,
                differ);
        return -1;
    }
    report.verified = 1;
    // The part holds the mirror's image now; over an interrupted commit it is
    // whole only when it is an image the record names.
    if (in.interrupted && !record_may_go(in)) return -1;
    if ((plan.runs > 0 || in.interrupted) && !remove_commit_record(in.mirror)) return -1;
    if (plan.runs == 0 && !remove_snapshot(in.mirror)) return -1;
    finish_commit(in);
    return 0;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_commit(int bus, uint32_t flags,
                                                              lensunit_commit_report *report) {
    lensunit_commit_report local;  // cleared below, as the caller's is
    lensunit_commit_report &out = report != nullptr ? *report : local;
    out = lensunit_commit_report{};
    return commit(bus, flags, out);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_writeback(int bus) {
    return lensunit_eeprom_commit(bus, 0, nullptr);
}
