// SPDX-License-Identifier: MIT
// mcu read, magic and write: the lens MCU's calibration registers.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera_layout.h"
#include "commands.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "mcu_check.h"
#include "output.h"
#include "param_snapshot.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// The marker value that two erased 0xFF bytes give. mcu_write compares the parameter block's
// marker with it to foresee whether the library will mark the layout.
constexpr uint16_t kUnmarked = 0xFFFF;

// Two erased bytes, 0xFFFF, read as a signed 16-bit number give -1, so that value stands for a
// field never set. A calibration of exactly -1 cannot be told from it.
std::string eeprom_text(int16_t value) { return value == -1 ? "unset" : std::to_string(value); }

// The JSON side of the same rule: -1 becomes null, every other value stays a number, and 0 is a
// real value.
nlohmann::json value_json(int16_t value) {
    return value == -1 ? nlohmann::json(nullptr) : nlohmann::json(value);
}

int mcu_read(const Invocation &invocation, Session &session) {
    int16_t dev = invocation.options.dev;
    McuCheck check = check_mcu(dev);
    if (!check.readable)
        return failure(ErrorKind::Mcu, "cannot read the MCU (dev %d)%s%s", dev,
                       check.cause.empty() ? "" : ": ", check.cause.c_str());
    const char *source = session.source_name();
    if (invocation.options.json) {
        nlohmann::json mcu_values = nlohmann::json::object();
        nlohmann::json eeprom_values = nlohmann::json::object();
        for (std::size_t i = 0; i < kCalibrationNames.size(); ++i) {
            mcu_values[kCalibrationNames[i]] =
                i < check.held ? nlohmann::json(check.mcu[i]) : nlohmann::json(nullptr);
            eeprom_values[kCalibrationNames[i]] = value_json(check.eeprom[i]);
        }
        print_json({{"dev", dev},
                    {"marker", check.marker},
                    {"layout", mcu_layout_of(check.marker)},
                    {"mcu", mcu_values},
                    {"eeprom", eeprom_values},
                    {"compared_with", source},
                    {"in_step", check.in_step()}});
        return kExitSuccess;
    }
    std::printf("MCU dev %d: %s layout (marker 0x%04x)\n", dev, mcu_layout_of(check.marker),
                check.marker);
    std::printf("  %-14s %8s %8s\n", "", "mcu", std::string(source).c_str());
    for (std::size_t i = 0; i < kCalibrationNames.size(); ++i) {
        std::string value = i < check.held ? std::to_string(check.mcu[i]) : "-";
        std::printf("  %-14s %8s %8s\n", kCalibrationNames[i], value.c_str(),
                    eeprom_text(check.eeprom[i]).c_str());
    }
    if (check.in_step()) {
        std::printf("  in step with %s\n", session.source_text().c_str());
    } else {
        std::printf("  differs from %s", session.source_text().c_str());
        if (advice_wanted()) std::printf(": '%s mcu write' brings it in step", kToolName);
        std::printf("\n");
    }
    return kExitSuccess;
}

// Takes no Session because it needs only the MCU's marker and compares nothing with the image.
// run_mcu opens and finishes one around it all the same.
int mcu_magic(const Invocation &invocation) {
    int16_t dev = invocation.options.dev;
    uint16_t marker = 0;
    if (lensunit_eeprom_read_mcu_eeprom_magic(&marker, dev) != 0) {
        return failure(ErrorKind::Mcu, "cannot read the MCU's marker (dev %d)", dev);
    }
    // A marker that is neither of the two known values still gets a layout name from
    // mcu_layout_of(). The text adds that no marker was written, while JSON readers have the raw
    // marker to judge by.
    bool written = marker == MCU_LAYOUT_BASIC || marker == MCU_LAYOUT_EXTENDED;
    if (invocation.options.json) {
        print_json({{"dev", dev}, {"marker", marker}, {"layout", mcu_layout_of(marker)}});
    } else {
        std::printf("0x%04x %s layout%s\n", marker, mcu_layout_of(marker),
                    written ? "" : " (no marker written)");
    }
    return kExitSuccess;
}

int mcu_write(const Invocation &invocation, Session &session) {
    int16_t dev = invocation.options.dev;
    ImageFacts facts = read_image_facts(session.total_size());
    if (int status = require_formatted(facts, session.target(), "no calibration to write");
        status != kExitSuccess) {
        return status;
    }
    auto snapshot = take_param_snapshot();
    if (!snapshot) return failure("cannot read the parameter block");
    std::string source = session.source_text();
    // The library writes, and so marks an unmarked block basic, only when one
    // of the five values it reads back from the MCU differs.
    McuCheck before = check_mcu(dev);
    if (!before.readable)
        return failure(ErrorKind::Mcu, "cannot write the MCU (dev %d)%s%s", dev,
                       before.cause.empty() ? "" : ": ", before.cause.c_str());
    bool marks = snapshot->marker() == kUnmarked && before.mcu != before.eeprom;
    if (lensunit_eeprom_write_mcu_eeprom(dev) != 0)
        return failure(ErrorKind::Mcu, "cannot write the MCU (dev %d)", dev);
    // The store carries the new marker along.
    if (marks) session.params_changed();
    auto values = eeprom_calibration();
    if (invocation.options.json) {
        nlohmann::json written = nlohmann::json::object();
        for (std::size_t i = 0; i < kCalibrationNames.size(); ++i)
            written[kCalibrationNames[i]] = value_json(values[i]);
        print_json({{"dev", dev},
                    {"values", written},
                    {"compared_with", session.source_name()},
                    {"marked_basic", marks}});
        return kExitSuccess;
    }
    std::printf("MCU dev %d in step with %s:", dev, source.c_str());
    for (std::size_t i = 0; i < kCalibrationNames.size(); ++i) {
        std::printf("%s %s %s", i == 0 ? "" : ",", kCalibrationNames[i],
                    eeprom_text(values[i]).c_str());
    }
    std::printf("\n");
    if (marks) {
        std::printf("marked the MCU layout basic in %s%s\n", session.changed_place().c_str(),
                    session.commit_hint().c_str());
    }
    return kExitSuccess;
}

}  // namespace

// A dump file has no MCU beside it: without a named simulated one, the bus
// library's would be a throwaway, or the camera's own.
int check_mcu_beside_image(const Options &options, const char *what) {
    const char *sim = std::getenv(kSimStateVariable);
    if (options.image.empty() || (sim != nullptr && sim[0] != '\0')) return kExitSuccess;
    return usage_error("%s with --image needs a simulated MCU: name its state file with %s", what,
                       kSimStateVariable);
}

int run_mcu(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 1) return usage_error("mcu needs one of read, magic, write");
    const std::string &action = args[0];
    if (action != "read" && action != "magic" && action != "write") {
        return usage_error("unknown mcu command '%s'", printable(action).c_str());
    }
    if (int status = check_mcu_beside_image(invocation.options, "mcu"); status != kExitSuccess)
        return status;
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    int status = action == "read"    ? mcu_read(invocation, session)
                 : action == "magic" ? mcu_magic(invocation)
                                     : mcu_write(invocation, session);
    return session.finish(status);
}

}  // namespace lensunit::tool
