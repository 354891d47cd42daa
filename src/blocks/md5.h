/* SPDX-License-Identifier: MIT */
// An MD5 digest computed piece by piece.  One backend is compiled in:
// md5_libmd.cpp (libmd, the default) or md5_openssl.cpp (libcrypto).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lensunit {

class Md5 {
public:
    static constexpr std::size_t kDigestLength = 16;
    using Digest = uint8_t[kDigestLength];

    Md5() noexcept = default;
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    ~Md5();

    // Each step returns false when the MD5 library fails; the digest is then
    // unusable.
    bool start() noexcept;
    bool add(const void *bytes, std::size_t length) noexcept;
    bool finish(Digest &digest) noexcept;

    // The digest as 32 lowercase hex digits and a NUL, as the header keeps it.
    static void format_hex(const Digest &digest, char (&text)[2 * kDigestLength + 1]) noexcept;

private:
    // The backend's context, kept in place: no allocation for libmd.
    struct Context;
    Context *context() noexcept;
    alignas(8) unsigned char storage_[96];
    bool started_ = false;
};

}  // namespace lensunit
