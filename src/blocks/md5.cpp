/*
 * Computes an MD5 digest through libcrypto's EVP calls on a context that start creates and finish
 * drops. add and finish return false without one, so each digest begins with start.
 */
#include "blocks/md5.h"

namespace lensunit {

bool Md5::start() noexcept {
    context_.reset(EVP_MD_CTX_new());
    return context_ && EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) == 1;
}

bool Md5::add(const void *bytes, std::size_t length) noexcept {
    return context_ && EVP_DigestUpdate(context_.get(), bytes, length) == 1;
}

bool Md5::finish(Digest &digest) noexcept {
    unsigned int length = 0;
    bool done = context_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1 &&
                length == kDigestLength;
    context_.reset();
    return done;
}

}  // namespace lensunit
