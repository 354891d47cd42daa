// SPDX-License-Identifier: MIT
// Fuzz target: the command-line tool, linked in, run on an input image with
// a command line built from the input: the tool's own words (commands,
// fields, block kinds, options) and free text, the image given with --image.
//
// Free text never contains '/', and the tool runs in a scratch directory, so
// every file a command may name lies in that directory.  Checks: a failing
// status comes with a message; a command that only reads leaves the image
// file as it was; the temporary camera tree the tool makes for --image is
// gone afterwards; nothing appears outside the scratch directory.
#include "harness.h"

#include "internal.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int lensunit_tool_main(int argc, char **argv);

namespace fs = std::filesystem;
using namespace lensunit::fuzz;

namespace {

const char *const kReadingCommands[] = {"show", "get", "dump", "stat", "map", "backup", "export",
                                        "checksum", "verify", "help", "commit", "diff"};
const char *const kChangingCommands[] = {"set",    "apply",  "format", "erase", "restore",
                                         "import", "remove", "discard", "mcu",  "sim"};
const char *const kWords[] = {
    "serialnumber", "front_serialnumber", "site_id", "optics", "calib_temp", "focus_offset",
    "zoom_offset", "zoom1_offset", "zoom2_offset", "image_center_x", "image_center_y",
    "dpc_data_format", "misc_data_format", "dpc", "acc-cal", "misc", "param", "-", "--yes",
    "--used", "--dev", "--json", "--help", "--", "create", "read", "write", "sync", "in.bin",
    "out.bin", "image.bin", "fifo", "dir", "empty", "serialnumber=AB12", "optics=h46", "calib_temp=-1",
    "dpc_data_format=4", "site_id=ABCDEF", "--used=48", "--dev=0", "0", "49", "-1",
    "65536", "4294967296", "=", "==", "serialnumber=", "--json=1", "-y", "-j", "--dry-run",
    "--full", "--wait", "--wait=0", "in.json", "--exit-code", "--require-mcu", "calib_temp=0x10",
    "calib_temp=010"};
const char *const kGlobals[] = {"--json", "--size", "--bus", "--help", "--version", "--root",
                                "--wait"};

std::string scratch_dir;
std::string tmp_dir;
std::string start_dir;  // libFuzzer's relative corpus paths need it back

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Sandbox &sandbox = Sandbox::get();
    scratch_dir = sandbox.scratch("tool");
    start_dir = fs::current_path().string();
    tmp_dir = sandbox.scratch("tmp");
    fs::create_directories(tmp_dir);
    // The tool's temporary trees, its simulated MCU and its input: all ours.
    setenv("TMPDIR", tmp_dir.c_str(), 1);
    setenv("LENSUNIT_COMM_SIM_STATE", sandbox.scratch("mcu-state").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);   // no terminal to ask for confirmation
    ::dup2(null_fd, STDOUT_FILENO);  // output written past stdio
    ::close(null_fd);
}

// Free text as the tool may meet it, but never a path outside the directory.
std::string free_text(FuzzedDataProvider &in) {
    std::string text = in.ConsumeRandomLengthString(40);
    text.erase(std::remove(text.begin(), text.end(), '/'), text.end());
    return text;
}

std::string word(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return free_text(in);
    case 1: return in.PickValueInArray(kChangingCommands);
    default: return in.PickValueInArray(kWords);
    }
}

bool empty_directory(const std::string &dir) { return fs::is_empty(dir); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up_once();
    FuzzedDataProvider in(data, size);
    std::error_code ignored;
    fs::remove_all(scratch_dir, ignored);
    fs::create_directories(scratch_dir);
    if (::chdir(scratch_dir.c_str()) != 0) fail("cannot enter %s", scratch_dir.c_str());
    // Files a command may be handed: a directory and an empty file.  No pipe:
    // a command told to write into a pipe nobody reads waits for a reader, as
    // any program does, and would stall the run (the refusals of pipes as
    // inputs are in the bad-input tables).
    if (::mkdir("dir", 0755) != 0) fail("cannot lay out files");
    write_whole(scratch_dir + "/empty", nullptr, 0);

    std::vector<std::string> args{"lensunit-eeprom"};
    int globals = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < globals; ++i) {
        std::string option = in.PickValueInArray(kGlobals);
        args.push_back(option);
        if (option == "--size" || option == "--bus" || option == "--root" || option == "--wait")
            args.push_back(word(in));
    }
    bool reading = in.ConsumeBool();
    std::string command =
        reading ? in.PickValueInArray(kReadingCommands) : in.PickValueInArray(kChangingCommands);
    args.push_back(command);
    int words = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < words; ++i) args.push_back(word(in));
    // The image last, so it is a file whatever the words were.
    args.insert(args.begin() + 1, {"--image", "image.bin"});
    std::vector<uint8_t> input = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 4096));
    write_whole(scratch_dir + "/in.bin", input.data(), input.size());
    write_whole(scratch_dir + "/in.json", input.data(), input.size());
    std::vector<uint8_t> image = in.ConsumeRemainingBytes<uint8_t>();
    if (image.empty()) image.assign(2048, 0xFF);  // else as given, truncated or not
    write_whole(scratch_dir + "/image.bin", image.data(), image.size());

    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    if (std::getenv("LENSUNIT_FUZZ_SHOW_ARGS") != nullptr) {  // for triage
        for (const std::string &arg : args) dprintf(2, "[%s] ", arg.c_str());
        dprintf(2, "(image %zu bytes)\n", image.size());
    }
    lensunit::reset_state();
    optind = 0;  // a fresh scan for getopt_long
    int status;
    bool said_err, said_out;
    {
        Capture capture;
        status = lensunit_tool_main(static_cast<int>(args.size()), argv.data());
        said_err = capture.said_on_stderr();
        said_out = capture.said_on_stdout();
    }
    lensunit_eeprom_set_root(nullptr);
    if (::chdir(start_dir.c_str()) != 0) fail("cannot return to %s", start_dir.c_str());
    if (status < 0 || status > 4) fail("%s: exit status %d", command.c_str(), status);
    if (status >= 2 && !said_err)
        fail("%s: status %d without a message", command.c_str(), status);
    if (status == 1 && !said_err && !said_out) fail("%s: failure without a message", command.c_str());
    // Naming the image itself as a command's output file is the one way a
    // reading command may change it.
    bool image_named = std::count(args.begin(), args.end(), "image.bin") > 1;
    if (reading && !image_named && read_whole(scratch_dir + "/image.bin") != image)
        fail("%s changed the image file", command.c_str());
    if (!empty_directory(tmp_dir)) fail("%s left files in TMPDIR", command.c_str());
    return 0;
}
