// SPDX-License-Identifier: MIT
// A calibration through the C++ interface: typed fields, blocks as bytes,
// store, commit, transactions and the lock, each RAII object released at
// scope end.  Every test runs in a process of its own (one session each).
#include "camera.hpp"

#include <lensunit/eeprom.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ee = lensunit::eeprom;
using lensunit::testing::Camera;

namespace {

// Drives sessions on a simulated camera and checks the result in the mirror file, in a later
// session or through the C library's own state. Setters change what the session holds, store()
// writes the mirror, and commit() carries the contents to the EEPROM; inside a transaction the
// mirror stays as it was until end(). The session, the message handler and the open transaction
// belong to the process, so tests close, reset or end them in order. Two tests fork, one to hold
// the lock from outside and one to try an inherited session.
std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
    std::vector<std::byte> bytes(n);
    // Seed 1 gives 1, 8, 15 and so on. As 7 is odd, the values repeat only after 256 bytes, so
    // shifted data does not compare equal.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = std::byte((i * 7 + seed) & 0xFF);
    return bytes;
}

// The closing store() leaves a mirror file on disk, which the transaction and lock tests read as
// their starting point. The checks are EXPECT because gtest's ASSERT macros need a function
// returning void.
ee::session open_formatted(const Camera &camera) {
    auto s = ee::session::open(2, 2048, ee::access::read_write, camera.root());
    EXPECT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->format());
    EXPECT_TRUE(s->store());
    return std::move(s).value();
}

TEST(CxxSession, ACalibrationReachesTheEepromAndReadsBackTyped) {
    Camera camera;
    std::vector<std::byte> dpc = pattern(300, 1);
    {
        // This block ends the writing session before the read-only one opens below, as a process
        // may have only one.
        ee::session s = open_formatted(camera);
        ASSERT_TRUE(s.set_serialnumber("LU0001"));
        ASSERT_TRUE(s.set_focus_offset(-12));
        ASSERT_TRUE(s.set_zoom_offset(-1));  // -1 is the unset value
        ASSERT_TRUE(s.set_calib_temp(25));
        ASSERT_TRUE(s.set_calib_temp(std::nullopt));
        ASSERT_TRUE(s.set_optics_index(10));
        ASSERT_TRUE(s.set_dpc_data_format(2));
        auto imported = s.import_block(ee::block_kind::dpc, dpc);
        ASSERT_TRUE(imported);
        EXPECT_EQ(*imported, 300u);
        ASSERT_TRUE(s.store());
        auto report = s.commit();
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_GT(report->bytes_written, 0u);
        EXPECT_TRUE(report->verified);
        EXPECT_EQ(report->total_size, 2048u);
    }
    auto s = ee::session::open(2, 2048, ee::access::read_only, camera.root());
    ASSERT_TRUE(s);
    // The first star unwraps the call's result, the second the optional field; an unset field is
    // therefore compared with nullopt after one star.
    EXPECT_EQ(**s->serialnumber(), "LU0001");
    EXPECT_EQ(**s->focus_offset(), -12);
    EXPECT_EQ(*s->zoom_offset(), std::nullopt);
    EXPECT_EQ(*s->calib_temp(), std::nullopt);
    EXPECT_EQ(**s->optics(), "w8317");
    EXPECT_EQ(**s->optics_index(), 10);
    EXPECT_EQ(**s->dpc_data_format(), 2);
    EXPECT_EQ(*s->misc_data_format(), std::nullopt);
    EXPECT_EQ(**s->mcu_layout(), MCU_LAYOUT_BASIC);
    EXPECT_EQ(*s->site_id(), std::nullopt);
    auto exported = s->export_block(ee::block_kind::dpc);
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, dpc);
    // Exporting an absent block succeeds with no bytes.
    EXPECT_EQ(s->export_block(ee::block_kind::misc)->size(), 0u);
    auto verdicts = s->verify_blocks();
    ASSERT_TRUE(verdicts);
    // Only dpc was imported, so one block is checked.
    EXPECT_EQ(verdicts->checked, 1u);
    EXPECT_EQ(verdicts->blocks[0].state, ee::block_state::match);
    EXPECT_EQ(verdicts->blocks[0].computed, **s->checksum(ee::block_kind::dpc));
    // The commit removed the mirror; the session read the EEPROM itself.
    EXPECT_FALSE(std::filesystem::exists(camera.mirror()));
}

TEST(CxxSession, OneSessionPerProcessNamingTheOpenOne) {
    Camera camera;
    std::string lines;
    ee::set_message_handler([&](ee::message_level, std::string_view line) {
        lines += std::string(line) + "\n";
    });
    auto first = ee::session::open(2, 2048, ee::access::read_write, camera.root());
    ASSERT_TRUE(first);
    // Bus 3 has no node here, yet the error is bad_argument and not io: the open session is
    // noticed before the node is looked for, in either mode.
    for (ee::access mode : {ee::access::read_only, ee::access::read_write}) {
        auto second = ee::session::open(3, 2048, mode, camera.root());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), ee::errc::bad_argument);
    }
    EXPECT_NE(lines.find("a read-write session of bus 2 is open in this process already"),
              std::string::npos)
        << lines;
    ASSERT_TRUE(first->close());
    EXPECT_FALSE(first->is_open());
    EXPECT_EQ(first->store().error(), ee::errc::not_initialised);
    EXPECT_TRUE(ee::session::open(2, 2048, ee::access::read_only, camera.root()));
    ee::set_message_handler(nullptr);
}

