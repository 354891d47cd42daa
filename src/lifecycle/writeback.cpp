// Committing the mirror to the EEPROM: only the runs of bytes that differ are
// written, and everything written is read back and compared before the mirror,
// the only good copy, goes.
#include "image/message.h"
#include "image/durable.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/changed_runs.h"
#include "lifecycle/commit_input.h"
#include "lifecycle/snapshot.h"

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
bool sync_device(const char *device) {
    UniqueFd fd(open_retrying(device, O_WRONLY));
    if (fd && (fsync_retrying(fd.get()) == 0 || errno == EINVAL || errno == EROFS)) return true;
    fail(Error::io, "Failed to sync EEPROM %s: %s\n", device, std::strerror(errno));
    return false;
}

// Runs a plan keeps, so that the writes and the read-back need not compare
// the images again; a commit with more walks them each time.
constexpr uint32_t kKeptRuns = 32;

struct Plan {
    uint32_t bytes = 0;
    uint32_t runs = 0;
    ByteRun kept[kKeptRuns] = {};  // the first runs, all of them when runs <= kKeptRuns
};

template <typename Visit>
bool for_each_run(const CommitInput &in, const Plan &plan, Visit visit) {
    if (plan.runs > kKeptRuns) {
        return for_each_changed_run(in.wanted.get(), in.present.get(), in.size, kCommitMergeGap,
                                    visit);
    }
    for (uint32_t i = 0; i < plan.runs; ++i) {
        if (!visit(plan.kept[i])) return false;
    }
    return true;
}

Plan plan_runs(const CommitInput &in) {
    Plan plan;
    for_each_changed_run(in.wanted.get(), in.present.get(), in.size, kCommitMergeGap,
                         [&](ByteRun run) {
                             if (plan.runs < kKeptRuns) plan.kept[plan.runs] = run;
                             plan.bytes += run.length;
                             ++plan.runs;
                             return true;
                         });
    return plan;
}

bool write_range(const CommitInput &in, uint32_t offset, uint32_t length) {
    auto n = static_cast<int32_t>(length);
    return write_eeprom(in.wanted.get() + offset, static_cast<int32_t>(offset), n, in.device) == n;
}

// Writes the runs the device lacks, or the whole image when what it holds is
// unknown or a full copy is asked for.
bool write_changes(const CommitInput &in, const Plan &plan, bool whole) {
    if (whole) return write_range(in, 0, in.size);
    return for_each_run(in, plan,
                        [&](ByteRun run) { return write_range(in, run.offset, run.length); });
}

// Bytes of [offset, offset + length) that the device does not hold as wanted;
// bytes it does not return at all count as differing.
uint32_t differing_in(const CommitInput &in, uint32_t offset, uint32_t length, uint32_t &read) {
    uint8_t back[kCompareChunk];
    uint32_t differ = 0;
    for (uint32_t done = 0; done < length;) {
        uint32_t chunk = std::min(length - done, kCompareChunk);
        int32_t n = read_eeprom(back, static_cast<int32_t>(offset + done),
                                static_cast<int32_t>(chunk), in.device);
        uint32_t got = n > 0 ? static_cast<uint32_t>(n) : 0;
        read += got;
        differ += count_differing(back, in.wanted.get() + offset + done, got);
        differ += chunk - got;
        if (got < chunk) {
            differ += length - done - chunk;
            break;
        }
        done += chunk;
    }
    return differ;
}

uint32_t differing_after(const CommitInput &in, const Plan &plan, bool whole, uint32_t &read) {
    if (whole) return differing_in(in, 0, in.size, read);
    uint32_t differ = 0;
    for_each_run(in, plan, [&](ByteRun run) {
        differ += differing_in(in, run.offset, run.length, read);
        return true;
    });
    return differ;
}

// A device that acknowledged writes it did not keep gets the whole image once
// more, compared whole; the count of bytes still differing, 0 when it took it.
uint32_t rewrite_whole(const CommitInput &in, lensunit_commit_report &report) {
    report.full_copy = 1;
    report.bytes_written += in.size;
    ++report.runs;
    if (!write_range(in, 0, in.size) || !sync_device(in.device)) return in.size;
    return differing_in(in, 0, in.size, report.bytes_read);
}

int32_t commit(int bus, uint32_t flags, lensunit_commit_report &report) {
    bool full = (flags & LENSUNIT_COMMIT_FULL) != 0;
    CommitInput in;
    if (!load_commit_input(bus, kWhat, !full, in)) return -1;
    report.total_size = in.size;
    if (in.mirror == nullptr) return 0;  // nothing to commit
    report.bytes_read = in.bytes_read;
    report.snapshot_used = in.snapshot_used;

    bool whole = full || !in.present_known;
    Plan plan = whole ? Plan{in.size, 1, {}} : plan_runs(in);
    report.full_copy = whole;
    report.bytes_written = plan.bytes;
    report.runs = plan.runs;
    if ((flags & LENSUNIT_COMMIT_DRY_RUN) != 0) return 0;

    // From the first byte written the snapshot no longer tells what the device
    // holds; it must be gone before then.
    if (!remove_snapshot(in.mirror)) {
        fail(Error::io, "Fail to update EEPROM with mirror\n");
        return -1;
    }
    if (plan.runs > 0 && (!write_changes(in, plan, whole) || !sync_device(in.device))) {
        fail(Error::io, "Fail to update EEPROM with mirror\n");
        return -1;
    }
    uint32_t differ = differing_after(in, plan, whole, report.bytes_read);
    if (differ > 0) differ = rewrite_whole(in, report);
    if (differ > 0) {
        fail(Error::verify_mismatch,
                     "Failed to verify EEPROM %s after update: %u bytes differ, mirror kept\n",
                     in.device, differ);
        return -1;
    }
    report.verified = 1;
    if (::unlink(in.mirror) != 0) {
        fail_perror(Error::io, "Unable to remove EEPROM mirror file");
    } else {
        sync_directory_of(in.mirror);
    }
    return 0;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_commit(int bus, uint32_t flags,
                                                              lensunit_commit_report *report) {
    lensunit_commit_report local{};
    lensunit_commit_report &out = report != nullptr ? *report : local;
    out = lensunit_commit_report{};
    return commit(bus, flags, out);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_writeback(int bus) {
    return lensunit_eeprom_commit(bus, 0, nullptr);
}
