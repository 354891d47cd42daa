// SPDX-License-Identifier: MIT
#include "lifecycle/storage/progress.h"

#include "image/image_file.h"
#include "image/message.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>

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

bool read_part_whole(const char *device, uint8_t *out, uint32_t size) noexcept {
    ImageLock part;
    if (!part.acquire(device, O_RDONLY, LOCK_SH)) return false;
    Progress progress(size);
    for (uint32_t done = 0; done < size;) {
        // A size of 10000 is read as 4096, 4096 and 1808 bytes.
        uint32_t step = size - done < kStep ? size - done : kStep;
        if (!pread_all(part.fd(), out + done, step, done)) {
            // A part that ends early is the caller's to report.
            if (errno != ENODATA)
                fail(Error::io, "Failed to read data from device %s: %s\n", device,
                     std::strerror(errno));
            return false;
        }
        done += step;
        progress.advance(done);
    }
    return true;
}

}  // namespace lensunit

// Progress keeps no copy of either value, so a change also affects a transfer already under way.
extern "C" LENSUNIT_EEPROM_API void lensunit_eeprom_set_progress_handler(
    lensunit_progress_handler handler, void *context) {
    lensunit::progress_handler = handler;
    lensunit::progress_context = context;
}
