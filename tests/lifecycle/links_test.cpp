// SPDX-License-Identifier: MIT
// Links and other files planted in the persistent directory where the
// library makes or opens its own files: nothing is ever written through
// them, the part never receives what they point at, and a call either steps
// around them or refuses.
#include "other_program.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "internal.h"
#include "lifecycle/storage/new_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

constexpr int kBus = 2;
constexpr uint32_t kSize = 2048;

enum class Plant { link_to_file, dangling_link, directory, fifo };

const char *plant_name(Plant plant) {
    switch (plant) {
    case Plant::link_to_file: return "a link to a file";
    case Plant::dangling_link: return "a dangling link";
    case Plant::directory: return "a directory";
    default: return "a FIFO";
    }
}

class LinksTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        fs::create_directories(outside());
        // The size of the part, so that no size check alone keeps it off.
        write_file(target(), pattern(kSize, 0x77));
    }

    std::string outside() const { return root.dir() + "/outside"; }
    std::string target() const { return outside() + "/precious"; }
    std::string dangling() const { return outside() + "/not-there"; }
    std::string mirror() const { return root.mirror_path(kBus); }

    void plant(Plant plant, const std::string &path) const {
        std::error_code ignored;
        fs::remove_all(path, ignored);
        switch (plant) {
        case Plant::link_to_file: fs::create_symlink(target(), path); break;
        case Plant::dangling_link: fs::create_symlink(dangling(), path); break;
        case Plant::directory: fs::create_directory(path); break;
        case Plant::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        }
    }

    void expect_outside_untouched() const {
        EXPECT_EQ(read_file(target()), pattern(kSize, 0x77)) << "written through a link";
        EXPECT_FALSE(file_exists(dangling())) << "created through a dangling link";
    }

    // A calibration in short, its failures kept as error kinds: a mirror
    // made, a field stored through the journal, the commit and its record.
    std::vector<int32_t> calibrate(const std::function<void()> &before_commit = [] {}) {
        std::vector<int32_t> errors;
        auto step = [&](bool ok) { errors.push_back(ok ? 0 : lensunit_eeprom_last_error()); };
        step(lensunit_eeprom_init(kSize, kBus) == 0);
        step(lensunit_eeprom_format() > 0);
        step(lensunit_eeprom_set_serialnumber("LINKS") == 0);
        step(lensunit_eeprom_store() > 0);
        before_commit();
        step(lensunit_eeprom_writeback(kBus) == 0);
        return errors;
    }

    // What the part holds after a clean calibrate.
    Bytes calibrated_part() {
        root.make_erased_device(kBus, kSize);
        for (int32_t error : calibrate()) EXPECT_EQ(error, 0);
        Bytes part = read_file(root.device_path(kBus));
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        return part;
    }
};

TEST_F(LinksTest, AMirrorThatIsNotARegularFileIsRefusedByNameAndNeverUsed) {
    struct Row {
        Plant plant;
        const char *what;
    };
    const Row rows[] = {{Plant::link_to_file, "a symbolic link"},
                        {Plant::dangling_link, "a symbolic link"},
                        {Plant::directory, "not a regular file"},
                        {Plant::fifo, "not a regular file"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(plant_name(row.plant));
        reset_state();
        root.make_erased_device(kBus, kSize);
        plant(row.plant, mirror());
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_init(kSize, kBus), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_LINK_REFUSED);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().line,
                  "Failed to use mirror " + mirror() + ": " + row.what);
        EXPECT_EQ(lensunit_eeprom_init_read_only(kSize, kBus), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_LINK_REFUSED);
        expect_outside_untouched();
        EXPECT_EQ(read_file(root.device_path(kBus)), Bytes(kSize, 0xFF));
    }
}

TEST_F(LinksTest, AMirrorSwappedForALinkAfterStartUpIsNeitherWrittenNorCommitted) {
    for (Plant plant_kind : {Plant::link_to_file, Plant::dangling_link, Plant::directory}) {
        SCOPED_TRACE(plant_name(plant_kind));
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        init_formatted(kSize);
        plant(plant_kind, mirror());
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("LINKS"), 0);
        EXPECT_EQ(lensunit_eeprom_store(), -1);
        EXPECT_EQ(lensunit_eeprom_format(), -1);
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_writeback(kBus), -1);
        bool refused = false;
        for (const HeardLine &heard : log.lines())
            refused = refused || heard.line.rfind("Failed to use mirror " + mirror() + ": ", 0) == 0;
        // A dangling link reads as no mirror: nothing to commit is no refusal.
        EXPECT_TRUE(refused || plant_kind == Plant::dangling_link);
        // Discard may take the planted entry away, never what it points at.
        lensunit_eeprom_discard(kBus);
        expect_outside_untouched();
        EXPECT_EQ(read_file(root.device_path(kBus)), Bytes(kSize, 0xFF)) << "the part was written";
    }
}

