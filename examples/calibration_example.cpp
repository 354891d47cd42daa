// SPDX-License-Identifier: MIT
// The calibration example through the C++ interface: start up on a camera
// (or a directory standing in for one), lay down an empty image, commit it
// to the EEPROM and release, telling a busy camera and a conflict apart.
//
//   calibration_example_cxx [ROOT]
#include <lensunit/eeprom.hpp>

#include <cstdio>

namespace ee = lensunit::eeprom;

namespace {

// A busy camera (another program held the EEPROM past the wait) and a
// conflict (another program changed the image) changed nothing here: a
// station runs the calibration again.
int failed(const char *step, std::error_code why) {
    std::fprintf(stderr, "calibration_example_cxx: %s failed: %s%s\n", step,
                 why.message().c_str(),
                 why == ee::errc::busy || why == ee::errc::conflict ? " (try again)" : "");
    return why == ee::errc::busy ? 3 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *root = argc > 1 ? argv[1] : "";
    const int bus = 2;
    const uint32_t size = 2048;

    // Waits for another program's lock up to 5 s; released at scope end.
    auto session = ee::session::open(bus, size, ee::access::read_write, root, 5000);
    if (!session) return failed("init", session.error());
    std::printf("init: %u-byte EEPROM on bus %d, mirror in place\n", size, bus);

    if (auto formatted = session->format(); !formatted) return failed("format", formatted.error());
    if (auto stored = session->store(); !stored) return failed("store", stored.error());
    uint16_t version = session->header_version().value();
    std::printf("format: header version %d.%d\n", version >> 8, version & 0xFF);

    auto report = session->commit();
    if (!report) return failed("write-back", report.error());
    std::printf("write-back: image committed to the EEPROM (%u bytes written, verified %s)\n",
                report->bytes_written, report->verified ? "yes" : "no");
    return session->close() ? 0 : 1;
}
