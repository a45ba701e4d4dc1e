// Detached signatures of archive files (-g SIG --passin PASSFILE --sign KEY
// at creation; -n ARCHIVE -g SIG --verify --public-key KEY to check).
// The signature is the raw DER/PKCS#1 signature over the SHA-256 digest of
// the whole file, the same as "openssl dgst -sha256 -sign KEY" produces.
#pragma once

#include <string>
#include <vector>

namespace kvfd {

// Signs the file at `path` with the PEM private key `key_path`, whose
// passphrase (if it is encrypted) is the first line of `pass_path`.
// Throws KvfdError when a file cannot be read or the key is unusable.
std::vector<uint8_t> sign_file(std::string const& path, std::string const& key_path,
                               std::string const& pass_path);

// True exactly when `sig_path` holds a valid signature of the file at `path`
// under the PEM public key (or certificate) `key_path`. Throws KvfdError
// when a file cannot be read or the key cannot be loaded.
bool verify_file(std::string const& path, std::string const& sig_path, std::string const& key_path);

}  // namespace kvfd
