// SPDX-License-Identifier: MIT
// Every public call with hostile arguments: null pointers, negative and huge
// sizes and offsets, texts at and past their limits or without a NUL, files
// that are empty, unreadable, directories, pipes or larger than the free
// space, and headers whose sizes and offsets point anywhere.  Each is refused
// with a message (or handled as documented) and changes nothing else: not the
// files under the root, not the in-memory header and parameter block.  Each
// leaves its kind of failure and the system error behind it for the caller to
// ask, and with a message handler set hands it the same lines instead of
// printing them.
#include "support/message_log.h"
#include "support/sim_root.h"

#include "image/message.h"
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using namespace lensunit;
using namespace lensunit::testing;

namespace {

// Expected messages spell this number out: "bus 3 is not the initialised bus 2" comes from kBus +
// 1 and kBus, so changing it means changing those texts.
constexpr int kBus = 2;
// The limits below hang on this size. With 1409 bytes being one too many for a formatted image,
// 2048 - 1408 puts USER_AREA_BASE at 640.
constexpr uint32_t kSize = 2048;

struct FileCloser {
    void operator()(FILE *file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Where a case starts from.
enum class Start {
    loaded,     // init never ran
    formatted,  // a formatted 2048-byte image
    blocks,     // formatted, a 300-byte DPC block imported and stored
    wild,       // a header whose sizes and offsets point anywhere
    cut_short,  // as blocks, then the mirror cut short inside the DPC block
    short_part, // formatted, then the EEPROM cut short inside the header
    // 0x20000 bytes, see start(). In the 2048-byte image 1408 bytes are free, and a directory that
    // reports 4096 would be refused for its size before anything was read from it.
    large,      // a formatted V2 image: more free space than any directory's size
};

// Callers' files of every awkward kind, in a directory of their own.
class Files {
public:
    // mkdtemp writes the unique suffix over the X's in place, so it needs a writable string, and
    // the name is taken from that string afterwards.
    Files() {
        std::string pattern = fs::temp_directory_path().string() + "/lensunit-bad-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        fs::create_directory(dir_ + "/directory");
        if (::mkfifo((dir_ + "/fifo").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. The
    // streams in open_ close after this body has run; removing files that are still open is fine
    // on POSIX.
    ~Files() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // The file is written first because "r+" does not create one. Calls that keep the default name
    // rewrite the same file, so a case needing two files at once must name them apart.
    FILE *with(const Bytes &bytes, const char *name = "file") {
        write_file(path(name), bytes);
        return keep(std::fopen(path(name).c_str(), "r+"));
    }
    FILE *empty() { return with({}); }
    // Opening a directory for reading succeeds on Linux; it is the later read that fails, with
    // EISDIR.
    FILE *directory() { return keep(std::fopen(path("directory").c_str(), "r")); }
    FILE *pipe() {
        // Without O_NONBLOCK this open would wait for a writer that does not exist. With it the
        // open returns at once, and a read finds end of file.
        int fd = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
        return keep(fd < 0 ? nullptr : ::fdopen(fd, "r"));
    }
    // ftruncate grows the file without filling it, so even the 1 TiB case takes next to no disk
    // space.
    FILE *sparse(off_t size) {
        FILE *file = with({}, "sparse");
        if (::ftruncate(::fileno(file), size) != 0) throw std::runtime_error("ftruncate");
        return file;
    }
    FILE *write_only() { return keep(std::fopen(path("write-only").c_str(), "w")); }
    FILE *read_only() {
        write_file(path("read-only"), {});
        return keep(std::fopen(path("read-only").c_str(), "r"));
    }
    // /dev/full can be opened like any device, but each write to it fails with ENOSPC.
    FILE *full() { return keep(std::fopen("/dev/full", "w")); }
    // A stream over memory has no descriptor behind it, so fileno() on it fails.
    FILE *memory() { return keep(::fmemopen(memory_, sizeof memory_, "r+")); }

private:
    // Takes ownership: the stream stays open until the Files object goes, and a case must not
    // close it. Throwing on null keeps a failed open from passing for a case's deliberate null
    // argument.
    FILE *keep(FILE *file) {
        if (file == nullptr) throw std::runtime_error("cannot open a test file");
        open_.emplace_back(file);
        return file;
    }
    std::string dir_;
    std::vector<File> open_;
    char memory_[64] = {};
};

// Texts: n characters of 'x', terminated, or without a NUL in their buffer.
struct Text {
    // The buffer is allocated to the exact size, so reading one byte too many leaves the
    // allocation and a memory checker can see it. Text(10, false) is ten bytes of 'x' and nothing
    // after them.
    explicit Text(std::size_t n, bool terminated = true)
        : bytes(new char[n + (terminated ? 1 : 0)]) {
        std::memset(bytes.get(), 'x', n);
        if (terminated) bytes[n] = '\0';
    }
    // Valid while the Text lives. The cases pass Text(9).get() straight to a call, where the
    // temporary lasts until the whole expression is done.
    const char *get() const { return bytes.get(); }
    std::unique_ptr<char[]> bytes;
};

// What lensunit_eeprom_last_error() and lensunit_eeprom_last_errno() report
// after the call: Error::none when nothing failed.
struct Failure {
    // Left implicit on purpose of the table's notation: a row may give a bare Error::bad_argument,
    // which means system error 0, or a pair such as {Error::io, ENOENT}.
    Failure(Error kind, int system_error = 0) : kind(kind), system_error(system_error) {}
    Error kind;
    int system_error;
};

// One row of the table. Rows are aggregates filled in member order, so a new member belongs at the
// end with a default, or each row has to change.
struct Case {
    const char *name;
    Start start;
    // Runs after start() has prepared the library. A case that makes several calls folds their
    // results into one number, chosen so that a wrong answer from one of them shifts the sum.
    std::function<int32_t(Files &, const SimRoot &)> call;
    int32_t result;
    Failure failure;
    const char *message;  // expected in what the call prints; "" when silent
    // The data format setters print to standard output where the others use standard error; this
    // picks the stream in which the message is looked for.
    bool on_stdout = false;
    // The call's documented effect on memory (a setter that takes its text).
    bool changes_memory = false;
};

using Tree = std::map<std::string, Bytes>;

// A snapshot that can be compared with ==: paths relative to dir, each with its full content, in
// the map's sorted order, so the order in which the directory is walked does not matter.
Tree tree_of(const std::string &dir) {
    Tree tree;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(entry.path(), dir).string();
        // Directories and other special entries have no content to read; a one-byte marker records
        // that they are there.
        tree[rel] = entry.is_regular_file() ? read_file(entry.path().string()) : Bytes{1};
    }
    return tree;
}

int32_t import_dpc(FILE *file) { return lensunit_eeprom_set_dpc_data(file); }
// The export takes the address of a handle. It gets the address of this parameter, a copy, so the
// pointer kept in Files::open_ cannot be altered through it.
int32_t export_dpc(FILE *file) { return lensunit_eeprom_get_dpc_data(&file); }

// Each row becomes a test in both TEST_P bodies below, named after its first member. Names must
// therefore be unique and hold nothing but letters, digits and underscores. Messages are matched
// as substrings, so a row may quote just the part that matters.
const Case kCases[] = {
    // ---- transfers
    {"read_null_buffer", Start::formatted, [](Files &, const SimRoot &r) {
         // A null buffer is refused without a line; the recorded error is what tells the caller
         // why.
         return read_eeprom(nullptr, 0, 10, r.mirror_path(kBus).c_str()); },
     -1, Error::bad_argument, ""},
    {"read_null_path", Start::formatted, [](Files &, const SimRoot &) {
         uint8_t b[10]; return read_eeprom(b, 0, 10, nullptr); },
     -1, Error::bad_argument, "Failed to open device"},
    {"read_negative_offset", Start::formatted, [](Files &, const SimRoot &r) {
         uint8_t b[10]; return read_eeprom(b, -1, 10, r.mirror_path(kBus).c_str()); },
     -1, Error::bad_argument, "Failed to seek device"},
    {"read_negative_length", Start::formatted, [](Files &, const SimRoot &r) {
         // A negative length counts as nothing to do: 0 and no failure. INT32_MIN is the hardest
         // one, as it has no positive counterpart in 32 bits.
         uint8_t b[10]; return read_eeprom(b, 0, INT32_MIN, r.mirror_path(kBus).c_str()); },
     0, Error::none, ""},
    {"read_huge_offset", Start::formatted, [](Files &, const SimRoot &r) {
         // An offset far behind the end of the 2048-byte mirror is no error either; the read meets
         // end of file and returns 0 bytes.
         uint8_t b[10]; return read_eeprom(b, INT32_MAX, 10, r.mirror_path(kBus).c_str()); },
     0, Error::none, ""},
    {"read_missing_path", Start::formatted, [](Files &f, const SimRoot &) {
         uint8_t b[10]; return read_eeprom(b, 0, 10, f.path("missing").c_str()); },
     -1, {Error::io, ENOENT}, "Failed to open device"},
    {"read_directory", Start::formatted, [](Files &f, const SimRoot &) {
         // The open succeeds and the read fails, hence the message about reading. In
         // write_directory below the same EISDIR already comes from the open, since a directory
         // cannot be opened for writing.
         uint8_t b[10]; return read_eeprom(b, 0, 10, f.path("directory").c_str()); },
     -1, {Error::io, EISDIR}, "Failed to read data from device"},
    {"read_fifo", Start::formatted, [](Files &f, const SimRoot &) {
         // Nobody holds the other end of this FIFO, so a plain blocking open would hang the test.
         // The refusal carries no system error because no system call failed.
         uint8_t b[10]; return read_eeprom(b, 0, 10, f.path("fifo").c_str()); },
     -1, Error::link_refused, "not a regular file or device"},
    {"write_fifo", Start::formatted, [](Files &f, const SimRoot &) {
         uint8_t b[10] = {}; return write_eeprom(b, 0, 10, f.path("fifo").c_str()); },
     -1, Error::link_refused, "not a regular file or device"},
    {"write_null_buffer", Start::formatted, [](Files &f, const SimRoot &) {
         return write_eeprom(nullptr, 0, 10, f.path("out").c_str()); },
     -1, Error::bad_argument, ""},
    {"write_null_path", Start::formatted, [](Files &, const SimRoot &) {
         uint8_t b[10] = {}; return write_eeprom(b, 0, 10, nullptr); },
     -1, Error::bad_argument, "Failed to open device"},
    {"write_negative_offset", Start::formatted, [](Files &, const SimRoot &r) {
         uint8_t b[10] = {}; return write_eeprom(b, -5, 10, r.mirror_path(kBus).c_str()); },
     -1, Error::bad_argument, "Failed to seek device"},
    {"write_negative_length", Start::formatted, [](Files &, const SimRoot &r) {
         uint8_t b[10] = {}; return write_eeprom(b, 0, -1, r.mirror_path(kBus).c_str()); },
     0, Error::none, ""},
    {"write_directory", Start::formatted, [](Files &f, const SimRoot &) {
         uint8_t b[10] = {}; return write_eeprom(b, 0, 10, f.path("directory").c_str()); },
     -1, {Error::io, EISDIR}, "Failed to open device"},
    {"write_full_device", Start::formatted, [](Files &, const SimRoot &) {
         // Opening and seeking work on this device, which brings the call as far as the write
         // itself.
         uint8_t b[10] = {}; return write_eeprom(b, 0, 10, "/dev/full"); },
     -1, {Error::io, ENOSPC}, "Failed to write data to device /dev/full"},

    // ---- header field keys outside the seven
    {"header_keys_outside", Start::formatted, [](Files &, const SimRoot &) {
         // The sum is 0 when the keys read back give 0, and the later comparison of the in-memory
         // header shows that none of the five additions landed in it.
         add_header_field(0, 1); add_header_field(1, 1); add_header_field(163, 1);
         add_header_field(164, 1); add_header_field(UINT32_MAX, 1);
         return static_cast<int32_t>(get_header_field(164) + get_header_field(UINT32_MAX) +
                                     get_header_field(1)); }, 0, Error::none, ""},

    // ---- lifecycle
    {"init_size_zero", Start::loaded, [](Files &, const SimRoot &) {
         return lensunit_eeprom_init(0, kBus); },
     -1, Error::bad_argument, "Failed to initialise EEPROM: size 0"},
    {"init_size_687", Start::loaded, [](Files &, const SimRoot &) {
         return lensunit_eeprom_init(687, kBus); },
     -1, Error::bad_argument, "Failed to initialise EEPROM: size 687"},
    {"init_size_huge", Start::loaded, [](Files &, const SimRoot &) {
         return lensunit_eeprom_init(UINT32_MAX, kBus); },
     -1, Error::bad_argument, "Failed to initialise EEPROM: size"},
    {"init_bus_without_device", Start::loaded, [](Files &, const SimRoot &) {
         // No device exists under this bus number, so the failure comes with the system's ENOENT.
         return lensunit_eeprom_init(kSize, INT_MIN); },
     -1, {Error::io, ENOENT}, "Fail to read EEPROM for mirror"},
    {"init_device_shorter_than_size", Start::loaded, [](Files &, const SimRoot &) {
         // The device made by start() holds 2048 bytes and 2049 are asked for. Coming up short is
         // an io failure, but no system call failed, so the system error stays 0.
         return lensunit_eeprom_init(kSize + 1, kBus); },
     -1, Error::io, "Fail to read EEPROM for mirror"},
    {"set_root_too_long", Start::formatted, [](Files &, const SimRoot &) {
         // PATH_MAX counts the terminating NUL, so a text of PATH_MAX characters is already one
         // too long.
         return lensunit_eeprom_set_root(std::string(PATH_MAX, 'r').c_str()); },
     -1, Error::bad_argument, "Failed to set root"},
    {"writeback_other_bus", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_writeback(kBus + 1); }, -1,
     Error::bad_argument, "Failed to write back EEPROM: bus 3 is not the initialised bus 2"},
    {"commit_other_bus", Start::formatted, [](Files &, const SimRoot &) {
         // A dry run checks the bus as a real commit does and words the refusal the same way as
         // writeback.
         return lensunit_eeprom_commit(kBus + 1, LENSUNIT_COMMIT_DRY_RUN, nullptr); }, -1,
     Error::bad_argument, "Failed to write back EEPROM: bus 3 is not the initialised bus 2"},
    {"changed_ranges_without_an_array", Start::formatted, [](Files &, const SimRoot &) {
         // A null array is refused when the caller claims room for 4 ranges in it.
         return lensunit_eeprom_changed_ranges(kBus, nullptr, 4); }, -1,
     Error::bad_argument, "Failed to compare EEPROM with mirror"},
    {"discard_other_bus", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_discard(kBus + 1); },
     -1, Error::bad_argument, "Failed to discard EEPROM changes"},
    {"discard_before_init", Start::loaded, [](Files &, const SimRoot &) {
         return lensunit_eeprom_discard(kBus); },
     -1, Error::not_initialised, "Failed to discard EEPROM changes"},
    {"writeback_before_init", Start::loaded, [](Files &, const SimRoot &) {
         // Unlike store, erase and format below, a writeback before init is a silent success: with
         // nothing initialised it returns 0 and records no failure.
         return lensunit_eeprom_writeback(kBus); }, 0, Error::none, ""},
    {"store_before_init", Start::loaded, [](Files &, const SimRoot &) {
         return lensunit_eeprom_store(); }, -1, Error::not_initialised, "EEPROM not initialised"},
    {"erase_before_init", Start::loaded, [](Files &, const SimRoot &) {
         return lensunit_eeprom_erase(); }, -1, Error::not_initialised, "EEPROM not initialised"},
    {"format_before_init", Start::loaded, [](Files &, const SimRoot &) {
         return lensunit_eeprom_format(); }, -1, Error::not_initialised, "EEPROM not initialised"},

    // ---- texts: 0, maximum and maximum + 1 characters, no NUL, null
    {"serial_empty", Start::formatted, [](Files &, const SimRoot &) {
         // An empty text is a valid value. It changes the block in memory, hence the final true,
         // while the files under the root must stay as they are until a store.
         return lensunit_eeprom_set_serialnumber(""); }, 0, Error::none, "", false, true},
    {"serial_max", Start::formatted, [](Files &, const SimRoot &) {
         // The longest text that fits: 9 characters and the NUL. The next two rows go one
         // character over, with and without a NUL.
         return lensunit_eeprom_set_serialnumber(Text(9).get()); },
     0, Error::none, "", false, true},
    {"serial_max_plus_one", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_serialnumber(Text(10).get()); },
     -1, Error::bad_argument, "Failed to set serialnumber: longer than 9 characters"},
    {"serial_without_nul", Start::formatted, [](Files &, const SimRoot &) {
         // Ten bytes without a NUL: the setter has to give up after the tenth byte, for a plain
         // strlen would run on past the buffer.
         return lensunit_eeprom_set_serialnumber(Text(10, false).get()); },
     -1, Error::bad_argument, "Failed to set serialnumber"},
    {"serial_null", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_serialnumber(nullptr); },
     -1, Error::bad_argument, "Failed to set serialnumber"},
    {"front_serial_max", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_front_serialnumber(Text(11).get()); },
     0, Error::none, "", false, true},
    {"front_serial_max_plus_one", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_front_serialnumber(Text(12).get()); },
     -1, Error::bad_argument, "Failed to set front_serialnumber: longer than 11 characters"},
    {"front_serial_without_nul", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_front_serialnumber(Text(12, false).get()); },
     -1, Error::bad_argument, "Failed to set front_serialnumber"},
    {"site_id_max_plus_one", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_site_id(Text(6).get()); },
     -1, Error::bad_argument, "Failed to set site_id: longer than 5 characters"},
    {"site_id_without_nul", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_site_id(Text(6, false).get()); },
     -1, Error::bad_argument, "Failed to set site_id"},
    {"site_id_huge", Start::formatted, [](Files &, const SimRoot &) {
         // 65536 characters: a length kept in 16 bits would wrap to 0 and pass for an empty text.
         return lensunit_eeprom_set_site_id(Text(1 << 16).get()); },
     -1, Error::bad_argument, "Failed to set site_id"},
    {"optics_null", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_optics(nullptr); },
     -1, Error::bad_argument, "Failed to set optics"},
    {"optics_empty", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_optics(""); }, -1, Error::bad_argument, "Failed to set optics"},
    {"optics_prefix_of_a_name", Start::formatted, [](Files &, const SimRoot &) {
         // Names must match in full: "qn2" begins the valid "qn214vx" but is not accepted for it.
         return lensunit_eeprom_set_optics("qn2"); },
     -1, Error::bad_argument, "Failed to set optics"},
    {"optics_lookups", Start::formatted, [](Files &, const SimRoot &) {
         // The lookup of a null name gives -1 and each name lookup out of range gives null, adding
         // 0, for a total of -1. One name found by mistake would make it 0. INT_MIN + 14 becomes
         // 14 if its top bit is lost.
         return static_cast<int32_t>(get_optics_number(nullptr) + (get_optics_name(-1) != nullptr) +
                                     (get_optics_name(14) != nullptr) +
                                     (get_optics_name(INT_MIN + 14) != nullptr)); },
     -1, Error::none, ""},
    {"dpc_format_zero", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_dpc_data_format(0); },
     -1, Error::bad_argument, "Invalid dpc data format", true},
    {"dpc_format_negative", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_dpc_data_format(-1); },
     -1, Error::bad_argument, "Invalid dpc data format", true},
    {"misc_format_five", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_misc_data_format(5); },
     -1, Error::bad_argument, "Invalid misc data format", true},
    {"marker_null_block", Start::formatted, [](Files &, const SimRoot &) {
         // A null block is passed over whichever value comes with it. The last call has a real
         // block and an offset far outside it; comparing the parameters afterwards shows that
         // nothing was written.
         set_mcu_led_offset(nullptr, 0); set_mcu_led_offset(nullptr, 1);
         set_mcu_led_offset(&eeprom_state.param, UINT_MAX); return 0; }, 0, Error::none, ""},

    // ---- lens MCU: nowhere to put or take the values
    {"mcu_read_null_record", Start::formatted, [](Files &, const SimRoot &) {
         return read_mcu_eeprom(nullptr, 0); },
     -1, Error::bad_argument, "Failed to read MCU EEPROM"},
    {"mcu_read_marker_null", Start::formatted, [](Files &, const SimRoot &) {
         return read_mcu_eeprom_magic(nullptr, 0); },
     -1, Error::bad_argument, "Failed to read MCU EEPROM marker"},
    {"mcu_write_null_record", Start::formatted, [](Files &, const SimRoot &) {
         return write_mcu_eeprom(nullptr, 0); },
     -1, Error::bad_argument, "Failed to write MCU EEPROM"},

    // ---- block files
    {"import_null_file", Start::formatted, [](Files &, const SimRoot &) {
         return import_dpc(nullptr); }, -1, Error::bad_argument, "Failed to find file"},
    {"import_empty_file", Start::formatted, [](Files &f, const SimRoot &) {
         return import_dpc(f.empty()); }, 0, Error::none, ""},
    {"import_directory", Start::large, [](Files &f, const SimRoot &) {
         // Needs the large image to get past the size check and reach the read. The result is 0
         // and not -1, so the last error is what sets this apart from importing an empty file.
         return import_dpc(f.directory()); },
     0, {Error::io, EISDIR}, "Failed to read data from file"},
    {"import_pipe", Start::formatted, [](Files &f, const SimRoot &) {
         // With no writer the pipe holds nothing, and the import ends like that of an empty file.
         return import_dpc(f.pipe()); }, 0, Error::none, ""},
    {"import_write_only", Start::formatted, [](Files &f, const SimRoot &) {
         // with() returns a stream or throws, so the write-only stream is the one imported. It was
         // just created by "w" and is empty, leaving nothing to read and nothing to fail.
         return import_dpc(f.with(pattern(10, 1)) ? f.write_only() : nullptr); },
     0, Error::none, ""},
    {"import_no_descriptor", Start::formatted, [](Files &f, const SimRoot &) {
         return import_dpc(f.memory()); }, -1, Error::bad_argument, "Failed to get fd from file"},
    {"import_larger_than_free_space", Start::formatted, [](Files &f, const SimRoot &) {
         // One byte more than is free: 2048 - 640 + 1 = 1409, the number in the expected message.
         return import_dpc(f.sparse(kSize - USER_AREA_BASE + 1)); },
     -1, Error::too_large, "File to large (1409 bytes)"},
    {"import_huge_file", Start::formatted, [](Files &f, const SimRoot &) {
         // 2 to the power of 40 has 32 zero low bits, so a size cut to 32 bits would look like an
         // empty file and be accepted.
         return lensunit_eeprom_set_misc_data(f.sparse(off_t{1} << 40)); },
     -1, Error::too_large, "File to large"},
    {"import_param_null", Start::formatted, [](Files &, const SimRoot &) {
         return lensunit_eeprom_set_param_data(nullptr, UINT32_MAX); },
     -1, Error::bad_argument, "Failed to find file"},
    {"import_param_larger_than_free_space", Start::formatted, [](Files &f, const SimRoot &) {
         return lensunit_eeprom_set_param_data(f.sparse(1 << 20), 0); },
     -1, Error::too_large, "File to large"},
    {"file_to_block_unknown_kinds", Start::formatted, [](Files &f, const SimRoot &) {
         FILE *file = f.with(pattern(10, 2));
         // Three refusals of -1 make -3, and adding 2 brings the total to the -1 that the row
         // expects. A kind wrongly accepted would shift it.
         return read_file_to_block(-1, file) + read_file_to_block(4, file) +
                read_file_to_block(INT_MAX, file) + 2; },
     -1, Error::bad_argument, "unknown block kind"},
    {"checksum_null_file", Start::formatted, [](Files &, const SimRoot &) {
         char d[34]; return create_checksum(d, nullptr); },
     -1, Error::bad_argument, "No file provided"},
    {"checksum_null_destination", Start::formatted, [](Files &f, const SimRoot &) {
         return create_checksum(nullptr, f.empty()); }, -1, Error::bad_argument, "no destination"},
    {"checksum_directory", Start::formatted, [](Files &f, const SimRoot &) {
         char d[34] = "unchanged"; return create_checksum(d, f.directory()); },
     -1, {Error::io, EISDIR}, "Failed to read data from file"},
    {"export_null_handle_address", Start::blocks, [](Files &, const SimRoot &) {
         return lensunit_eeprom_get_dpc_data(nullptr); },
     -1, Error::bad_argument, "Failed to find file"},
    {"export_param_null_handle_address", Start::blocks, [](Files &, const SimRoot &) {
         uint32_t used; return lensunit_eeprom_get_param_data(nullptr, &used); },
     -1, Error::bad_argument, "Failed to find file"},
    {"export_param_without_used_out", Start::blocks, [](Files &f, const SimRoot &) {
         // The address for the used size may be null: the export goes ahead and returns the full
         // block size.
         FILE *file = f.with({}); return lensunit_eeprom_get_param_data(&file, nullptr); },
     PARAM_BLOCK_SIZE, Error::none, ""},
    {"export_unknown_kind", Start::blocks, [](Files &f, const SimRoot &) {
         FILE *file = f.with({}); return write_block_to_file(7, &file); },
     -1, Error::bad_argument, "unknown block kind"},
    {"export_to_read_only", Start::blocks, [](Files &f, const SimRoot &) {
         // A failed write returns 0, not -1, so a caller has to ask for the last error. The same
         // holds for the full device below.
         return export_dpc(f.read_only()); },
     0, {Error::io, EBADF}, "Failed to write data to file, offs 0"},
    {"export_to_full_device", Start::blocks, [](Files &f, const SimRoot &) {
         return export_dpc(f.full()); },
     0, {Error::io, ENOSPC}, "Failed to write data to file, offs 0"},
    {"export_before_init", Start::loaded, [](Files &f, const SimRoot &) {
         return export_dpc(f.with({})); }, -1, Error::not_initialised, "EEPROM not initialised"},

    // ---- a header whose sizes and offsets point anywhere
    {"wild_export_dpc", Start::wild, [](Files &f, const SimRoot &) {
         // DPC claims 300 bytes from offset 10, which is inside the header. The export must refuse
         // before writing anything from there.
         return export_dpc(f.with({})); }, -1, Error::corrupt, "lie outside the data area"},
    {"wild_export_acc_cal", Start::wild, [](Files &f, const SimRoot &) {
         // Acc-cal claims 100 bytes from 1998, ending at 2098, which is 50 past the end of the
         // image.
         FILE *file = f.with({}); return lensunit_eeprom_get_acc_cal_data(&file); },
     -1, Error::corrupt, "lie outside the data area"},
    {"wild_export_misc", Start::wild, [](Files &f, const SimRoot &) {
         // 0xFFF0 + 0xFFFF is 131055. Kept in 16 bits the sum would wrap to 65519, less than the
         // offset itself, so the bounds check has to add in a wider type.
         FILE *file = f.with({}); return lensunit_eeprom_get_misc_data(&file); },
     -1, Error::corrupt, "lie outside the data area"},
    {"export_from_a_short_mirror", Start::cut_short, [](Files &f, const SimRoot &) {
         // The header still promises 300 bytes but the mirror ends inside them. A short read is an
         // io failure without a system error.
         return export_dpc(f.with({})); }, -1, Error::io, "Failed to read dpc block from"},
    {"writeback_of_a_short_mirror", Start::cut_short, [](Files &, const SimRoot &) {
         return lensunit_eeprom_writeback(kBus); }, -1, Error::io, "Fail to read mirror to buffer"},
    {"changed_ranges_of_a_short_part", Start::short_part, [](Files &, const SimRoot &) {
         // The EEPROM now holds 100 bytes, too few to compare with the mirror, which is reported
         // as a failure and not as a changed range.
         lensunit_byte_range ranges[4];
         return lensunit_eeprom_changed_ranges(kBus, ranges, 4); }, -1, Error::io, "cannot read"},
    {"discard_on_a_short_part", Start::short_part, [](Files &, const SimRoot &) {
         return lensunit_eeprom_discard(kBus); }, -1, Error::io, "cannot reload"},
    {"wild_reports", Start::wild, [](Files &, const SimRoot &) {
         // Both reports have to get through the wild header without failing. What they print is
         // not compared with a fixed text.
         lensunit_eeprom_dump(); lensunit_eeprom_stat(); return 0; }, 0, Error::none, ""},
};

