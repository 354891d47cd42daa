// SPDX-License-Identifier: MIT
// MD5 through libcrypto's digest interface, for firmware that ships only
// libcrypto.  The context is libcrypto's own, freed with the object.
#include "blocks/md5.h"

#include <new>
#include <openssl/evp.h>

namespace lensunit {

struct Md5::Context {
    EVP_MD_CTX *evp;
};

Md5::Context *Md5::context() noexcept {
    static_assert(sizeof(Context) <= sizeof storage_ && alignof(Context) <= alignof(Md5),
                  "the context pointer fits the storage");
    return std::launder(reinterpret_cast<Context *>(storage_));
}

// started_ means that a context is owned. This frees one whose digest was given up before finish,
// as when digest_file returns on a read error.
Md5::~Md5() {
    if (started_) EVP_MD_CTX_free(context()->evp);
}

bool Md5::start() noexcept {
    // Starting again without finish would otherwise leak the earlier context.
    if (started_) EVP_MD_CTX_free(context()->evp);
    EVP_MD_CTX *evp = EVP_MD_CTX_new();
    // Set from the allocation, not from the initialisation below, so a context that fails to
    // initialise is still freed later.
    started_ = evp != nullptr;
    if (!started_) return false;
    new (storage_) Context{evp};
    return EVP_DigestInit_ex(evp, EVP_md5(), nullptr) == 1;
}

bool Md5::add(const void *bytes, std::size_t length) noexcept {
    return started_ && EVP_DigestUpdate(context()->evp, bytes, length) == 1;
}

bool Md5::finish(Digest &digest) noexcept {
    if (!started_) return false;
    unsigned int length = 0;
    bool done = EVP_DigestFinal_ex(context()->evp, digest, &length) == 1 && length == kDigestLength;
    EVP_MD_CTX_free(context()->evp);
    // The context is freed whether or not the digest succeeded; clearing the flag keeps the
    // destructor from freeing it twice.
    started_ = false;
    return done;
}

}  // namespace lensunit
