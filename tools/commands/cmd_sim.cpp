// SPDX-License-Identifier: MIT
// sim create: a simulated camera in a directory, for --root.
#include <cstdio>
#include <string>

#include "camera_layout.h"
#include "commands.h"
#include "output.h"

namespace lensunit::tool {

int run_sim(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.empty() || args[0] != "create") return usage_error("sim needs 'create DIR'");
    if (args.size() != 2) return usage_error("sim create needs one DIR");
    const Options &options = invocation.options;
    uint32_t size = options.size.value_or(kDefaultSimSize);
    // The parts an at24 driver drives are powers of two, up to 256 KiB; one
    // below 1 KiB holds no data area.
    if (size < kSmallestSimSize || size > kLargestSimSize || (size & (size - 1)) != 0) {
        return usage_error("--size %u is no EEPROM part: give a power of two from %u to %u bytes",
                           size, kSmallestSimSize, kLargestSimSize);
    }
    std::string error;
    if (!create_simulated_camera(args[1], options.bus, size, error)) {
        return failure("cannot create a simulated camera: %s", error.c_str());
    }
    if (options.json) {
        print_json({{"created", args[1]}, {"bus", options.bus}, {"size", size}});
    } else {
        std::printf("simulated camera in %s: erased %u-byte EEPROM on bus %d, fresh MCU\n",
                    args[1].c_str(), size, options.bus);
    }
    return kExitSuccess;
}

}  // namespace lensunit::tool