class BadInputTest : public LibraryTest, public ::testing::WithParamInterface<Case> {
protected:
    // The ASSERT macros return from this function alone, not from the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. They also require it to return void.
    void start(Start from) {
        // Makes the device but runs no init, so the lifecycle cases meet a library that has not
        // been set up.
        if (from == Start::loaded) {
            root.make_erased_device(kBus, kSize);
            return;
        }
        init_formatted(from == Start::large ? 0x20000 : kSize, kBus);
        if (from == Start::blocks || from == Start::cut_short) {
            File dpc(std::tmpfile());
            Bytes bytes = pattern(300, 3);
            std::fwrite(bytes.data(), 1, bytes.size(), dpc.get());
            // The library takes the descriptor from the stream, so bytes still waiting in the
            // stdio buffer would be missed.
            std::fflush(dpc.get());
            ASSERT_EQ(lensunit_eeprom_set_dpc_data(dpc.get()), 300);
            ASSERT_GT(lensunit_eeprom_store(), 0);
        }
        // Cut after formatting, because init itself refuses a device that is shorter than the size
        // it is given.
        if (from == Start::short_part) {
            ASSERT_EQ(::truncate(root.device_path(kBus).c_str(), 100), 0);
        }
        if (from == Start::cut_short) {
            ASSERT_EQ(::truncate(root.mirror_path(kBus).c_str(), DATA_AREA_START + 100), 0);
        }
        if (from == Start::wild) {
            // DPC over the header, acc-cal past the end, misc wrapping around.
            lensunit_data_header &h = eeprom_state.header;
            // h refers to the live header, so these values take effect at once; the store further
            // down puts them into the mirror too.
            h.size = 0xFFFF;
            h.size_dpc = 300, h.offset_dpc = 10;
            h.size_accel = 100, h.offset_accel = kSize - 50;
            h.size_misc = 0xFFFF, h.offset_misc = 0xFFF0;
            // The store accepts the wild header, so the cases find it in memory and on file alike.
            ASSERT_GT(lensunit_eeprom_store(), 0);
        }
    }
};