TEST(CxxSession, ATransactionNotEndedIsAbortedAtScopeEnd) {
    Camera camera;
    ee::session s = open_formatted(camera);
    std::vector<char> before = Camera::bytes_of(camera.mirror());
    {
        auto t = s.begin_transaction();
        ASSERT_TRUE(t);
        ASSERT_TRUE(s.set_serialnumber("TX1"));
        ASSERT_TRUE(s.store());
        // Inside the transaction, store() succeeds without touching the mirror file.
        EXPECT_EQ(Camera::bytes_of(camera.mirror()), before);
    }
    // Asks the C library itself, since the transaction object is already gone.
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
    EXPECT_EQ(*s.serialnumber(), std::nullopt);  // reloaded from the mirror
    EXPECT_EQ(Camera::bytes_of(camera.mirror()), before);
    {
        auto t = s.begin_transaction();
        ASSERT_TRUE(t);
        ASSERT_TRUE(s.set_serialnumber("TX2"));
        ASSERT_TRUE(s.store());
        ASSERT_TRUE(t->end());
        EXPECT_FALSE(t->open());
    }
    EXPECT_NE(Camera::bytes_of(camera.mirror()), before);
    EXPECT_EQ(**s.serialnumber(), "TX2");
}

// Another program's change between begin and end: end fails with the
// conflict, and the object follows the library on whether it is still open.
TEST(CxxSession, AConflictAtEndIsItsOwnCode) {
    Camera camera;
    ee::session s = open_formatted(camera);
    auto t = s.begin_transaction();
    ASSERT_TRUE(t);
    ASSERT_TRUE(s.set_calib_temp(3));
    ASSERT_TRUE(s.store());
    std::vector<char> mirror = Camera::bytes_of(camera.mirror());
    // Flipping one bit always changes the byte and keeps the file's size, so the conflict has to
    // be found from the contents.
    mirror[200] ^= 0x01;
    Camera::write(camera.mirror(), mirror);
    ee::set_message_handler([](ee::message_level, std::string_view) {});
    ee::status ended = t->end();
    ee::set_message_handler(nullptr);
    EXPECT_EQ(ended.error(), ee::errc::conflict);
    // Either answer is accepted after a conflict, as long as object and library agree; abort()
    // must succeed in both cases.
    EXPECT_EQ(t->open(), lensunit_eeprom_transaction_open() == 1);
    EXPECT_TRUE(t->abort());
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
}

// Another program holds the EEPROM lock (the documented record lock on the
// node): a store with no wait fails busy, changes nothing, and works once
// the lock is given back.  The session's own lock is given back at scope end.
TEST(CxxSession, ABusyCameraIsItsOwnCodeAndTheLockIsReleasedAtScopeEnd) {
    Camera camera;
    ee::session s = open_formatted(camera);
    {
        // The session can store under its own exclusive lock. The block must end before the fork,
        // or the child could not get its lock.
        auto held = s.take_lock(ee::lock_mode::exclusive);
        ASSERT_TRUE(held);
        ASSERT_TRUE(s.set_site_id("ZRH"));
        ASSERT_TRUE(s.store());
    }
    // The child writes to ready once it holds the lock, and keeps it until the parent writes to
    // done.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    // The child leaves through _exit, so its copy of camera never runs the destructor that would
    // delete the parent's directory.
    if (child == 0) {
        int fd = ::open(camera.node().c_str(), O_RDWR);
        // Zeroed start and length cover the whole file, and an open file description lock requires
        // l_pid to be 0.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char byte = 0;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1 || ::read(done[0], &byte, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // With no wait the calls fail at once; the child gives up its lock only after the write to
    // done further down.
    lensunit_eeprom_set_lock_timeout(0);
    ASSERT_TRUE(s.set_site_id("BSL"));
    std::vector<char> before = Camera::bytes_of(camera.mirror());
    ee::set_message_handler([](ee::message_level, std::string_view) {});
    ee::status stored = s.store();
    auto locked = s.take_lock(ee::lock_mode::shared);
    ee::set_message_handler(nullptr);
    EXPECT_EQ(stored.error(), ee::errc::busy);
    EXPECT_EQ(locked.error(), ee::errc::busy);
    EXPECT_EQ(Camera::bytes_of(camera.mirror()), before);
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    // Once the child has ended, its descriptor is closed and the lock is gone, so the last store
    // can succeed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(s.store());
}

// A forked child may not use its parent's session; its objects going out of
// scope release nothing of the parent's.
TEST(CxxSession, AForkedChildGetsNotInitialisedAndReleasesNothing) {
    Camera camera;
    ee::session s = open_formatted(camera);
    auto held = s.take_lock(ee::lock_mode::exclusive);
    ASSERT_TRUE(held);
    auto t = s.begin_transaction();
    ASSERT_TRUE(t);
    pid_t child = ::fork();
    if (child == 0) {
        int lines = 0;
        ee::set_message_handler([&](ee::message_level, std::string_view) { ++lines; });
        // Each refused call reports one line, making two. The moves below then run the three
        // destructors, which _exit would skip, and the count must still be two afterwards.
        bool refused = s.store().error() == ee::errc::not_initialised &&
                       s.focus_offset().error() == ee::errc::not_initialised &&
                       lines == 2;
        { auto dropped = std::move(*t); }  // at scope end: nothing of the parent's, no line
        { auto dropped = std::move(*held); }
        { auto dropped = std::move(s); }
        ::_exit(refused && lines == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // The child's destructors must not have ended the parent's transaction or closed its session.
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 1);
    EXPECT_TRUE(t->end());
    EXPECT_TRUE(s.is_open());
}

}  // namespace
