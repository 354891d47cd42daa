// SPDX-License-Identifier: MIT
// Fuzz target: a script of library calls with arguments from the input, on
// an image the input picks, checking the files around every call.
//
// Input (read through FuzzedDataProvider): the device size and the image's
// kind, then operations, each an opcode and its arguments: setter values and
// texts, files to import (bytes, sizes, kinds of file), export streams,
// store, erase, format, re-init, write-back, discard and release.
#include "harness.h"

#include "internal.h"

#include <lensunit_eeprom.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace lensunit::fuzz;

namespace {

// The value 2048 stands three times so that PickValueInArray returns it in 3 of 11 picks. 688
// equals kDataArea, which leaves no data area at all, and 689 leaves a single byte of it.
constexpr uint32_t kSizes[] = {688, 689, 700, 1024, 2048, 2048, 2048, 4096, 65536, 65600, kV2Size};
constexpr int kMaxOperations = 64;

// Read from the library's own state, so it follows a re-init made by the script. Passed as an
// argument to checked, it is evaluated before the call runs and so gives the size from before that
// call.
uint32_t total_size() { return lensunit::eeprom_state.total_size; }
bool initialised() { return lensunit::eeprom_state.data_path[0] != '\0'; }

// Caller's files of every kind the library may be handed.
FILE *hostile_file(FuzzedDataProvider &in) {
    Sandbox &sandbox = Sandbox::get();
    // Values 7 to 9 fall through to the default, so three picks in ten give an ordinary file. The
    // caller owns the result, which may be null, and closes it.
    switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return nullptr;
    case 1: {  // a directory: opens, but every read fails
        // The scratch directory lies outside the root that reset empties, so this entry may
        // survive from an earlier iteration; mkdir then fails harmlessly and its result is
        // ignored.
        std::string dir = sandbox.scratch("directory");
        ::mkdir(dir.c_str(), 0755);
        return std::fopen(dir.c_str(), "r");
    }
    case 2: {  // a pipe without a writer, opened without blocking
        // mkfifo refuses a name that already exists, so a pipe left by an earlier iteration has to
        // go first.
        std::string fifo = sandbox.scratch("fifo");
        ::unlink(fifo.c_str());
        if (::mkfifo(fifo.c_str(), 0644) != 0) fail("mkfifo failed");
        // Without O_NONBLOCK, opening a pipe for reading waits for a writer, and the fuzzer would
        // hang here. With it the open returns at once and reads report end of file.
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        return fd < 0 ? nullptr : ::fdopen(fd, "r");
    }
    case 3: {  // larger than any free space, sparse
        FILE *file = scratch_file("large", nullptr, 0);
        // ftruncate extends the empty file without writing data, so it reads as zeros. The range
        // starts at 1, so sizes small enough to fit come up as well.
        off_t size = in.ConsumeIntegralInRange<off_t>(1, 1 << 20);
        if (::ftruncate(::fileno(file), size) != 0) fail("ftruncate failed");
        return file;
    }
    case 4: return std::fopen(sandbox.scratch("write-only").c_str(), "w");
    case 5: {  // output the caller has not flushed yet
        FILE *file = std::fopen(sandbox.scratch("buffered").c_str(), "w+");
        std::string bytes = in.ConsumeRandomLengthString(3000);
        // Leave out any fflush here: the bytes may still sit in the stdio buffer, where code that
        // goes straight to the descriptor would not see them.
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        return file;
    }
    case 6: {  // no descriptor at all
        // Static because the stream keeps using the array after this function returns. For such a
        // stream fileno gives -1.
        static char memory[64];
        return ::fmemopen(memory, sizeof memory, "r");
    }
    default: {  // an ordinary file, positioned anywhere
        std::string bytes = in.ConsumeRandomLengthString(3000);
        FILE *file = scratch_file("import", reinterpret_cast<const uint8_t *>(bytes.data()),
                                  bytes.size());
        // The file holds at most 3000 bytes but the position goes up to 4000, so it can lie past
        // the end: 100 bytes with position 4000 leaves nothing to read.
        std::fseek(file, in.ConsumeIntegralInRange<long>(0, 4000), SEEK_SET);
        return file;
    }
    }
}

// A text for a setter: up to a little past the widest field, sometimes far
// past, terminated or (only when at least as long as any field) not.
std::unique_ptr<char[]> setter_text(FuzzedDataProvider &in) {
    std::size_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 14)
                                          : in.ConsumeIntegralInRange<std::size_t>(0, 400);
    std::string bytes = in.ConsumeBytesAsString(length);
    // ConsumeBytesAsString returns fewer bytes once the input runs out. Padding to length keeps
    // the memcpy below within the string.
    bytes.resize(length, 'x');
    // 12 is the widest text field, as read_every_field lists them. A length of 5 always gets a NUL
    // and a 6-byte buffer; a length of 12 may get exactly 12 bytes and no NUL, so that reading a
    // 13th byte leaves the allocation.
    bool terminated = length < 12 || in.ConsumeBool();
    std::unique_ptr<char[]> text(new char[length + (terminated ? 1 : 0)]);
    std::memcpy(text.get(), bytes.data(), length);
    if (terminated) text[length] = '\0';
    return text;
}