// What one call returned, printed and left for the caller to ask.
struct Outcome {
    int32_t result = 0;
    std::string err;
    std::string out;
    int32_t error = LENSUNIT_ERROR_NONE;
    int32_t system_error = 0;
};

// Makes the call once with both output streams captured. It does not put the library back to its
// start, so a second run() goes on from whatever the first one left.
Outcome run(const Case &c, Files &files, const SimRoot &root) {
    Outcome o;
    // A success does not clear the last error, so a failure left from earlier would otherwise be
    // taken for this call's.
    record_error(Error::none);
    o.err = stderr_of([&] {
        o.out = stdout_of([&] {
            // Set inside both captures, right before the call, as setting up a capture may itself
            // change errno.
            errno = EINTR;  // stale: no call may take it for its own failure's
            o.result = c.call(files, root);
        });
    });
    o.error = lensunit_eeprom_last_error();
    o.system_error = lensunit_eeprom_last_errno();
    return o;
}

// Comparing names makes a failed expectation readable. EXPECT_STREQ would take a null pointer, but
// the fallback text says more.
const char *name_of(int32_t code) {
    const char *name = lensunit_eeprom_error_name(code);
    return name != nullptr ? name : "(unknown)";
}

TEST_P(BadInputTest, IsRefusedWithAMessageAndChangesNothingElse) {
    const Case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.start));
    Files files;
    // Taken after start() and right before the call, so the preparation does not count as a
    // change.
    Tree before = tree_of(root.dir());
    Bytes header = in_memory_header(), params = in_memory_params();

    Outcome o = run(c, files, root);

    EXPECT_EQ(o.result, c.result);
    const std::string &said = c.on_stdout ? o.out : o.err;
    if (*c.message == '\0') {
        // The reports on a wild header may complain on standard error, so silence is not demanded
        // of them.
        if (c.start != Start::wild) {
            EXPECT_EQ(o.err, "");
        }
    } else {
        EXPECT_NE(said.find(c.message), std::string::npos) << "printed: " << said;
    }
    EXPECT_STREQ(name_of(o.error), name_of(static_cast<int32_t>(c.failure.kind)));
    EXPECT_EQ(o.system_error, c.failure.system_error)
        << std::strerror(o.system_error) << ", expected " << std::strerror(c.failure.system_error);
    // Also holds for the rows that change memory: a setter must not touch the files.
    EXPECT_EQ(tree_of(root.dir()), before);
    if (!c.changes_memory) {
        EXPECT_EQ(in_memory_header(), header);
        EXPECT_EQ(in_memory_params(), params);
    }
}

