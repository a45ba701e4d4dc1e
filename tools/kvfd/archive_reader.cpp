/*
 * Opens an archive file and checks it before any data is read: it must be a regular file at least
 * as large as a header plus a footer, with an intact header and footer, and an encrypted archive
 * needs the matching cipher and a key that agrees with the stored key check. The constructor can
 * then load the whole index through read_index, which follows the chain of index frames back from
 * the footer. read_index and read_pack both fetch bytes through read_at, which uses pread, so no
 * shared file position is involved.
 */
#include "archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"

namespace kvfd {

ArchiveReader::ArchiveReader(std::string path, std::optional<KeyInput> const& key, Reading reading)
    : path_(std::move(path)) {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw KvfdError("cannot open archive \"" + path_ + "\": " + errno_text(errno));
    // A constructor that throws gets no destructor: close the file here.
    struct CloseOnThrow {
        int& fd;
        bool armed = true;
        ~CloseOnThrow() {
            if (armed) close(fd);
        }
    } guard{fd_};
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        throw KvfdError("archive \"" + path_ + "\" is not a regular file");
    size_ = static_cast<uint64_t>(st.st_size);
    std::string what = "archive \"" + path_ + "\"";
    // A smaller file cannot hold both header and footer, and size_ - FOOTER_SIZE below depends on
    // this test so it cannot wrap.
    if (size_ < HEADER_SIZE + FOOTER_SIZE) throw FormatError(what + " is truncated");

    uint8_t head[HEADER_SIZE];
    read_at(0, head, sizeof head);
    try {
        header_ = decode_header(head, sizeof head);
    } catch (FormatError const& e) {
        throw FormatError(what + ": " + e.what());
    }

    if (header_.cipher != CipherAlg::None) {
        if (!key || key->alg == CipherAlg::None)
            throw KvfdError(what + " is encrypted with " + cipher_name(header_.cipher) +
                            "; give -C and -k");
        if (key->alg != header_.cipher)
            throw KvfdError(what + " is encrypted with " + cipher_name(header_.cipher) + ", not " +
                            cipher_name(key->alg));
        cipher_ = std::make_unique<Cipher>(header_.cipher, key->master, header_.salt);
        // The key check is compared before any frame is decrypted, so a wrong key is reported as a
        // wrong key and not as damaged frames.
        if (cipher_->key_check() != header_.key_check) throw KvfdError("wrong key for " + what);
        digest_key_ = kvfd::digest_key(key->master);
    }

    uint8_t foot[FOOTER_SIZE];
    read_at(size_ - FOOTER_SIZE, foot, sizeof foot);
    try {
        footer_ = decode_footer(foot);
    } catch (FormatError const& e) {
        throw FormatError(what + ": " + e.what());
    }
    // The newest index frame must start after the header, and at least its 32-byte frame header
    // must fit before the footer.
    if (footer_.index_offset < HEADER_SIZE ||
        footer_.index_offset + FRAME_HEADER_SIZE > size_ - FOOTER_SIZE)
        throw FormatError(what + " is damaged (index position)");
    // Other Reading values leave index_ unread here.
    if (reading == Reading::WholeIndex) read_index(what);
    // Disarming comes last, handing fd_ over to the destructor; any throw before it, including one
    // from read_index, closes the file through guard.
    guard.armed = false;
}

// The index is the frame the footer names, or an addition to the index
// frame it names (and so on back to a whole index): the frames are read
// from the last to the first, each checked against the SHA-256 recorded
// where it is named, then folded together from the first.
void ArchiveReader::read_index(std::string const& what) {
    uint64_t offset = footer_.index_offset;
    uint64_t end = size_ - FOOTER_SIZE;
    std::array<uint8_t, 32> expected = footer_.index_sha256;
    std::vector<Index> additions;
    std::vector<uint8_t> frame, raw, scratch;
    for (;;) {
        // The newest frame runs from the footer's offset up to the footer; each earlier frame ends
        // where its own stored size says.
        frame.resize(end - offset);
        read_at(offset, frame.data(), frame.size());
        if (sha256(frame.data(), frame.size()) != expected)
            throw FormatError(what + " is damaged (index checksum mismatch)");
        // expect_raw is 0 because the raw size of an index frame is recorded nowhere else.
        open_frame(FrameKind::Index, frame.data(), frame.size(), 0, cipher_.get(), header_.id, raw,
                   scratch, what + " index");
        if (!is_index_addition(raw.data(), raw.size())) {
            index_ = parse_index(raw.data(), raw.size(), what + " index");
            break;
        }
        IndexAddition addition = parse_index_addition(raw.data(), raw.size(), what + " index");
        // Each earlier frame lies wholly before the one naming it, so the
        // walk ends.
        uint8_t previous[FRAME_HEADER_SIZE];
        if (addition.previous_offset < HEADER_SIZE || addition.previous_offset + FRAME_HEADER_SIZE > offset)
            throw FormatError(what + " is damaged (index position)");
        // The earlier frame's header is read only to learn its stored size, and its end must not
        // pass the start of the frame that names it.
        read_at(addition.previous_offset, previous, sizeof previous);
        uint32_t stored = 0, raw_size = 0;
        frame_sizes(previous, stored, raw_size);
        if (addition.previous_offset + FRAME_HEADER_SIZE + stored > offset)
            throw FormatError(what + " is damaged (index position)");
        end = addition.previous_offset + FRAME_HEADER_SIZE + stored;
        offset = addition.previous_offset;
        expected = addition.previous_sha256;
        additions.push_back(std::move(addition.added));
    }
    // Only the full index is compared with the header here; apply_index_addition holds each
    // addition to that index.
    if (index_.id != header_.id || index_.hash_alg != header_.hash_alg ||
        index_.block_size != header_.block_size)
        throw FormatError(what + " is damaged (index does not match the header)");
    // Additions were gathered newest first, so they are applied in reverse, oldest first, and a
    // later entry replaces an earlier one of the same name.
    for (auto it = additions.rbegin(); it != additions.rend(); ++it)
        apply_index_addition(index_, *it, what + " index");
    // Every pack, whether from the full index or from an addition, must lie after the header and
    // end before the newest index frame.
    for (auto const& p : index_.packs)
        if (p.offset < HEADER_SIZE || p.offset + FRAME_HEADER_SIZE + p.stored_size > footer_.index_offset)
            throw FormatError(what + " is damaged (pack position out of range)");
}

ArchiveReader::~ArchiveReader() {
    if (fd_ >= 0) close(fd_);
}

void ArchiveReader::read_at(uint64_t offset, void* out, size_t len) const {
    auto* p = static_cast<uint8_t*>(out);
    while (len > 0) {
        // pread is retried on EINTR and continues after short reads; reaching the end of the file
        // early counts as truncation (FormatError), while any other read error is a KvfdError.
        ssize_t n = pread(fd_, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KvfdError("cannot read archive \"" + path_ + "\": " + errno_text(errno));
        if (n == 0) throw FormatError("archive \"" + path_ + "\" is truncated");
        p += n;
        offset += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
}

void ArchiveReader::read_pack(uint32_t pack, std::vector<uint8_t>& raw, std::vector<uint8_t>& frame,
                              std::vector<uint8_t>& scratch) const {
    // at() throws for a pack number outside the index. The frame is read at the index's stored
    // size and checked against its raw size, and since the buffers belong to the caller, their
    // capacity carries over between calls.
    PackInfo const& p = index_.packs.at(pack);
    frame.resize(FRAME_HEADER_SIZE + p.stored_size);
    read_at(p.offset, frame.data(), frame.size());
    open_frame(FrameKind::Pack, frame.data(), frame.size(), p.raw_size, cipher_.get(), header_.id,
               raw, scratch, "pack " + std::to_string(pack) + " of archive \"" + path_ + "\"");
}

}  // namespace kvfd
