// Opens an archive file and gives access to its index and packs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_format.h"
#include "cipher_stage.h"

namespace kvfd {

// The key given on the command line (-C ALG -k KEYFILE).
struct KeyInput {
    CipherAlg alg = CipherAlg::None;
    Key32 master{};
};

class ArchiveReader {
public:
    // What the constructor reads besides the header and the footer: the
    // whole index (the index frame the footer names and every index frame
    // it extends, each checked against the SHA-256 that names it), or
    // nothing more (adding to an archive needs only the end of its index).
    enum class Reading { WholeIndex, HeaderAndFooter };

    // Reads and checks the header, the footer and (with WholeIndex) the
    // index. Throws KvfdError when the file cannot be read, FormatError when
    // it is truncated or damaged, and KvfdError when it is encrypted and
    // `key` is absent, names another algorithm or is the wrong key.
    ArchiveReader(std::string path, std::optional<KeyInput> const& key,
                  Reading reading = Reading::WholeIndex);
    ~ArchiveReader();
    ArchiveReader(ArchiveReader const&) = delete;
    ArchiveReader& operator=(ArchiveReader const&) = delete;

    std::string const& path() const { return path_; }
    Header const& header() const { return header_; }
    // Where the last index frame lies and its SHA-256.
    Footer const& footer() const { return footer_; }
    // Empty unless read with WholeIndex.
    Index const& index() const { return index_; }
    Cipher const* cipher() const { return cipher_.get(); }
    // Key of the block digests: empty for unencrypted archives.
    std::vector<uint8_t> const& digest_key() const { return digest_key_; }

    // Reads and decodes pack `pack` into `raw`. Thread-safe (positioned
    // reads); `frame` and `scratch` are the caller's reusable buffers.
    // Throws FormatError when the pack is damaged.
    void read_pack(uint32_t pack, std::vector<uint8_t>& raw, std::vector<uint8_t>& frame,
                   std::vector<uint8_t>& scratch) const;

private:
    void read_at(uint64_t offset, void* out, size_t len) const;
    void read_index(std::string const& what);
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    Header header_;
    Footer footer_;
    Index index_;
    std::unique_ptr<Cipher> cipher_;
    std::vector<uint8_t> digest_key_;
};

}  // namespace kvfd