// An import places its block within the data area, whatever the header held.
void check_block_placement(int kind) {
    // Each pair holds the size key, then the offset key, indexed by kind - 1. BLOCK_PARAM has no
    // pair and must not be passed in.
    const uint32_t keys[][2] = {{4, 6}, {42, 44}, {80, 82}};
    uint64_t size = get_header_field(keys[kind - 1][0]);
    uint64_t offset = get_header_field(keys[kind - 1][1]);
    // The sum is taken in 64 bits, so a large offset cannot wrap round to a small end. With a
    // device of 1024 bytes, 400 bytes at 700 end at 1100 and fail.
    if (offset < kDataArea || offset + size > total_size())
        fail("imported block of %llu bytes at %llu lies outside the data area",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset));
}

int32_t import(int kind, FILE *file, uint32_t used) {
    switch (kind) {
    case BLOCK_PARAM: return lensunit_eeprom_set_param_data(file, used);
    case BLOCK_DPC: return lensunit_eeprom_set_dpc_data(file);
    case BLOCK_ACC_CAL: return lensunit_eeprom_set_acc_cal_data(file);
    default: return lensunit_eeprom_set_misc_data(file);
    }
}

int32_t export_block(int kind, FILE **out) {
    uint32_t used;
    switch (kind) {
    case BLOCK_PARAM: return lensunit_eeprom_get_param_data(out, &used);
    case BLOCK_DPC: return lensunit_eeprom_get_dpc_data(out);
    case BLOCK_ACC_CAL: return lensunit_eeprom_get_acc_cal_data(out);
    default: return lensunit_eeprom_get_misc_data(out);
    }
}

void do_import(FuzzedDataProvider &in) {
    int kind = in.ConsumeIntegralInRange(0, 3);
    uint32_t used = in.ConsumeIntegral<uint32_t>();
    FILE *file = hostile_file(in);
    // Taken before the import, which may change the recorded size. The parameter block has no size
    // field to look up, so it counts as 0.
    uint32_t size_before = kind == BLOCK_PARAM ? 0 : get_header_field(kind == 1 ? 4 : kind == 2 ? 42 : 80);
    // Effect::none holds because an import changes only the library's memory; the mirror's files
    // may change at a store, not here.
    int32_t n = checked(Effect::none, total_size(), "import", [&] { return import(kind, file, used); });
    if (file) std::fclose(file);
    // A positive result means the block was taken, which is allowed only if the header recorded no
    // size for it before. A result of 0 or less has nothing to check.
    if (kind != BLOCK_PARAM && n > 0) {
        if (size_before != 0) fail("a block was imported twice");
        check_block_placement(kind);
    }
}

// The stream an export writes to; the library creates one for a null handle.
FILE *export_stream(FuzzedDataProvider &in, bool &ordinary) {
    Sandbox &sandbox = Sandbox::get();
    ordinary = false;
    // Values 5 to 15 reach the default, so 11 picks in 16 give an ordinary file. Only that one
    // sets ordinary, which lets do_export read the result back by path.
    switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: return nullptr;  // a temporary file the library creates
    case 1: {  // open for reading only: every write fails
        // Creates the file and closes it, since opening with "r" needs it to exist.
        std::fclose(scratch_file("read-only", nullptr, 0));
        return std::fopen(sandbox.scratch("read-only").c_str(), "r");
    }
    // Writes to this device fail for lack of space, but stdio may report that only when its buffer
    // is flushed.
    case 2: return std::fopen("/dev/full", "w");
    case 3: {
        static char memory[64];
        return ::fmemopen(memory, sizeof memory, "w");
    }
    case 4: {
        std::string dir = sandbox.scratch("directory");
        ::mkdir(dir.c_str(), 0755);
        return std::fopen(dir.c_str(), "r");
    }
    default: ordinary = true; return scratch_file("export", nullptr, 0);
    }
}

void do_export(FuzzedDataProvider &in) {
    int kind = in.ConsumeIntegralInRange(0, 3);
    bool ordinary;
    FILE *file = export_stream(in, ordinary);
    // Noted before the call, because the library may store a stream of its own in file.
    bool null_handle = file == nullptr;
    int32_t n = checked(Effect::none, total_size(), "export", [&] { return export_block(kind, &file); });
    if (n >= 0 && file == nullptr) fail("export succeeded without a stream");
    if (n < 0 && null_handle && file != nullptr) fail("failed export left its temporary file");
    if (n >= 0 && ordinary) {
        // Read back through the path while the stream is still open, so bytes left in the stream's
        // buffer are missing and the sizes differ.
        Bytes written = read_whole(Sandbox::get().scratch("export"));
        if (written.size() != static_cast<std::size_t>(n)) fail("export wrote %zu bytes, said %d", written.size(), n);
    }
    if (file) std::fclose(file);
}

