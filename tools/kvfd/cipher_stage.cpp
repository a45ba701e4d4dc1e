/*
 * Maps algorithm names and archive ids through one table, derives keys with HMAC-SHA-256 and wraps
 * OpenSSL's EVP AEAD calls. A key file is hashed to a 32-byte master key. From it come the digest
 * key (HMAC with a fixed label) and, per archive, the data key (HMAC over the salt and an
 * algorithm label), and from the data key comes the key check. seal and open use the data key with
 * a 12-byte nonce and a 16-byte tag placed after the text.
 */
#include "cipher_stage.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "errors.h"

namespace kvfd {

namespace {
struct Row {
    CipherAlg alg;
    char const* name;
    char const* aliases[2];
};
constexpr Row kCiphers[] = {
    {CipherAlg::Aes256Gcm, "aes-256-gcm", {"aes256", "aes"}},
    {CipherAlg::ChaCha20Poly1305, "chacha20-poly1305", {"chacha20", ""}},
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

EVP_CIPHER const* evp_cipher(CipherAlg alg) {
    return alg == CipherAlg::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

// Frees the context on every way out of seal and open, the throws included.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
}  // namespace

CipherAlg cipher_from_name(std::string const& name) {
    std::string n = lower(name);
    if (n == "nocrypt") return CipherAlg::None;
    for (auto const& r : kCiphers) {
        if (n == r.name) return r.alg;
        for (char const* a : r.aliases)
            if (*a && n == a) return r.alg;
    }
    throw KvfdError("unknown encryption algorithm \"" + name +
                    "\" (known: aes, chacha20, nocrypt; also aes-256-gcm, chacha20-poly1305)");
}

CipherAlg cipher_from_id(uint8_t id) {
    if (id == 0) return CipherAlg::None;
    for (auto const& r : kCiphers)
        if (static_cast<uint8_t>(r.alg) == id) return r.alg;
    throw FormatError("unknown encryption algorithm id " + std::to_string(id));
}

char const* cipher_name(CipherAlg alg) {
    for (auto const& r : kCiphers)
        if (r.alg == alg) return r.name;
    // None, which has no row in the table, gets "nocrypt", the name cipher_from_name maps back to
    // None.
    return "nocrypt";
}

Key32 hmac_sha256(uint8_t const* key, size_t key_len, uint8_t const* data, size_t len) {
    Key32 out{};
    size_t out_len = 0;
    // One-shot HMAC; the length check rejects a result shorter than the 32-byte key.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, key_len, data, len, out.data(),
                   out.size(), &out_len) ||
        out_len != out.size())
        throw KvfdError("HMAC computation failed");
    return out;
}

void random_bytes(uint8_t* out, size_t len) {
    if (RAND_bytes(out, static_cast<int>(len)) != 1) throw KvfdError("no random bytes available");
}

Key32 master_key_from_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KvfdError("cannot read key file \"" + path + "\"");
    // The whole file is read and hashed below, whatever its length, so any key file gives a
    // 32-byte key.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() catches a read error after opening; reaching the end of the file sets only eof and
    // fail.
    if (in.bad()) throw KvfdError("cannot read key file \"" + path + "\"");
    if (content.empty()) throw KvfdError("key file \"" + path + "\" is empty");
    Key32 out{};
    unsigned int n = 0;
    if (EVP_Digest(content.data(), content.size(), out.data(), &n, EVP_sha256(), nullptr) != 1)
        throw KvfdError("digest computation failed");
    return out;
}

std::vector<uint8_t> digest_key(Key32 const& master) {
    static char const kLabel[] = "kvfd block digest key";
    // sizeof kLabel - 1 leaves the terminating NUL out of the HMAC input.
    Key32 k = hmac_sha256(master.data(), master.size(), reinterpret_cast<uint8_t const*>(kLabel),
                          sizeof kLabel - 1);
    return {k.begin(), k.end()};
}

Cipher::Cipher(CipherAlg alg, Key32 const& master, Key32 const& salt) : alg_(alg) {
    // Info is the 32-byte salt followed by a label naming the algorithm, so another salt or
    // another algorithm gives another data key from the same master.
    std::vector<uint8_t> info(salt.begin(), salt.end());
    std::string label = std::string("kvfd data key ") + cipher_name(alg);
    info.insert(info.end(), label.begin(), label.end());
    key_ = hmac_sha256(master.data(), master.size(), info.data(), info.size());
}

Key32 Cipher::key_check() const {
    static char const kLabel[] = "kvfd key check";
    return hmac_sha256(key_.data(), key_.size(), reinterpret_cast<uint8_t const*>(kLabel),
                       sizeof kLabel - 1);
}

void Cipher::seal(uint8_t const* plain, size_t len, uint8_t const* aad, size_t aad_len,
                  uint8_t* nonce, std::vector<uint8_t>& out) const {
    // Each call draws a fresh nonce, so sealing the same text twice under one key gives different
    // output.
    random_bytes(nonce, NONCE_SIZE);
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    out.resize(len + TAG_SIZE);
    int n = 0, total = 0;
    bool ok = ctx &&
              EVP_EncryptInit_ex2(ctx.get(), evp_cipher(alg_), key_.data(), nonce, nullptr) == 1 &&
              (aad_len == 0 ||
               EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_len)) == 1) &&
              EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain, static_cast<int>(len)) == 1;
    total = n;
    // For these modes the final step writes no bytes; the tag then fills out[len] to out[len +
    // 15].
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, out.data() + len) == 1;
    if (!ok) throw KvfdError("encryption failed");
}

void Cipher::open(uint8_t const* sealed, size_t len, uint8_t const* aad, size_t aad_len,
                  uint8_t const* nonce, std::vector<uint8_t>& out, std::string const& what) const {
    // Input shorter than a tag cannot be sealed data, so it is rejected before any decryption.
    if (len < TAG_SIZE) throw FormatError(what + " is truncated");
    size_t plain_len = len - TAG_SIZE;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    out.resize(plain_len);
    int n = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex2(ctx.get(), evp_cipher(alg_), key_.data(), nonce, nullptr) == 1 &&
        (aad_len == 0 ||
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_len)) == 1) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed, static_cast<int>(plain_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_SIZE,
                            const_cast<uint8_t*>(sealed + plain_len)) == 1;
    int fin = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
    if (!ok) throw FormatError(what + " failed authentication (damaged data or wrong key)");
}

}  // namespace kvfd