// The call is made twice from the same start, printing and then with a
// handler: the handler gets each printed line as it was, without its line
// end, and nothing else changes.
TEST_P(BadInputTest, HandsItsLinesToAHandlerInsteadOfPrintingThem) {
    const Case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.start));
    Files files;
    // Both runs share one Files object and one start. That works because a refused call leaves the
    // state alone and a setter repeats the same value.
    Outcome printed = run(c, files, root);
    // The handler is in place from here to the end of the test, so the printing run has to come
    // first.
    MessageLog log;
    Outcome handled = run(c, files, root);

    EXPECT_EQ(handled.result, printed.result);
    EXPECT_EQ(handled.error, printed.error);
    EXPECT_EQ(handled.system_error, printed.system_error);
    EXPECT_EQ(handled.err, "");
    // Reports still go to standard output; only the refusals move.
    EXPECT_EQ(handled.out, c.on_stdout ? "" : printed.out);
    std::string heard;
    for (const HeardLine &h : log.lines()) {
        // A refusal arrives as an error; a mere notice would fail here.
        EXPECT_EQ(h.level, LENSUNIT_MESSAGE_ERROR) << h.line;
        EXPECT_EQ(h.line.find('\n'), std::string::npos) << h.line;
        heard += h.line;
        // Lines for standard error are printed with a line end that the handler does not get, so
        // it is put back before comparing. The format setters print theirs without one.
        if (!c.on_stdout) heard += '\n';
    }
    // Joining the lines checks their number, order and text in a single comparison.
    EXPECT_EQ(heard, c.on_stdout ? printed.out : printed.err);
}

// The generator names each test after its row, so a failure shows the case and not an index.
INSTANTIATE_TEST_SUITE_P(EveryCall, BadInputTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