void do_setter(FuzzedDataProvider &in) {
    // 0 to 6 pick a word setter, 7 to 9 a text setter, 10 the optics and 11 or 12 a format setter.
    // The arrays below are indexed from these ranges, so change both together.
    int which = in.ConsumeIntegralInRange(0, 12);
    if (which < 7) {
        int16_t value = in.ConsumeIntegral<int16_t>();
        int32_t (*setters[])(int16_t) = {
            lensunit_eeprom_set_calib_temp,     lensunit_eeprom_set_focus_offset,
            lensunit_eeprom_set_zoom_offset,    lensunit_eeprom_set_zoom1_offset,
            lensunit_eeprom_set_zoom2_offset,   lensunit_eeprom_set_image_center_x,
            lensunit_eeprom_set_image_center_y};
        checked(Effect::none, total_size(), "word setter", [&] { return setters[which](value); });
    } else if (which < 10) {
        std::unique_ptr<char[]> text = setter_text(in);
        int32_t (*setters[])(const char *) = {lensunit_eeprom_set_serialnumber,
                                               lensunit_eeprom_set_front_serialnumber,
                                               lensunit_eeprom_set_site_id};
        bool null_text = in.ConsumeIntegralInRange(0, 15) == 0;
        checked(Effect::none, total_size(), "text setter",
                [&] { return setters[which - 7](null_text ? nullptr : text.get()); });
    } else if (which == 10) {
        // Keep the range 0 to 13 in step with the optics table: a null name could not become a
        // std::string.
        std::string name = in.ConsumeBool() ? std::string(get_optics_name(in.ConsumeIntegralInRange(0, 13)))
                                            : in.ConsumeRandomLengthString(20);
        checked(Effect::none, total_size(), "set_optics",
                [&] { return lensunit_eeprom_set_optics(name.c_str()); });
    } else {
        int value = in.ConsumeIntegral<int>();
        // These two setters report a refusal on stdout, so checked is told to accept a message
        // there.
        auto setter = which == 11 ? lensunit_eeprom_set_dpc_data_format
                                  : lensunit_eeprom_set_misc_data_format;
        checked(Effect::none, total_size(), "format setter", [&] { return setter(value); },
                /*message_on_stdout=*/true);
    }
}

void read_every_field() {
    // The widths are written out here, so they must follow any change to the fields. All six
    // getters run before the first check, so each text must stay valid through the later getter
    // calls.
    const std::pair<const char *, std::size_t> texts[] = {
        {lensunit_eeprom_get_serialnumber(), 10},     {lensunit_eeprom_get_front_serialnumber(), 12},
        {lensunit_eeprom_get_site_id(), 6},           {lensunit_eeprom_get_dpc_checksum(), 34},
        {lensunit_eeprom_get_acc_cal_checksum(), 34}, {lensunit_eeprom_get_misc_checksum(), 36}};
    for (const auto &[text, width] : texts) check_text(text, width, "text getter");
    const char *optics = lensunit_eeprom_get_optics();
    if (optics != nullptr && get_optics_number(optics) < 0) fail("optics name not in the table");
}

void do_transfer(FuzzedDataProvider &in) {
    // Raw transfers on a caller's file, with any offset and length.
    int32_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-2, 5000)
                                      : in.ConsumeIntegral<int32_t>();
    // The upper limit is the size of the buffer below; raise both or neither. Negative lengths are
    // drawn too.
    int32_t length = in.ConsumeIntegralInRange<int32_t>(-3, 4096);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[4096]());
    std::string path = Sandbox::get().scratch("transfer");
    bool write = in.ConsumeBool();
    int32_t n = checked(Effect::none, total_size(), "transfer", [&] {
        return write ? write_eeprom(buffer.get(), offset, length, path.c_str())
                     : read_eeprom(buffer.get(), offset, length, path.c_str());
    });
    // A negative length gives no limit to compare with, so only the buffer's size bounds the
    // result then.
    if (n > 4096 || (length >= 0 && n > length)) fail("transfer moved %d of %d bytes", n, length);
}

