// mcu read, magic and write: the lens MCU's calibration registers.
#include <array>
#include <cstdio>
#include <string>

#include "commands.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "param_snapshot.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// Compared with the marker saved before a write, to tell whether that write was the one that
// marked the block.
constexpr uint16_t kUnmarked = 0xFFFF;

// Position is the only link between a value and its name, so this order must match kNames and the
// getter order in eeprom_calibration.
struct Calibration {
    std::array<int16_t, 5> values{};  // calib_temp, focus, zoom, zoom1, zoom2
};

// These serve as JSON keys and as table labels. The three values of the basic layout come first,
// so a count of 3 or 5 is enough to say which ones the MCU holds.
constexpr std::array<const char *, 5> kNames = {"calib_temp", "focus_offset", "zoom_offset",
                                                "zoom1_offset", "zoom2_offset"};

// The getters report no status here, so callers run this after session.open() has succeeded.
Calibration eeprom_calibration() {
    return {{lensunit_eeprom_get_calib_temp(), lensunit_eeprom_get_focus_offset(),
             lensunit_eeprom_get_zoom_offset(), lensunit_eeprom_get_zoom1_offset(),
             lensunit_eeprom_get_zoom2_offset()}};
}

// Any other marker, 0xFFFF included, counts as basic, which limits the comparison to three values.
bool extended(uint16_t marker) { return marker == MCU_LAYOUT_EXTENDED; }
const char *layout_of(uint16_t marker) { return extended(marker) ? "extended" : "basic"; }

// zoom1 and zoom2 live only in the extended layout's registers.
std::size_t values_held(uint16_t marker) { return extended(marker) ? 5 : 3; }

// Used for the EEPROM column; a -1 held by the MCU is printed as the number.
std::string eeprom_text(int16_t value) { return value == -1 ? "unset" : std::to_string(value); }

// Reads all five registers, then the marker that says how many of them count, and compares those
// with the EEPROM. A difference is reported in the output, not in the exit status.
int mcu_read(const Invocation &invocation, Session &session) {
    int16_t dev = invocation.options.dev;
    Calibration mcu;
    auto &v = mcu.values;
    if (lensunit_eeprom_read_mcu_eeprom(&v[0], &v[1], &v[2], &v[3], &v[4], dev) != 0) {
        return failure("cannot read the MCU (dev %d)", dev);
    }
    uint16_t marker = 0;
    if (lensunit_eeprom_read_mcu_eeprom_magic(&marker, dev) != 0) {
        return failure("cannot read the MCU's marker (dev %d)", dev);
    }
    Calibration eeprom = eeprom_calibration();
    std::size_t held = values_held(marker);
    bool in_step = true;
    // With a basic marker just indexes 0 to 2 are compared, so a zoom1 offset of 12 in the EEPROM
    // does not spoil in_step. An unset EEPROM value compares as plain -1.
    for (std::size_t i = 0; i < held; ++i) in_step = in_step && mcu.values[i] == eeprom.values[i];
    if (invocation.options.json) {
        nlohmann::json mcu_values = nlohmann::json::object();
        nlohmann::json eeprom_values = nlohmann::json::object();
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            // Null here means that the layout has no such register, while null on the EEPROM side
            // below means unset. The keys are present in both cases.
            mcu_values[kNames[i]] =
                i < held ? nlohmann::json(mcu.values[i]) : nlohmann::json(nullptr);
            eeprom_values[kNames[i]] =
                eeprom.values[i] == -1 ? nlohmann::json(nullptr) : nlohmann::json(eeprom.values[i]);
        }
        print_json({{"dev", dev},
                    {"marker", marker},
                    {"layout", layout_of(marker)},
                    {"mcu", mcu_values},
                    {"eeprom", eeprom_values},
                    {"in_step", in_step}});
        return kExitSuccess;
    }
    std::printf("MCU dev %d: %s layout (marker 0x%04x)\n", dev, layout_of(marker), marker);
    std::printf("  %-14s %8s %8s\n", "", "mcu", "eeprom");
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        // The local string keeps the text alive for the c_str() passed to printf.
        std::string value = i < held ? std::to_string(mcu.values[i]) : "-";
        std::printf("  %-14s %8s %8s\n", kNames[i], value.c_str(),
                    eeprom_text(eeprom.values[i]).c_str());
    }
    if (in_step) {
        std::printf("  in step with %s\n", session.path().c_str());
    } else {
        std::printf("  differs from the EEPROM: '%s mcu write' brings it in step\n", kToolName);
    }
    return kExitSuccess;
}

// Needs no Session because it asks the MCU alone, though run_mcu has opened one by then.
int mcu_magic(const Invocation &invocation) {
    int16_t dev = invocation.options.dev;
    uint16_t marker = 0;
    if (lensunit_eeprom_read_mcu_eeprom_magic(&marker, dev) != 0) {
        return failure("cannot read the MCU's marker (dev %d)", dev);
    }
    if (invocation.options.json) {
        print_json({{"dev", dev}, {"marker", marker}, {"layout", layout_of(marker)}});
    } else {
        // A marker of 0xFFFF is still called basic, and the suffix shows that this is the
        // fallback. The JSON form leaves that to the raw marker.
        std::printf("0x%04x %s layout%s\n", marker, layout_of(marker),
                    marker == MCU_LAYOUT_BASIC || extended(marker) ? "" : " (no marker written)");
    }
    return kExitSuccess;
}

int mcu_write(const Invocation &invocation, Session &session) {
    int16_t dev = invocation.options.dev;
    if (!read_image_facts(session.total_size()).formatted) {
        return failure("%s is not formatted: no calibration to write", session.target().c_str());
    }
    // Must come before the write, which can change the marker tested afterwards.
    auto snapshot = take_param_snapshot();
    if (!snapshot) return failure("cannot read the parameter block");
    if (lensunit_eeprom_write_mcu_eeprom(dev) != 0)
        return failure("cannot write the MCU (dev %d)", dev);
    // A write marks an unmarked block basic; the store carries that along.
    if (snapshot->marker() == kUnmarked) session.params_changed();
    // The line printed below shows the EEPROM's values; the MCU is not read back here.
    Calibration eeprom = eeprom_calibration();
    std::printf("MCU dev %d in step with the EEPROM:", dev);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        std::printf("%s %s %s", i == 0 ? "" : ",", kNames[i],
                    eeprom_text(eeprom.values[i]).c_str());
    }
    std::printf("\n");
    return kExitSuccess;
}

}  // namespace

// Checks the arguments before opening the session, so a usage error touches neither EEPROM nor
// MCU.
int run_mcu(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 1) return usage_error("mcu needs one of read, magic, write");
    const std::string &action = args[0];
    if (action != "read" && action != "magic" && action != "write") {
        return usage_error("unknown mcu command '%s'", printable(action).c_str());
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // The last branch can assume write because other words were refused above.
    int status = action == "read"    ? mcu_read(invocation, session)
                 : action == "magic" ? mcu_magic(invocation)
                                     : mcu_write(invocation, session);
    // Failures go through finish as well, so an opened session is closed the same way on each
    // path.
    return session.finish(status);
}

}  // namespace lensunit::tool
