// An MD5 digest computed piece by piece through libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

namespace lensunit {

class Md5 {
public:
    static constexpr std::size_t kDigestLength = 16;
    using Digest = uint8_t[kDigestLength];

    // Each step returns false when libcrypto fails; the digest is then unusable.
    bool start() noexcept;
    bool add(const void *bytes, std::size_t length) noexcept;
    bool finish(Digest &digest) noexcept;

private:
    struct ContextDeleter {
        void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

}  // namespace lensunit
