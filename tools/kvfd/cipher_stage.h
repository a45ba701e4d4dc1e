// Encrypt stage: authenticated encryption of packs and of the index.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kvfd {

// Algorithms accepted by -C (case-insensitive), with their archive ids:
//   "aes-256-gcm" (also "aes256", "aes")            -> 1
//   "chacha20-poly1305" (also "chacha20")            -> 2
// "nocrypt" means no encryption (id 0). Anything else: KvfdError.
enum class CipherAlg : uint8_t { None = 0, Aes256Gcm = 1, ChaCha20Poly1305 = 2 };
CipherAlg cipher_from_name(std::string const& name);
CipherAlg cipher_from_id(uint8_t id);  // FormatError when unknown
char const* cipher_name(CipherAlg alg);

inline constexpr size_t NONCE_SIZE = 12;
inline constexpr size_t TAG_SIZE = 16;
using Key32 = std::array<uint8_t, 32>;

// Master key of a key file: SHA-256 of its whole content. Throws KvfdError
// when the file cannot be read or is empty.
Key32 master_key_from_file(std::string const& path);

// Key for the block digests of encrypted archives: it depends only on the
// key file, so that incremental archives made with the same key compare.
std::vector<uint8_t> digest_key(Key32 const& master);

// One archive's cipher: the data key is derived from the master key and the
// archive's random salt. Immutable and thread-safe.
class Cipher {
public:
    Cipher(CipherAlg alg, Key32 const& master, Key32 const& salt);
    CipherAlg alg() const { return alg_; }
    // Value stored in the archive header to recognise a wrong key at once.
    Key32 key_check() const;
    // Encrypts `len` bytes with a fresh random nonce (written to `nonce`);
    // `out` receives the cipher text followed by the tag (len + TAG_SIZE).
    void seal(uint8_t const* plain, size_t len, uint8_t const* aad, size_t aad_len, uint8_t* nonce,
              std::vector<uint8_t>& out) const;
    // Reverses seal. Throws FormatError naming `what` when the data or the
    // associated data were changed, or the key is not the one used to seal.
    void open(uint8_t const* sealed, size_t len, uint8_t const* aad, size_t aad_len,
              uint8_t const* nonce, std::vector<uint8_t>& out, std::string const& what) const;

private:
    CipherAlg alg_;
    Key32 key_;
};

// HMAC-SHA-256 helper used for key derivation.
Key32 hmac_sha256(uint8_t const* key, size_t key_len, uint8_t const* data, size_t len);
// Cryptographically random bytes; throws KvfdError on failure.
void random_bytes(uint8_t* out, size_t len);

}  // namespace kvfd
