// SPDX-License-Identifier: MIT
// Feeds the transfers a command made to the EEPROM node (one per line on
// standard input: "r OFFSET LENGTH" or "w OFFSET LENGTH") to the at24 model
// and prints one line: bytes read, bytes written, then the modelled
// milliseconds at 400 and 100 kHz on a plain I2C and an SMBus-only adapter.
//   read_cost_model SIZE < transfers
#include "at24_model.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace lensunit::bench;

namespace {

// The two parts the camera uses: 2 KiB with its block in the device address,
// 128 KiB with two address bytes.
Part part_of_size(uint32_t size) {
    if (size <= 2048) return {"24c16", size, 16, 1};
    return {"24m01", size, 256, 2};
}

std::vector<NodeTransfer> read_transfers() {
    std::vector<NodeTransfer> transfers;
    char kind = 0;
    unsigned long offset = 0, length = 0;
    while (std::scanf(" %c %lu %lu", &kind, &offset, &length) == 3) {
        transfers.push_back({kind == 'w', static_cast<uint32_t>(offset),
                             static_cast<uint32_t>(length)});
    }
    return transfers;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_cost_model SIZE < transfers\n");
        return 2;
    }
    Part part = part_of_size(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)));
    std::vector<NodeTransfer> transfers = read_transfers();
    Cost any = model(transfers, part, {"plain I2C", false, 400});
    std::printf("%llu %llu", static_cast<unsigned long long>(any.bytes_read),
                static_cast<unsigned long long>(any.bytes_written));
    for (bool smbus : {false, true}) {
        for (uint32_t khz : {400u, 100u}) {
            std::printf(" %.1f", model(transfers, part, {"", smbus, khz}).ms);
        }
    }
    std::printf("\n");
    return 0;
}