// A companion of the mirror planted before start-up or just before the
// commit: the calibration either ends as a clean one does or a step fails
// refusing the planted file; never does anything reach or come from it.
TEST_F(LinksTest, PlantedCompanionsOfTheMirrorAreNeverFollowed) {
    const Bytes clean = calibrated_part();
    const char *suffixes[] = {".snapshot", ".journal", ".committing"};
    const Plant plants[] = {Plant::link_to_file, Plant::dangling_link, Plant::directory,
                            Plant::fifo};
    int rows = 0;
    for (const char *suffix : suffixes) {
        for (Plant plant_kind : plants) {
            for (bool late : {false, true}) {
                SCOPED_TRACE(std::string(suffix) + ", " + plant_name(plant_kind) +
                             (late ? ", planted before the commit" : ", planted before init"));
                ++rows;
                reset_state();
                fs::remove_all(root.dir() + "/lib/persistent");
                fs::create_directories(root.dir() + "/lib/persistent");
                root.make_erased_device(kBus, kSize);
                std::string path = mirror() + suffix;
                if (!late) plant(plant_kind, path);
                std::vector<int32_t> errors;
                std::string out = stderr_of([&] {
                    errors = calibrate([&] {
                        if (late) plant(plant_kind, path);
                    });
                });
                bool failed = false;
                for (int32_t error : errors) {
                    if (error == 0) continue;
                    // After a failed init every later step is refused as such.
                    bool allowed = error == LENSUNIT_ERROR_LINK_REFUSED ||
                                   error == LENSUNIT_ERROR_IO ||
                                   (failed && error == LENSUNIT_ERROR_NOT_INITIALISED);
                    EXPECT_TRUE(allowed) << lensunit_eeprom_error_name(error) << "\n" << out;
                    failed = true;
                }
                expect_outside_untouched();
                Bytes part = read_file(root.device_path(kBus));
                if (failed) {
                    EXPECT_TRUE(part == clean || part == Bytes(kSize, 0xFF)) << out;
                } else {
                    EXPECT_EQ(part, clean);
                    EXPECT_FALSE(file_exists(mirror()));
                }
                fs::remove_all(path);
            }
        }
    }
    EXPECT_EQ(rows, 24);
}

// The next sequence number this process's temporaries take.
unsigned next_sequence(const std::string &beside) {
    char name[kPathCapacity];
    int fd = create_temporary(beside.c_str(), name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::unlink(name);
    std::string text(name);
    return static_cast<unsigned>(std::stoul(text.substr(text.rfind('-') + 1))) + 1;
}

TEST_F(LinksTest, TemporariesNamedAsTheLibraryNamesThemAreSteppedAround) {
    const Bytes clean = calibrated_part();
    root.make_erased_device(kBus, kSize);
    unsigned first = next_sequence(mirror());
    // Another program, which calibrates once the links for its pid are in place.
    OtherProgram other([this](OtherProgram &self) {
        self.await_go();
        for (int32_t error : calibrate())
            if (error != 0) return 1;
        return 0;
    });
    std::vector<std::string> planted;
    auto plant_for = [&](long pid) {
        for (const char *suffix : {"", ".snapshot", ".journal", ".committing"}) {
            for (unsigned n = first; n < first + 12; ++n) {
                std::string path = mirror() + suffix + ".tmp-" + boot_tag() + "-" +
                                   std::to_string(pid) + "-" + std::to_string(n);
                plant(n % 2 == 0 ? Plant::link_to_file : Plant::dangling_link, path);
                planted.push_back(path);
            }
        }
        // A directory in the place of the next name of all.
        plant(Plant::directory, mirror() + ".tmp-" + boot_tag() + "-" + std::to_string(pid) + "-" +
                                    std::to_string(first + 12));
    };
    for (long pid = ::getpid(); pid < ::getpid() + 4; ++pid) plant_for(pid);
    for (long pid = other.pid(); pid < other.pid() + 4; ++pid) plant_for(pid);
    other.go();
    EXPECT_EQ(other.finish(), 0) << "the other program's calibration failed";
    expect_outside_untouched();
    EXPECT_EQ(read_file(root.device_path(kBus)), clean);

    // And in this program, with a mirror made afresh by a store and a discard.
    root.make_erased_device(kBus, kSize);
    reset_state();
    for (int32_t error : calibrate()) EXPECT_EQ(error, 0) << lensunit_eeprom_error_name(error);
    ASSERT_EQ(lensunit_eeprom_set_site_id("AGAIN"), 0);
    EXPECT_GT(lensunit_eeprom_store(), 0);
    EXPECT_EQ(lensunit_eeprom_discard(kBus), 0);
    expect_outside_untouched();
    EXPECT_EQ(read_file(root.device_path(kBus)), clean);
    // The sweep of a later start-up leaves what is not a regular file alone.
    reset_state();
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    for (const std::string &path : planted) EXPECT_TRUE(fs::is_symlink(path)) << path;
    expect_outside_untouched();
}

TEST_F(LinksTest, TheSweepRemovesOnlyRegularFilesOfDeadProcessesOrEarlierBoots) {
    root.make_erased_device(kBus, kSize);
    std::string boot = boot_tag();
    std::string other_boot = boot == "00000000" ? "00000001" : "00000000";
    std::string live = std::to_string(::getppid());
    struct Row {
        std::string name;
        bool removed;
    };
    const Row rows[] = {
        {".tmp-" + other_boot + "-" + live + "-0", true},          // an earlier boot
        {".snapshot.tmp-" + boot + "-999999999-3", true},           // a process gone
        {".journal.tmp-" + boot + "-" + live + "-1", false},        // a live process
        {".tmp" + live, false},                                     // not the library's name
        {".tmp-" + boot + "-999999999-x", false},                   // not the library's name
        {".committing.tmp-" + other_boot + "-1-7.keep", false},     // not the library's name
    };
    for (const Row &row : rows) write_file(mirror() + row.name, {1, 2, 3});
    // Named as the library's, but not regular files.
    std::string link = mirror() + ".tmp-" + other_boot + "-1-0";
    std::string directory = mirror() + ".journal.tmp-" + other_boot + "-1-1";
    plant(Plant::link_to_file, link);
    plant(Plant::directory, directory);

    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    for (const Row &row : rows) EXPECT_EQ(file_exists(mirror() + row.name), !row.removed) << row.name;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(directory));
    expect_outside_untouched();
}

}  // namespace
