// SPDX-License-Identifier: MIT
#include "harness.h"

#include "internal.h"
#include "lifecycle/storage/read_ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace lensunit::fuzz {

namespace {

// Gives fuzz targets a camera root on disk and judges what a library call did to it. Sandbox lays
// out the device and mirror files and takes snapshots, check_files compares two snapshots against
// what the call's Effect allows, and Capture swaps stdout and stderr so that
// check_failure_reported can tell whether a failed call left a message. A broken rule ends in
// fail, which aborts. Sandbox::get has to run before the first Capture, because it opens the
// capture files, and reset has to run before the first snapshot.
const std::string kDeviceRel = "sys/bus/i2c/devices/" + std::to_string(kBus) + "-0050/eeprom";
const std::string kMirrorRel = "lib/persistent/eeprom-" + std::to_string(kBus) + ".dat";

// The snapshot, journal and temporaries the library keeps beside the mirror
// share its name as a prefix.
bool beside_mirror(const std::string &rel) {
    return rel != kMirrorRel && rel.compare(0, kMirrorRel.size(), kMirrorRel) == 0;
}

// The pointer belongs to the map entry and is good while that entry's bytes are held; null means
// the file was not there.
const Bytes *find(const Files &files, const std::string &rel) {
    auto it = files.find(rel);
    return it == files.end() ? nullptr : it->second.get();
}

std::string base_directory() {
    // The check also runs the regression inputs on other file systems.
    const char *chosen = std::getenv("LENSUNIT_FUZZ_DIR");
    if (chosen && *chosen) return chosen;
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

struct timespec now() {
    struct timespec t {};
    if (::clock_gettime(CLOCK_REALTIME, &t) != 0) fail("clock_gettime: %s", std::strerror(errno));
    return t;
}

int64_t nanoseconds(const struct timespec &t) {
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Whether a file stamped modified when it was read at read_at shows every
// later write by a new stamp.  File systems stamp writes from a clock that
// lags by up to a tick and round the stamp down to their granularity: a
// whole second where they keep no fraction (ext2 with small inodes), which
// shows as a stamp without nanoseconds.  A write after the read can get the
// stamp the file had only when that stamp lies within a granule and a tick
// of the read.
bool stamp_settled(const struct timespec &modified, const struct timespec &read_at) {
    int64_t margin = modified.tv_nsec == 0 ? 2000000000 : 50000000;
    return nanoseconds(modified) + margin < nanoseconds(read_at);
}

}  // namespace

bool Sandbox::Cached::still_holds(const struct stat &status) const {
    return inode == status.st_ino && size == status.st_size &&
           modified.tv_sec == status.st_mtim.tv_sec && modified.tv_nsec == status.st_mtim.tv_nsec &&
           stamp_settled(modified, read_at);
}

namespace {

FILE *open_capture(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "w+");
    if (file == nullptr) fail("cannot open capture file %s", path.c_str());
    return file;
}

// Opened by the Sandbox constructor and null until then.
FILE *capture_out = nullptr;
FILE *capture_err = nullptr;

// The rewind writes out pending text and returns to offset 0 before the cut. In the other order
// pending text could land in the emptied file.
void restart(FILE *file) {
    std::rewind(file);
    if (::ftruncate(::fileno(file), 0) != 0) fail("cannot truncate capture file");
}

// Relies on restart having put the position at 0, so a position above 0 means something was
// printed.
bool wrote_something(FILE *file) {
    std::fflush(file);
    return std::ftell(file) > 0;
}

// Byte ranges [begin, end) a call may change in the mirror.
struct Range {
    uint64_t begin, end;
};

// Store uses the header fields the library holds at this moment, so this has to run after the call
// and before the state is reset.
std::vector<Range> writable_ranges(Effect effect, uint32_t total_size) {
    switch (effect) {
    case Effect::format: return {{0, kDataArea}};
    case Effect::erase: return {{0, total_size}};
    case Effect::store: {
        std::vector<Range> ranges{{0, kDataArea}};
        // The first number of each pair selects the field with a block's size, the second the
        // field with its offset.
        const uint32_t keys[][2] = {{4, 6}, {42, 44}, {80, 82}};
        for (const auto &key : keys) {
            uint64_t size = get_header_field(key[0]);
            uint64_t offset = get_header_field(key[1]);
            // The block is clipped to the data area and the device. One that starts 10 bytes
            // before kDataArea with size 30 yields the 20 bytes from kDataArea on; an empty block
            // or one past the end adds no range. The 64-bit sum keeps a large offset plus size
            // from wrapping.
            uint64_t begin = std::max<uint64_t>(offset, kDataArea);
            uint64_t end = std::min<uint64_t>(offset + size, total_size);
            if (begin < end) ranges.push_back({begin, end});
        }
        return ranges;
    }
    // The remaining effects may not change a single byte of an existing mirror.
    default: return {};
    }
}

bool in_ranges(const std::vector<Range> &ranges, uint64_t i) {
    for (const Range &r : ranges)
        if (i >= r.begin && i < r.end) return true;
    return false;
}

void check_mirror(const Bytes &baseline, const Bytes &after, Effect effect, uint32_t total_size,
                  const char *what) {
    // Snapshots share the bytes of a file that did not change, so equal addresses settle the
    // matter without a comparison.
    if (&baseline == &after) return;  // the same unchanged file
    std::vector<Range> ranges = writable_ranges(effect, total_size);
    std::size_t n = std::max(baseline.size(), after.size());
    // A mirror that was already longer than the device may keep its length but not gain any.
    if (after.size() > std::max<std::size_t>(baseline.size(), total_size))
        fail("%s: mirror grew to %zu bytes past the %u-byte device", what, after.size(),
             total_size);
    std::size_t common = std::min(baseline.size(), after.size());
    auto b = baseline.begin(), a = after.begin();
    for (;;) {
        // Jumps from one difference to the next. With changes at bytes 5 and 9 the first round
        // stops at 5, checks it and goes on from 6. Reaching the end of the common length means no
        // difference is left.
        auto [db, da] = std::mismatch(b, baseline.begin() + common, a);
        if (db == baseline.begin() + common) break;
        std::size_t i = static_cast<std::size_t>(db - baseline.begin());
        if (!in_ranges(ranges, i))
            fail("%s: mirror byte %zu changed, outside what it may write", what, i);
        b = db + 1;
        a = da + 1;
    }
    // Bytes present on one side only count as changed, whether the file grew or shrank: going from
    // 2048 to 2000 bytes needs 2000 to 2047 to be writable.
    for (std::size_t i = common; i < n; ++i)
        if (!in_ranges(ranges, i))
            fail("%s: mirror byte %zu came or went (%zu -> %zu bytes), outside what it may write",
                 what, i, baseline.size(), after.size());
}

uint32_t read_end_before = 0;  // of the mirror before the call being checked

// After a write-back: the device holds the mirror's bytes where the mirror
// was read from it and in every block its header places; elsewhere the
// mirror's placeholders (0xFF) are never written, and the device keeps its own.
bool device_holds_mirror(const Bytes &mirror, const Bytes &device_before, const Bytes &device_after,
                         uint32_t total_size) {
    std::vector<Range> known{{0, read_end_before}};
    for (int kind : {BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC}) {
        BlockRange block = block_range_in(mirror.data(), total_size, kind);
        if (block.length > 0) known.push_back({block.offset, uint64_t{block.offset} + block.length});
    }
    for (uint32_t i = 0; i < total_size; ++i) {
        bool from_mirror = in_ranges(known, i) || i >= device_before.size();
        uint8_t wanted = from_mirror ? mirror[i] : device_before[i];
        if (device_after[i] != wanted) return false;
    }
    return true;
}

}  // namespace

void note_mirror_before_call(uint32_t total_size) {
    read_end_before = mirror_read_end(Sandbox::get().mirror().c_str(), total_size);
}

// Does not return, and callers rely on that when they use a pointer they have just checked. The
// text goes to descriptor 2 because stderr may point at the capture file, and it is cut at 511
// characters. The abort skips exit handlers, so the sandbox directory stays.
void fail(const char *format, ...) {
    char text[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    dprintf(2, "INVARIANT BROKEN: %s\n", text);
    std::abort();
}

// A missing, unreadable or empty file gives an empty result. If reading stops early, the vector is
// cut to the bytes that arrived.
Bytes read_whole(const std::string &path) {
    Bytes bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat status;
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return bytes;
}

// Replaces any earlier content and stops the run rather than leave a short file. With n = 0 it
// leaves an empty file and does not touch bytes.
void write_whole(const std::string &path, const uint8_t *bytes, std::size_t n) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, bytes + done, n - done);
        if (w <= 0) fail("cannot write %s", path.c_str());
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

uint32_t size_from_selector(uint32_t selector) {
    // The top bit asks for the one V2 size, the next for any size up to it;
    // the rest pick a small device, which keeps iterations fast.
    if (selector & 0x80000000u) return kV2Size;
    // The + 1 makes kV2Size itself reachable. 0x40000005 gives kDataArea + 5, and no selector
    // gives less than kDataArea.
    if (selector & 0x40000000u) return kDataArea + (selector & 0x3FFFFFFFu) % (kV2Size - kDataArea + 1);
    return kDataArea + selector % 4096;
}

Sandbox &Sandbox::get() {
    // Never destroyed: the exit handler below still needs its paths.
    static Sandbox *sandbox = new Sandbox;
    return *sandbox;
}

// Scratch and capture files lie beside the root, not under it, so the harness's own files do not
// show up as something the library made.
Sandbox::Sandbox() {
    std::string pattern = base_directory() + "/lensunit-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: %s", std::strerror(errno));
    base_ = pattern;
    root_ = base_ + "/root";
    fs::create_directories(base_ + "/scratch");
    capture_out = open_capture(base_ + "/stdout");
    capture_err = open_capture(base_ + "/stderr");
    // Removed at exit; a crashed run leaves it for inspection.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(Sandbox::get().base_, ignored);
    });
}

