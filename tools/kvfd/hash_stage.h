// Hash stage: the digest that identifies a block of content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvfd {

// Digest algorithms by the id stored in archives. The command line names
// them with -a (family) and -2 / -5 (length):
//   -a sha2 -2 -> SHA-256 (id 1)   -a sha2 -5 -> SHA-512 (id 2)
//   -a sha3 -2 -> SHA3-256 (id 3)  -a sha3 -5 -> SHA3-512 (id 4)
enum class HashAlg : uint8_t { Sha256 = 1, Sha512 = 2, Sha3_256 = 3, Sha3_512 = 4 };

inline constexpr size_t MAX_DIGEST = 64;

// Resolves -a FAMILY with the length flag; throws KvfdError for an unknown
// family ("sha256"/"sha512" are accepted as full names too).
HashAlg hash_alg_from_options(std::string const& family, bool long_digest);
// Checks an id read from an archive; throws FormatError when unknown.
HashAlg hash_alg_from_id(uint8_t id);
char const* hash_alg_name(HashAlg alg);
size_t digest_size(HashAlg alg);

// Immutable description of how blocks are hashed: plain digests, or HMAC
// digests under a key when the archive is encrypted (so that the meta file,
// which is readable without the key, reveals nothing about the content).
// Thread-safe; each thread hashes through its own Context.
class BlockHasher {
public:
    explicit BlockHasher(HashAlg alg, std::vector<uint8_t> mac_key = {});
    ~BlockHasher();
    BlockHasher(BlockHasher const&) = delete;
    BlockHasher& operator=(BlockHasher const&) = delete;

    HashAlg alg() const { return alg_; }
    size_t size() const { return size_; }
    bool keyed() const { return !mac_key_.empty(); }

    // Per-thread hashing state; not thread-safe itself, cheap to create.
    class Context {
    public:
        explicit Context(BlockHasher const& owner);
        ~Context();
        Context(Context const&) = delete;
        Context& operator=(Context const&) = delete;
        // Writes size() bytes to `out`. Throws KvfdError only if OpenSSL fails.
        void digest(void const* data, size_t len, uint8_t* out);

    private:
        BlockHasher const& owner_;
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };

private:
    HashAlg alg_;
    size_t size_;
    std::vector<uint8_t> mac_key_;
    struct Md;
    std::unique_ptr<Md> md_;
};

// Lower-case hex of a digest, for messages.
std::string to_hex(uint8_t const* data, size_t len);

}  // namespace kvfd