void run(FuzzedDataProvider &in, int op) {
    // Repeated case labels are weights: of the 18 opcodes, three lead to a setter and two to an
    // import.
    switch (op) {
    case 0: case 1: case 2: do_setter(in); break;
    case 3: case 4: do_import(in); break;
    case 5: do_export(in); break;
    case 6: checked(Effect::store, total_size(), "store", [] { return lensunit_eeprom_store(); }); break;
    case 7: checked(Effect::erase, total_size(), "erase", [] { return lensunit_eeprom_erase(); }); break;
    case 8: checked(Effect::format, total_size(), "format", [] { return lensunit_eeprom_format(); }); break;
    case 9: {
        uint32_t size = in.ConsumeBool() ? total_size() : in.PickValueInArray(kSizes);
        // Sizes init refuses; a huge accepted one would have erase fill gigabytes.
        if (in.ConsumeIntegralInRange(0, 7) == 0)
            size = in.PickValueInArray({0u, 1u, 687u, 0x80000000u, 0xFFFFFFFFu});
        // Checked against the requested size, not total_size(), which still holds the previous
        // device's size when the arguments are evaluated.
        checked(Effect::init, size, "init", [&] { return lensunit_eeprom_init(size, kBus); });
        break;
    }
    case 10: {
        // Without a successful init there is nothing to commit: nothing may change.
        Effect effect = initialised() ? Effect::writeback : Effect::none;
        // The effect is settled before the call, since the call itself may change the state that
        // initialised() reads.
        checked(effect, total_size(), "writeback", [] { return lensunit_eeprom_writeback(kBus); });
        break;
    }
    case 11: checked(Effect::discard, total_size(), "discard", [] { return lensunit_eeprom_discard(kBus); }); break;
    case 12: checked(Effect::none, total_size(), "free", [] { lensunit_eeprom_free(); return 0; }); break;
    case 13: read_every_field(); break;
    case 14: {
        uint32_t key = in.ConsumeBool() ? in.PickValueInArray({2u, 4u, 6u, 42u, 44u, 80u, 82u})
                                        : in.ConsumeIntegral<uint32_t>();
        // Made outside checked, so a file change here would show up at the next checked call,
        // whose starting point is what the previous one left. Later imports and exports then meet
        // sizes and offsets that may point anywhere.
        add_header_field(key, in.ConsumeIntegral<uint32_t>());  // a header gone bad in memory
        break;
    }
    case 15: do_transfer(in); break;
    case 16: {
        // The range goes beyond the block kinds 0 to 3 on both sides, to reach the handling of
        // unknown kinds.
        int kind = in.ConsumeIntegralInRange(-2, 6);
        FILE *file = hostile_file(in);
        char digest[34];
        bool to_block = in.ConsumeBool();
        checked(Effect::none, total_size(), "file to block", [&] {
            return to_block ? read_file_to_block(kind, file) : create_checksum(digest, file);
        });
        if (file) std::fclose(file);
        break;
    }
    default: {
        int kind = in.ConsumeIntegralInRange(-2, 6);
        bool ordinary;
        FILE *file = export_stream(in, ordinary);
        // This passes no place for a stream at all, unlike a null stream in file. The stream
        // already opened stays ours and is closed below either way.
        bool null_out = in.ConsumeIntegralInRange(0, 15) == 0;
        checked(Effect::none, total_size(), "block to file",
                [&] { return write_block_to_file(kind, null_out ? nullptr : &file); });
        if (file) std::fclose(file);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Picks the device and its image, initialises the library on it, then runs the script until
    // the input or the operation limit ends it.
    uint32_t device_size = in.PickValueInArray(kSizes);
    Bytes image(device_size, 0xFF);
    int kind = in.ConsumeIntegralInRange(0, 3);
    if (kind == 1) std::fill(image.begin(), image.end(), 0);
    if (kind == 2) {
        Bytes bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 2048));
        // The copy stops at the device's end: 2048 bytes on a device of 688 place only 688.
        // Whatever the bytes do not cover stays 0xFF.
        std::copy_n(bytes.begin(), std::min(bytes.size(), image.size()), image.begin());
    }
    // Cuts an erased image short, possibly to nothing, while init is still given the full device
    // size.
    if (kind == 3) image.resize(in.ConsumeIntegralInRange<std::size_t>(0, device_size));
    Sandbox &sandbox = Sandbox::get();
    // Must come before the first checked call: it also returns the library to its loaded state, so
    // nothing carries over from the previous input.
    sandbox.reset(image);
    // The result is ignored on purpose: after a failed init the script still runs and exercises
    // the calls on an uninitialised library.
    checked(Effect::init, device_size, "init", [&] { return lensunit_eeprom_init(device_size, kBus); });
    if (kind == 0 && in.ConsumeBool())
        checked(Effect::format, device_size, "format", [] { return lensunit_eeprom_format(); });
    for (int i = 0; i < kMaxOperations && in.remaining_bytes() > 0; ++i)
        run(in, in.ConsumeIntegralInRange(0, 17));
    read_every_field();
    // Comes last so that it covers the directory entries touched by the whole script.
    sandbox.check_stamps();
    return 0;
}