std::string Sandbox::device() const { return root_ + "/" + kDeviceRel; }
std::string Sandbox::mirror() const { return root_ + "/" + kMirrorRel; }
std::string Sandbox::scratch(const std::string &name) const { return base_ + "/scratch/" + name; }

// Starts an iteration: library state is dropped, the files are laid out anew and the root is set.
// A null mirror_bytes means that no mirror exists, so the library has to make one from the device.
void Sandbox::reset(const Bytes &device_bytes, const Bytes *mirror_bytes) {
    reset_state();
    static bool laid_out = false;
    std::string device_dir = fs::path(device()).parent_path().string();
    std::string mirror_dir = fs::path(mirror()).parent_path().string();
    if (!laid_out) {
        fs::create_directories(device_dir);
        fs::create_directories(mirror_dir);
        fs::create_directories(root_ + "/dev");
        laid_out = true;
    }
    // Only the two directories the library may write to need emptying; the
    // stamps check that nothing came anywhere else.
    for (const std::string &dir : {device_dir, mirror_dir}) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
    write_whole(device(), device_bytes.data(), device_bytes.size());
    if (mirror_bytes) write_whole(mirror(), mirror_bytes->data(), mirror_bytes->size());
    if (lensunit_eeprom_set_root(root_.c_str()) != 0) fail("set_root refused %s", root_.c_str());
    last_valid_ = false;
    // A newly written file can get an old inode number along with the same size and time, so
    // entries from the last iteration could pass for current ones.
    cache_.clear();
    // Taken last, so that the harness's own changes to the directories are already included.
    stamps_ = stamps();
}

