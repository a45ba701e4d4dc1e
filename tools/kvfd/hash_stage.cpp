/*
 * Maps the command-line names, archive ids and OpenSSL names of four digest algorithms through one
 * table, and hashes blocks through OpenSSL's fetch API. A BlockHasher fetches its digest once, and
 * HMAC as well when its key is nonempty; each thread then makes its own Context, which holds
 * either a MAC or a digest context matching that choice. digest() reinitialises the context on
 * every call, so one Context can hash any number of blocks in turn while the BlockHasher it refers
 * to stays alive. to_hex formats digests for messages.
 */
#include "hash_stage.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "errors.h"

namespace kvfd {

namespace {
// One row per algorithm: its archive id, its -a family, whether it is the 64-byte length chosen
// with -5, its OpenSSL name and its digest size in bytes.
struct AlgRow {
    HashAlg alg;
    char const* family;
    bool long_digest;
    char const* openssl_name;
    size_t size;
};
constexpr AlgRow kAlgs[] = {
    {HashAlg::Sha256, "sha2", false, "SHA256", 32},
    {HashAlg::Sha512, "sha2", true, "SHA512", 64},
    {HashAlg::Sha3_256, "sha3", false, "SHA3-256", 32},
    {HashAlg::Sha3_512, "sha3", true, "SHA3-512", 64},
};
// A linear scan over the four rows; an id outside the table, such as 0 or 5, throws FormatError.
AlgRow const& row(HashAlg alg) {
    for (auto const& r : kAlgs)
        if (r.alg == alg) return r;
    throw FormatError("unknown hash algorithm id " + std::to_string(static_cast<int>(alg)));
}
}  // namespace

HashAlg hash_alg_from_options(std::string const& family, bool long_digest) {
    // The full names "sha256" and "sha512" pick their algorithm whatever `long_digest` says;
    // otherwise family and length select a row, e.g. ("sha3", true) gives Sha3_512.
    if (family == "sha256") return HashAlg::Sha256;
    if (family == "sha512") return HashAlg::Sha512;
    for (auto const& r : kAlgs)
        if (family == r.family && long_digest == r.long_digest) return r.alg;
    throw KvfdError("unknown hash algorithm \"" + family + "\" (known: sha2, sha3)");
}

HashAlg hash_alg_from_id(uint8_t id) {
    // Any byte converts to HashAlg since its underlying type is uint8_t; row() is what rejects
    // unknown values.
    return row(static_cast<HashAlg>(id)).alg;
}
char const* hash_alg_name(HashAlg alg) {
    return row(alg).openssl_name;
}
size_t digest_size(HashAlg alg) {
    return row(alg).size;
}

struct BlockHasher::Md {
    EVP_MD* md = nullptr;
    EVP_MAC* mac = nullptr;
    ~Md() {
        EVP_MD_free(md);
        EVP_MAC_free(mac);
    }
};

BlockHasher::BlockHasher(HashAlg alg, std::vector<uint8_t> mac_key)
    : alg_(alg), size_(digest_size(alg)), mac_key_(std::move(mac_key)), md_(new Md) {
    md_->md = EVP_MD_fetch(nullptr, hash_alg_name(alg), nullptr);
    if (!md_->md) throw KvfdError(std::string("OpenSSL lacks ") + hash_alg_name(alg));
    // HMAC is fetched only for a nonempty key; Context relies on the same keyed() test to choose a
    // MAC or a digest context.
    if (keyed()) {
        md_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!md_->mac) throw KvfdError("OpenSSL lacks HMAC");
    }
}
BlockHasher::~BlockHasher() = default;

struct BlockHasher::Context::Impl {
    EVP_MD_CTX* md = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    ~Impl() {
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(mac);
    }
};

// Context keeps a reference to its owner, so the BlockHasher must outlive every Context made from
// it.
BlockHasher::Context::Context(BlockHasher const& owner) : owner_(owner), impl_(new Impl) {
    if (owner_.keyed()) {
        impl_->mac = EVP_MAC_CTX_new(owner_.md_->mac);
        if (!impl_->mac) throw KvfdError("cannot create an HMAC context");
    } else {
        impl_->md = EVP_MD_CTX_new();
        if (!impl_->md) throw KvfdError("cannot create a digest context");
    }
}
BlockHasher::Context::~Context() = default;

void BlockHasher::Context::digest(void const* data, size_t len, uint8_t* out) {
    if (impl_->mac) {
        OSSL_PARAM params[2];
        // The underlying digest is passed on each init; a size of 0 lets OpenSSL take the name's
        // length, and const_cast is needed only because OSSL_PARAM takes a non-const pointer.
        params[0] = OSSL_PARAM_construct_utf8_string(
            OSSL_MAC_PARAM_DIGEST, const_cast<char*>(hash_alg_name(owner_.alg_)), 0);
        params[1] = OSSL_PARAM_construct_end();
        size_t out_len = 0;
        // The key and digest are set anew on each call, making the context reusable; MAX_DIGEST
        // (64) is the output capacity given to OpenSSL, and a result whose length differs from
        // size() is treated as failure.
        if (EVP_MAC_init(impl_->mac, owner_.mac_key_.data(), owner_.mac_key_.size(), params) != 1 ||
            EVP_MAC_update(impl_->mac, static_cast<unsigned char const*>(data), len) != 1 ||
            EVP_MAC_final(impl_->mac, out, &out_len, MAX_DIGEST) != 1 || out_len != owner_.size_)
            throw KvfdError("HMAC computation failed");
        return;
    }
    unsigned int out_len = 0;
    // EVP_DigestInit_ex2 resets the context, so one Context can be reused for every block.
    if (EVP_DigestInit_ex2(impl_->md, owner_.md_->md, nullptr) != 1 ||
        EVP_DigestUpdate(impl_->md, data, len) != 1 ||
        EVP_DigestFinal_ex(impl_->md, out, &out_len) != 1)
        throw KvfdError("digest computation failed");
}

// Two characters per byte, high nibble first: the byte 0xa5 gives "a5".
std::string to_hex(uint8_t const* data, size_t len) {
    static char const kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(kHex[data[i] >> 4]);
        s.push_back(kHex[data[i] & 15]);
    }
    return s;
}

}  // namespace kvfd
