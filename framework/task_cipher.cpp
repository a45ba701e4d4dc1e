#include "framework/task_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <stdexcept>

namespace kv_task_cipher {

namespace {

struct CipherDeleter {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The library context that holds the GOST provider (with the default one for
// everything the provider builds on).  Made once and kept for the life of
// the process; null when the provider can't be loaded.
OSSL_LIB_CTX* gost_library_context() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) return ctx;
        if (OSSL_PROVIDER_load(ctx, "gostprov") == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr) {
            OSSL_LIB_CTX_free(ctx);
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        return ctx;
    }();
    return context;
}

// Counter mode is its own inverse: enciphering and deciphering are the same
// key-stream XOR.
std::string ctr_transform(OSSL_LIB_CTX* library, char const* cipher_name, std::string const& key,
                          std::string const& iv, std::string const& data) {
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(EVP_CIPHER_fetch(library, cipher_name, nullptr));
    if (!cipher) throw std::runtime_error(std::string("cipher is not available: ") + cipher_name);
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("can't create a cipher context");
    auto const* k = reinterpret_cast<unsigned char const*>(key.data());
    auto const* v = reinterpret_cast<unsigned char const*>(iv.data());
    if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), k, v, nullptr) != 1)
        throw std::runtime_error(std::string("can't initialise cipher ") + cipher_name);

    std::string out(data.size(), '\0');
    int produced = 0;
    size_t done = 0;
    // EVP lengths are int: feed large files in pieces.
    while (done < data.size()) {
        int const piece = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[done]), &produced,
                              reinterpret_cast<unsigned char const*>(data.data() + done),
                              piece) != 1)
            throw std::runtime_error(std::string("can't decipher with ") + cipher_name);
        done += static_cast<size_t>(produced);
    }
    return out;
}

}  // namespace

std::string key_from_secret(std::string const& secret) {
    std::string key = secret.substr(0, 32);
    key.resize(32, '\0');
    return key;
}

std::string decipher_module_specials(std::string const& secret, std::string const& data) {
    static std::string const iv = "d90c2%&*5a8e3f6b";
    return ctr_transform(nullptr, "CAMELLIA-256-CTR", key_from_secret(secret), iv, data);
}

std::string decipher_client_defined_storages(std::string const& secret, std::string const& data) {
    // The client daemon's counter block is "pT" and 14 zero bytes; the
    // provider's counter mode takes the first half of that block as its IV
    // and starts the second half at zero.  Not the "-acpkm" variant, which
    // re-keys between sections.
    static std::string const iv("pT\0\0\0\0\0\0", 8);
    OSSL_LIB_CTX* const library = gost_library_context();
    if (library == nullptr) throw std::runtime_error("the GOST provider of OpenSSL (gostprov) can't be loaded");
    return ctr_transform(library, "kuznyechik-ctr", key_from_secret(secret), iv, data);
}

std::string text_up_to_nul(std::string const& plain) {
    size_t const nul = plain.find('\0');
    return nul == std::string::npos ? plain : plain.substr(0, nul);
}

}  // namespace kv_task_cipher