Files Sandbox::snapshot() {
    // The two directories the library uses are read whole; the others hold
    // no files, and their stamps (see check_stamps) show an entry that came
    // or went.
    static const std::shared_ptr<const Bytes> kNotAFile = std::make_shared<const Bytes>();
    Files files;
    // Taken before any file is looked at: the bytes are read after it.
    struct timespec read_at = now();
    for (const std::string &dir : {fs::path(device()).parent_path().string(),
                                   fs::path(mirror()).parent_path().string()}) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            std::string path = entry.path().string();
            std::string rel = path.substr(root_.size() + 1);
            struct stat status;
            if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                files[rel] = kNotAFile;
                continue;
            }
            auto it = cache_.find(rel);
            if (it != cache_.end() && it->second.still_holds(status)) {
                files[rel] = it->second.bytes;
                continue;
            }
            auto bytes = std::make_shared<const Bytes>(read_whole(path));
            cache_[rel] = {status.st_ino, status.st_size, status.st_mtim, read_at, bytes};
            files[rel] = bytes;
        }
    }
    return files;
}

// Reuses the snapshot taken after the previous call, which saves a second scan. Files changed by
// other means in between would be blamed on the next call.
Files Sandbox::before_call() {
    if (!last_valid_) {
        last_ = snapshot();
        last_valid_ = true;
    }
    return last_;
}

