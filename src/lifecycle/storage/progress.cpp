// SPDX-License-Identifier: MIT
#include "lifecycle/storage/progress.h"

#include "image/image_file.h"
#include "image/message.h"
#include "internal.h"
#include "lifecycle/storage/read_ranges.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace lensunit {

namespace {

// Reads a device in steps and reports each transfer to one process-wide handler. read_part_whole()
// makes a Progress, whose constructor reports zero, and calls advance() after each step; a null
// handler turns reporting off.
lensunit_progress_handler progress_handler = nullptr;
void *progress_context = nullptr;

constexpr int64_t kInterval = 250;  // milliseconds between reports

// Monotonic, so setting the wall clock does not disturb the interval.
int64_t now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Bytes read per step of a whole read: small enough to report often.
constexpr uint32_t kStep = 4096;

}  // namespace

Progress::Progress(uint32_t total) noexcept : total_(total) {
    if (progress_handler == nullptr) return;
    last_ms_ = now_ms();
    progress_handler(0, total_, progress_context);
}

void Progress::advance(uint32_t done) noexcept {
    if (progress_handler == nullptr || finished_) return;
    if (done >= total_) {
        // The final report ignores the interval and goes out once, so finish() after a complete
        // advance() adds nothing.
        finished_ = true;
        progress_handler(total_, total_, progress_context);
        return;
    }
    int64_t now = now_ms();
    if (now - last_ms_ < kInterval) return;
    // Only a report restarts the interval: after one at 0 ms, a call at 100 is dropped, one at 260
    // reports, and the next waits until 510.
    last_ms_ = now;
    progress_handler(done, total_, progress_context);
}

namespace {

// Reads [from, to) of the part open in part in steps, telling progress.
bool read_steps(const ImageLock &part, const char *device, uint8_t *out, uint32_t from,
                uint32_t to, Progress &progress) {
    for (uint32_t done = from; done < to;) {
        uint32_t step = to - done < kStep ? to - done : kStep;
        if (!pread_all(part.fd(), out + done, step, done)) {
            // A part that ends early is the caller's to report.
            if (errno != ENODATA)
                report_read_failure(device);
            return false;
        }
        done += step;
        progress.advance(done);
    }
    return true;
}

// A part shorter than the image is no part for it, though only its head is
// read: the sysfs node says its size, anything else is asked for its last
// byte.
bool part_holds(const ImageLock &part, const char *device, uint32_t size) {
    struct stat info;
    if (::fstat(part.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (info.st_size >= static_cast<off_t>(size)) return true;
        errno = ENODATA;
        return false;
    }
    uint8_t last;
    if (pread_all(part.fd(), &last, 1, size - 1)) return true;
    if (errno != ENODATA)
        report_read_failure(device);
    return false;
}

}  // namespace

bool read_part_whole(const char *device, uint8_t *out, uint32_t size) noexcept {
    ImageLock part;
    if (!part.acquire(device, O_RDONLY, LOCK_SH)) return false;
    Progress progress(size);
    return read_steps(part, device, out, 0, size, progress);
}

bool read_part_in_use(const char *device, uint8_t *out, uint32_t size,
                      uint32_t &read_end) noexcept {
    ImageLock part;
    if (!part.acquire(device, O_RDONLY, LOCK_SH)) return false;
    // The header and parameter block tell how much more there is to read.
    if (!pread_all(part.fd(), out, DATA_AREA_START, 0)) {
        if (errno != ENODATA)
            report_read_failure(device);
        return false;
    }
    if (!part_holds(part, device, size)) return false;
    read_end = used_end_of(out, size);
    std::memset(out + read_end, 0xFF, size - read_end);
    Progress progress(read_end);
    progress.advance(DATA_AREA_START);
    return read_steps(part, device, out, DATA_AREA_START, read_end, progress);
}

}  // namespace lensunit

// Progress keeps no copy of either value, so a change also affects a transfer already under way.
extern "C" LENSUNIT_EEPROM_API void lensunit_eeprom_set_progress_handler(
    lensunit_progress_handler handler, void *context) {
    lensunit::progress_handler = handler;
    lensunit::progress_context = context;
}
