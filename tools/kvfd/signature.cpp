/*
 * Signs files with SHA-256 and checks such signatures using OpenSSL's EVP digest-sign and
 * digest-verify calls with PEM keys. sign_file loads a private key, taking an optional passphrase
 * from the first line of a file, streams the file through the signer and returns the signature
 * bytes. verify_file reads the raw signature, loads a public key or else a certificate's key,
 * streams the file and reports whether it matches. The unique_ptr deleters free OpenSSL and stdio
 * handles on every throw path.
 */
#include "signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "errors.h"

namespace kvfd {

namespace {
// Deleters that let unique_ptr release OpenSSL objects and FILE handles.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

FilePtr open_file(std::string const& path, char const* what) {
    FilePtr f(fopen(path.c_str(), "rb"));
    if (!f) throw KvfdError(std::string("cannot open ") + what + " \"" + path + "\"");
    return f;
}

// Only the first line is used. A trailing CR from CRLF files is stripped, and an empty line counts
// as no passphrase.
std::string first_line(std::string const& path) {
    std::ifstream in(path);
    if (!in) throw KvfdError("cannot read passphrase file \"" + path + "\"");
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Feeds the whole file to `update`.
template <class F>
void stream_file(std::string const& path, F update) {
    // Reads in 1 MiB chunks. update must return 1, OpenSSL's success value, or this throws. ferror
    // after the loop tells a read failure apart from the end of the file.
    FilePtr f = open_file(path, "file");
    std::vector<unsigned char> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f.get())) > 0)
        if (update(buf.data(), n) != 1) throw KvfdError("signature computation failed");
    if (ferror(f.get())) throw KvfdError("cannot read \"" + path + "\"");
}
}  // namespace

std::vector<uint8_t> sign_file(std::string const& path, std::string const& key_path,
                               std::string const& pass_path) {
    std::string pass = pass_path.empty() ? std::string() : first_line(pass_path);
    FilePtr kf = open_file(key_path, "private key");
    PkeyPtr key(
        PEM_read_PrivateKey(kf.get(), nullptr, nullptr, pass.empty() ? nullptr : pass.data()));
    if (!key) throw KvfdError("cannot load private key \"" + key_path + "\" (wrong passphrase?)");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        throw KvfdError("private key \"" + key_path + "\" cannot sign with SHA-256");
    stream_file(path, [&](unsigned char const* p, size_t n) {
        return EVP_DigestSignUpdate(ctx.get(), p, n);
    });
    size_t len = 0;
    // The first call only gives the maximum length. The second writes the signature, and resize
    // trims to the actual length, which may be shorter than that maximum.
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) throw KvfdError("signing failed");
    std::vector<uint8_t> sig(len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1) throw KvfdError("signing failed");
    sig.resize(len);
    return sig;
}

bool verify_file(std::string const& path, std::string const& sig_path,
                 std::string const& key_path) {
    std::ifstream sin(sig_path, std::ios::binary);
    if (!sin) throw KvfdError("cannot read signature file \"" + sig_path + "\"");
    std::vector<uint8_t> sig((std::istreambuf_iterator<char>(sin)),
                             std::istreambuf_iterator<char>());
    PkeyPtr key;
    {
        FilePtr kf = open_file(key_path, "public key");
        key.reset(PEM_read_PUBKEY(kf.get(), nullptr, nullptr, nullptr));
    }
    if (!key) {
        FilePtr kf = open_file(key_path, "public key");
        X509* cert = PEM_read_X509(kf.get(), nullptr, nullptr, nullptr);
        if (cert) {
            key.reset(X509_get_pubkey(cert));
            X509_free(cert);
        }
    }
    if (!key) throw KvfdError("cannot load public key \"" + key_path + "\"");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        throw KvfdError("public key \"" + key_path + "\" cannot verify SHA-256 signatures");
    stream_file(path, [&](unsigned char const* p, size_t n) {
        return EVP_DigestVerifyUpdate(ctx.get(), p, n);
    });
    // A mismatch returns false instead of throwing; load and setup failures throw.
    return EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size()) == 1;
}

}  // namespace kvfd