void Sandbox::after_call(Files after) {
    last_ = std::move(after);
    last_valid_ = true;
}

// A directory's modification time moves when an entry is added, removed or renamed in it, but not
// when a file's content changes. The device and mirror directories are left out, since the library
// works there and snapshot covers them.
Bytes Sandbox::stamps() const {
    Bytes stamps;
    for (const char *rel : {"", "/sys", "/sys/bus", "/sys/bus/i2c", "/sys/bus/i2c/devices", "/lib",
                            "/dev"}) {
        struct stat status;
        if (::stat((root_ + rel).c_str(), &status) != 0) fail("%s%s is gone", root_.c_str(), rel);
        auto *stamp = reinterpret_cast<const uint8_t *>(&status.st_mtim);
        stamps.insert(stamps.end(), stamp, stamp + sizeof status.st_mtim);
    }
    return stamps;
}

void Sandbox::check_stamps() const {
    if (stamps() != stamps_) fail("an entry came or went under %s outside the device and mirror "
                                  "directories", root_.c_str());
}

// Text printed earlier is flushed to the real streams first, so it cannot be taken for the
// library's. The swap affects code that prints through stdout and stderr, not writes to
// descriptors 1 and 2. Captures must not nest, as a second one empties the files of the first.
Capture::Capture() : saved_out_(stdout), saved_err_(stderr) {
    std::fflush(stdout);
    std::fflush(stderr);
    restart(capture_out);
    restart(capture_err);
    stdout = capture_out;
    stderr = capture_err;
}

// The flush comes before the swap back, while the names still mean the capture files.
Capture::~Capture() {
    std::fflush(stdout);
    std::fflush(stderr);
    stdout = saved_out_;
    stderr = saved_err_;
}

bool Capture::said_on_stderr() { return wrote_something(capture_err); }
bool Capture::said_on_stdout() { return wrote_something(capture_out); }

// Results of 0 and above pass unchecked; a negative one needs some text on the stream the call
// reports to, whatever it says.
void check_failure_reported(int32_t result, Capture &capture, const char *what,
                            bool message_on_stdout) {
    if (result >= 0) return;
    bool said = message_on_stdout ? capture.said_on_stdout() : capture.said_on_stderr();
    if (!said) fail("%s returned %d without a message", what, static_cast<int>(result));
}

