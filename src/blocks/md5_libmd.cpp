// SPDX-License-Identifier: MIT
// MD5 through libmd: a plain context on the stack, no global set-up.
#include "blocks/md5.h"

#include <md5.h>
#include <new>

namespace lensunit {

struct Md5::Context {
    MD5_CTX md5;
};
static_assert(MD5_DIGEST_LENGTH == Md5::kDigestLength);

Md5::~Md5() = default;

// Valid only once start has built a Context in storage_, which is why add and finish test started_
// first.
Md5::Context *Md5::context() noexcept {
    static_assert(sizeof(Context) <= sizeof storage_ && alignof(Context) <= alignof(Md5),
                  "the libmd context fits the storage");
    return std::launder(reinterpret_cast<Context *>(storage_));
}

bool Md5::start() noexcept {
    // A repeated start simply builds a new context over the old one, discarding the bytes added so
    // far; nothing needs freeing.
    MD5Init(&(new (storage_) Context)->md5);
    started_ = true;
    return true;
}

bool Md5::add(const void *bytes, std::size_t length) noexcept {
    if (!started_) return false;
    MD5Update(&context()->md5, static_cast<const uint8_t *>(bytes), length);
    return true;
}

bool Md5::finish(Digest &digest) noexcept {
    if (!started_) return false;
    MD5Final(digest, &context()->md5);
    // The context is spent after MD5Final, so add and finish fail until start runs again.
    started_ = false;
    return true;
}

}  // namespace lensunit
