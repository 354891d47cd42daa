// SPDX-License-Identifier: MIT
#include "at24_model.h"

#include <algorithm>

namespace lensunit::bench {

namespace {

// Bits on the bus for one transaction of `bytes` bytes (address bytes
// included), each acknowledged, with start, stop and (for reads) a repeated
// start.
double transaction_ms(uint32_t bytes, bool read, uint32_t khz) {
    double bits = 9.0 * bytes + (read ? 3.0 : 2.0);
    return bits / khz;
}

// The driver never lets one transfer cross the 256-byte block that a
// one-address-byte part selects through its device address.
uint32_t chunk_limit(const Part &part, uint32_t offset, uint32_t limit) {
    if (part.address_bytes == 1) limit = std::min(limit, 256 - offset % 256);
    return limit;
}

void model_read(const NodeTransfer &t, const Part &part, const Adapter &adapter, Cost &cost) {
    for (uint32_t done = 0; done < t.length;) {
        uint32_t offset = t.offset + done;
        uint32_t limit = adapter.smbus_only ? kSmbusReadBlock : kDriverIoLimit;
        uint32_t n = std::min(t.length - done, chunk_limit(part, offset, limit));
        // device address (write), word address, device address (read), data
        cost.ms += transaction_ms(2 + part.address_bytes + n, true, adapter.khz);
        ++cost.read_transactions;
        done += n;
    }
    cost.bytes_read += t.length;
}

void model_write(const NodeTransfer &t, const Part &part, const Adapter &adapter, Cost &cost) {
    for (uint32_t done = 0; done < t.length;) {
        uint32_t offset = t.offset + done;
        uint32_t in_page = part.page - offset % part.page;
        uint32_t limit = adapter.smbus_only ? 1 : std::min(in_page, kDriverIoLimit);
        uint32_t n = std::min(t.length - done, chunk_limit(part, offset, limit));
        cost.ms += transaction_ms(1 + part.address_bytes + n, false, adapter.khz) + kWriteCycleMs;
        ++cost.write_cycles;
        done += n;
    }
    cost.bytes_written += t.length;
}

}  // namespace

Cost model(const std::vector<NodeTransfer> &transfers, const Part &part, const Adapter &adapter) {
    Cost cost;
    for (const NodeTransfer &t : transfers) {
        if (t.write) {
            model_write(t, part, adapter, cost);
        } else {
            model_read(t, part, adapter, cost);
        }
    }
    return cost;
}

}  // namespace lensunit::bench
