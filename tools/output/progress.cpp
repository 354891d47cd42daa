// SPDX-License-Identifier: MIT
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lensunit_eeprom.h"
#include "output.h"

namespace lensunit::tool {

namespace {

// What a whole-part read moves on a 400 kHz bus (nine bits a byte): a step
// over fewer bytes than a second of it is not drawn.  The 2 KiB parts never
// show a line, the 128 KiB parts do.
constexpr uint32_t kBytesPerSecond = 400000 / 9;
constexpr const char *kGeneralStep = "working on the EEPROM";
// A terminal redrawn more often than this only flickers.
constexpr double kRedrawSeconds = 0.25;

struct Line {
    bool drawing = false;  // the handler is installed
    bool open = false;     // a line is on the terminal without its end
    std::string step = kGeneralStep;
    double started = 0;
    double drawn = 0;  // when the line was last drawn
};

Line line;

double now_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string rate_text(double bytes_per_second) {
    char text[32];
    if (bytes_per_second >= 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytes_per_second / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024);
    }
    return text;
}

// "<step>: 45% 59392 of 131072 bytes, 43.4 KiB/s, 2 s left", redrawn in place.
void draw(uint32_t done, uint32_t total) {
    double now = now_seconds();
    if (done == 0 || !line.open) {
        line.started = now;
    } else if (done < total && now - line.drawn < kRedrawSeconds) {
        return;
    }
    line.drawn = now;
    double elapsed = now - line.started;
    unsigned percent = total == 0 ? 100 : static_cast<unsigned>(uint64_t{done} * 100 / total);
    std::string rate = "-", left = "-";
    if (done > 0 && elapsed > 0.001) {
        double per_second = done / elapsed;
        rate = rate_text(per_second);
        left = std::to_string(static_cast<long long>((total - done) / per_second + 0.5)) + " s";
    }
    std::fprintf(stderr, "\r%s: %s: %3u%% %u of %u bytes, %s, %s left\033[K", kToolName,
                 line.step.c_str(), percent, done, total, rate.c_str(), left.c_str());
    line.open = done < total;
    if (!line.open) std::fputc('\n', stderr);
    std::fflush(stderr);
}

void library_progress(uint32_t done, uint32_t total, void *) { report_progress(done, total); }

}  // namespace

void start_progress_line(bool wanted) {
    line.drawing = wanted && ::isatty(STDERR_FILENO) == 1;
    // --verbose names each whole-part transfer and its bytes as well.
    bool handled = line.drawing || verbose_wanted();
    lensunit_eeprom_set_progress_handler(handled ? library_progress : nullptr, nullptr);
}

void verbose_commit(const lensunit_commit_report &report) {
    verbose("commit: read %u bytes, wrote %u bytes in %u runs%s%s%s", report.bytes_read,
            report.bytes_written, report.runs, report.snapshot_used ? ", from the snapshot" : "",
            report.full_copy ? ", whole image" : "", report.verified ? ", read back and checked" : "");
}

void announce_whole_part(const char *what) { line.step = what != nullptr ? what : kGeneralStep; }

void report_progress(uint32_t done, uint32_t total) {
    if (done == total && verbose_wanted()) {
        if (line.open) {
            std::fputc('\n', stderr);
            line.open = false;
        }
        verbose("transfer: %s: %u bytes", line.step.c_str(), total);
    }
    if (!line.drawing || total < kBytesPerSecond) return;
    draw(done, total);
}

}  // namespace lensunit::tool
