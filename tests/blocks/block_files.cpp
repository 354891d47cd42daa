// SPDX-License-Identifier: MIT
#include "block_files.h"

#include "lensunit_eeprom.h"

#include <openssl/evp.h>

namespace lensunit::testing {

// Supplies the block tests with temporary streams and reference digests, and turns a block kind
// into its public import or export call. The caller owns the stream file_with returns, and closing
// it deletes the file. Failures throw, so a test does not go on with partial data.
File file_with(const Bytes &bytes) {
    File file(std::tmpfile());
    if (!file) throw std::runtime_error("tmpfile failed");
    // An empty vector may have a null data(), so fwrite is skipped for it.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        throw std::runtime_error("fwrite failed");
    // Code that reads through the descriptor does not see bytes still in stdio's buffer.
    std::fflush(file.get());
    std::rewind(file.get());
    return file;
}

Bytes contents_of(FILE *file) {
    long position = std::ftell(file);
    std::rewind(file);
    Bytes bytes;
    int c;
    while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    // The seek also clears the end-of-file flag that the loop set.
    std::fseek(file, position, SEEK_SET);
    return bytes;
}

void import_and_store(int kind, const Bytes &bytes) {
    File file = file_with(bytes);
    ASSERT_EQ(import_file(kind, file.get()), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(lensunit_eeprom_store(), static_cast<int32_t>(bytes.size()));
}

std::string md5_hex(const Bytes &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: 0xd4 becomes "d4".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

int32_t import_file(int kind, FILE *file) {
    switch (kind) {
    case BLOCK_DPC: return lensunit_eeprom_set_dpc_data(file);
    case BLOCK_ACC_CAL: return lensunit_eeprom_set_acc_cal_data(file);
    // Any kind but the two above ends up here; parameter data has its own calls.
    default: return lensunit_eeprom_set_misc_data(file);
    }
}

int32_t export_file(int kind, FILE **out) {
    switch (kind) {
    case BLOCK_DPC: return lensunit_eeprom_get_dpc_data(out);
    case BLOCK_ACC_CAL: return lensunit_eeprom_get_acc_cal_data(out);
    default: return lensunit_eeprom_get_misc_data(out);
    }
}

}  // namespace lensunit::testing
