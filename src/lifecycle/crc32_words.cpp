#include "internal.h"

#include <cstring>

namespace lensunit {

uint32_t crc32_words(const uint32_t *table, uint32_t crc, const uint8_t *bytes,
                     std::size_t length) noexcept {
    // The register takes four (little-endian) bytes at once; each of the four
    // lookups then moves it on by one of them, as the byte-wise loop would.
    // Two words a turn spare half the loop's own instructions.
    for (; length >= 2 * sizeof(uint32_t);
         bytes += 2 * sizeof(uint32_t), length -= 2 * sizeof(uint32_t)) {
        uint32_t words[2];
        std::memcpy(words, bytes, sizeof words);
        crc ^= words[0];
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc ^= words[1];
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
    }
    for (; length >= sizeof(uint32_t); bytes += sizeof(uint32_t), length -= sizeof(uint32_t)) {
        uint32_t word;
        std::memcpy(&word, bytes, sizeof word);
        crc ^= word;
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
        crc = table[crc & 0xFF] ^ (crc >> 8);
    }
    for (; length > 0; ++bytes, --length) crc = table[(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace lensunit