void check_files(const Files &before, const Files &after, Effect effect, uint32_t total_size,
                 bool ok, const char *what) {
    for (const auto &[rel, bytes] : before) {
        if (rel == kDeviceRel || rel == kMirrorRel || beside_mirror(rel)) continue;
        const Bytes *now = find(after, rel);
        if (now == nullptr) fail("%s: removed %s", what, rel.c_str());
        if (*now != *bytes) fail("%s: changed %s", what, rel.c_str());
    }
    for (const auto &[rel, bytes] : after) {
        if (rel == kDeviceRel || rel == kMirrorRel || beside_mirror(rel)) continue;
        if (find(before, rel) == nullptr) fail("%s: created %s", what, rel.c_str());
    }

    const Bytes *device_before = find(before, kDeviceRel);
    const Bytes *device_after = find(after, kDeviceRel);
    const Bytes *mirror_before = find(before, kMirrorRel);
    const Bytes *mirror_after = find(after, kMirrorRel);

    if (device_before == nullptr || device_after == nullptr) fail("%s: device node gone", what);
    if (effect != Effect::writeback) {
        if (device_after != device_before && *device_after != *device_before)
            fail("%s: wrote to the device node", what);
    } else {
        if (device_after->size() > std::max<std::size_t>(device_before->size(), total_size))
            fail("%s: device grew past its size", what);
        if (ok && mirror_before != nullptr && mirror_before->size() >= total_size) {
            if (mirror_after != nullptr) fail("%s: mirror left after write-back", what);
            if (device_after->size() < total_size ||
                !device_holds_mirror(*mirror_before, *device_before, *device_after, total_size))
                fail("%s: device does not hold the mirror after write-back", what);
        }
        if (!ok && mirror_before != nullptr && mirror_after == nullptr)
            fail("%s: failed write-back removed the mirror", what);
    }

    // Init moves a mirror of another size aside, beside the mirror, and
    // makes a new one from the device: the old bytes must survive there.
    if (effect == Effect::init && mirror_before != nullptr &&
        mirror_before->size() != total_size &&
        (mirror_after == nullptr || *mirror_after != *mirror_before)) {
        bool kept = false;
        for (const auto &[rel, bytes] : after)
            if (beside_mirror(rel) && *bytes == *mirror_before) kept = true;
        if (!kept) fail("%s: a mirror of %zu bytes was replaced without being kept", what,
                        mirror_before->size());
        mirror_before = nullptr;
        if (mirror_after == nullptr) return;
    }
    if (mirror_after == nullptr) {
        bool may_go = (effect == Effect::writeback && ok) || effect == Effect::discard;
        if (mirror_before != nullptr && !may_go) fail("%s: removed the mirror", what);
        return;
    }
    if (effect == Effect::discard && ok) fail("%s: mirror left after discard", what);
    if (mirror_before != nullptr) {
        check_mirror(*mirror_before, *mirror_after, effect, total_size, what);
        return;
    }
    // A missing mirror is recreated from the device before anything is
    // written: from what the device's image uses, the rest 0xFF until a
    // whole change makes it known.
    std::size_t n = std::min<std::size_t>(device_before->size(), total_size);
    Bytes baseline(device_before->begin(), device_before->begin() + n);
    uint32_t read_end = mirror_read_end(Sandbox::get().mirror().c_str(), total_size);
    for (std::size_t i = read_end; i < baseline.size(); ++i) baseline[i] = 0xFF;
    check_mirror(baseline, *mirror_after, effect, total_size, what);
}

}  // namespace lensunit::fuzz

namespace lensunit::fuzz {

// Null stands for no text and passes. strnlen looks at no more than width bytes and returns width
// when it finds no terminator, so a 16-byte field may hold 15 characters at most.
void check_text(const char *text, std::size_t width, const char *what) {
    if (text == nullptr) return;
    if (::strnlen(text, width) >= width)
        fail("%s returned a text that runs past its %zu-byte field", what, width);
}

// The stream starts at offset 0, can be read and written, and is the caller's to close. Using a
// name again overwrites the same file, so an earlier stream on that name should be closed first.
FILE *scratch_file(const std::string &name, const uint8_t *bytes, std::size_t n) {
    std::string path = Sandbox::get().scratch(name);
    write_whole(path, bytes, n);
    FILE *file = std::fopen(path.c_str(), "r+");
    if (file == nullptr) fail("cannot reopen %s", path.c_str());
    return file;
}

}  // namespace lensunit::fuzz
