/* SPDX-License-Identifier: MIT */
// What every fuzz target shares: a private simulated camera root, capture of
// what a call prints, and the checks on the files around each call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace lensunit::fuzz {

using Bytes = std::vector<uint8_t>;
// The files of the device's and the mirror's directories, by path relative
// to the root.  Contents are shared between snapshots while a file is
// unchanged.
using Files = std::map<std::string, std::shared_ptr<const Bytes>>;

inline constexpr int kBus = 3;
inline constexpr uint32_t kV2Size = 0x20000;
inline constexpr uint32_t kDataArea = 688;

// One per process, in a RAM-backed temporary directory: the root the library
// works under, and a scratch directory beside it for the callers' files.
class Sandbox {
public:
    static Sandbox &get();

    const std::string &root() const { return root_; }
    std::string device() const;
    std::string mirror() const;
    // A path for a caller's file, outside the root.
    std::string scratch(const std::string &name) const;

    // Empties the root down to its directories, lays down the device node
    // (and optionally a mirror) and puts the library back to its loaded state.
    void reset(const Bytes &device, const Bytes *mirror = nullptr);
    Files snapshot();
    // The files before a call: what the last call left, unless the root was
    // reset since.
    Files before_call();
    void after_call(Files after);
    // Aborts when a directory other than the device's and the mirror's
    // gained or lost an entry since the reset; each target calls it at the
    // end of an iteration.
    void check_stamps() const;

private:
    Sandbox();
    Bytes stamps() const;
    // What a file held when last read, by path, with the stat data that
    // shows it unchanged since: trusted only once its stamp is old enough
    // that a later write cannot share it.
    struct Cached {
        ino_t inode;
        off_t size;
        struct timespec modified;
        struct timespec read_at;
        std::shared_ptr<const Bytes> bytes;

        bool still_holds(const struct stat &status) const;
    };
    std::map<std::string, Cached> cache_;
    Files last_;
    bool last_valid_ = false;
    Bytes stamps_;
    std::string base_;
    std::string root_;
};

// Swaps the library's stdout and stderr for files for the length of one
// call; sanitizer and fuzzer reports are unaffected (they write to fd 2 or
// to their own stream).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    bool said_on_stderr();
    bool said_on_stdout();

private:
    FILE *saved_out_;
    FILE *saved_err_;
};

// What a call may change in the files under the root.
enum class Effect {
    none,       // nothing, except recreating a missing mirror from the device
    init,       // creating the mirror from the device when it is missing
    store,      // the mirror's header, parameter block and recorded blocks
    format,     // the mirror's header and parameter block
    erase,      // the mirror's first total_size bytes
    writeback,  // the device, from the mirror, which then goes
    discard,    // the mirror goes
};

// Aborts with a description when the files after a call break the rules of
// its effect.  total_size is the device size the library was initialised
// with; `ok` is whether the call reported success.
void check_files(const Files &before, const Files &after, Effect effect, uint32_t total_size,
                 bool ok, const char *what);

// Notes what of the mirror was read from the device before a call, for
// check_files (a write-back never writes the rest).
void note_mirror_before_call(uint32_t total_size);

// Aborts when a failure (a negative result) came without a message.
void check_failure_reported(int32_t result, Capture &capture, const char *what,
                            bool message_on_stdout = false);

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

Bytes read_whole(const std::string &path);
void write_whole(const std::string &path, const uint8_t *bytes, std::size_t n);

// The device size an image input's first four bytes select: 688 to 4783
// bytes, any size up to 128 KiB when bit 30 is set, the V2 size when bit 31.
uint32_t size_from_selector(uint32_t selector);

}  // namespace lensunit::fuzz

namespace lensunit::fuzz {

// Runs one library call with its output captured and checks the files
// around it and that a failure came with a message.
template <class Call>
int32_t checked(Effect effect, uint32_t total_size, const char *what, Call call,
                bool message_on_stdout = false) {
    Sandbox &sandbox = Sandbox::get();
    Files before = sandbox.before_call();
    note_mirror_before_call(total_size);
    int32_t result;
    {
        Capture capture;
        result = call();
        check_failure_reported(result, capture, what, message_on_stdout);
    }
    Files after = sandbox.snapshot();
    check_files(before, after, effect, total_size, result >= 0, what);
    sandbox.after_call(std::move(after));
    return result;
}

// A text getter's result must end within its field.
void check_text(const char *text, std::size_t width, const char *what);

// A caller's file in the scratch directory holding bytes, opened for update.
FILE *scratch_file(const std::string &name, const uint8_t *bytes, std::size_t n);

}  // namespace lensunit::fuzz
