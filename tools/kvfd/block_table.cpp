/*
 * Implements the dedup table in two layers: a scratch file of fixed-size records (digest, then
 * pack, offset and length) whose newest records wait in an in-memory window, and an
 * open-addressing index of ids, each with a 16-bit tag. lookup and add_existing go through
 * find_or_insert, which grows the index, probes it, compares full digests only on a tag match, and
 * appends new records. set_location patches a record wherever it lives. Every private helper runs
 * under the mutex taken by a public member. After release closes the file, find_or_insert throws.
 */
#include "block_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "byte_codec.h"
#include "errors.h"

namespace kvfd {

namespace {

constexpr uint32_t kEmpty = 0xffffffffu;
// Records kept in memory: the file is written WINDOW records at a time,
// once twice that many wait, so that the places of blocks still being
// compressed are set in memory.
constexpr size_t kWindow = 8192;
// Starting slot count, a power of two; rebuild only ever doubles it, so it stays one, which the `&
// mask` probing in place and find_or_insert relies on.
constexpr size_t kFirstSlots = 1024;
// for_each_record reads the file in runs of about this many bytes: with 32-byte digests a record
// is 44 bytes and one run holds 23,831 records.
constexpr size_t kReadChunk = 1u << 20;

// Digests are uniformly distributed, but the tests and a few callers give
// digests that differ in a few bytes only: mixing the first eight bytes
// spreads them over every slot and tag bit.
inline uint64_t digest_hash(uint8_t const* digest) {
    uint64_t h = get_u64(digest);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}
// The slot comes from the low bits of the hash and the tag from the top 16, so the two use
// different bits.
inline uint16_t tag_of(uint64_t hash) { return static_cast<uint16_t>(hash >> 48); }

int open_scratch(std::string dir) {
    if (dir.empty()) {
        char const* tmp = std::getenv("TMPDIR");
        dir = tmp && *tmp ? tmp : "/tmp";
    }
    // O_TMPFILE gives a file with no name in the directory, so it disappears when the descriptor
    // closes.
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without unnamed temporary files: a named one, unlinked.
    std::string name = dir + "/.kvfd-blocks.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw KvfdError("cannot create the block table's scratch file in \"" + dir +
                        "\": " + errno_text(errno));
    unlink(name.c_str());
    return fd;
}

// The whole of a pread or pwrite, restarted after interruptions and short
// transfers.
template <typename Byte, typename Call>
void transfer_all(Call call, int fd, Byte* data, size_t len, uint64_t at, char const* verb) {
    while (len > 0) {
        ssize_t n = call(fd, data, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // A transfer of zero bytes would loop forever, so it is reported as EIO.
        if (n <= 0)
            throw KvfdError(std::string("cannot ") + verb + " the block table's scratch file: " +
                            errno_text(n < 0 ? errno : EIO));
        data += n;
        len -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
}
void pwrite_all(int fd, uint8_t const* data, size_t len, uint64_t at) {
    transfer_all(pwrite, fd, data, len, at, "write");
}
void pread_all(int fd, uint8_t* data, size_t len, uint64_t at) {
    transfer_all(pread, fd, data, len, at, "read");
}

void encode_location(uint8_t* p, BlockLocation const& loc) {
    put_u32(p, loc.pack);
    put_u32(p + 4, loc.offset);
    put_u32(p + 8, loc.length);
}

}  // namespace

BlockTable::BlockTable(size_t digest_size, std::string const& scratch_dir)
    : digest_size_(digest_size),
      record_size_(digest_size + 12),
      fd_(open_scratch(scratch_dir)),
      slots_(kFirstSlots, kEmpty),
      tags_(kFirstSlots, 0) {}

BlockTable::~BlockTable() {
    if (fd_ >= 0) close(fd_);
}

size_t BlockTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

void BlockTable::for_each_record(
    std::function<void(uint32_t id, uint8_t const* record)> const& visit) const {
    std::vector<uint8_t> chunk;
    size_t per_chunk = std::max<size_t>(kReadChunk / record_size_, 1);
    for (uint32_t id = 0; id < window_first_;) {
        size_t n = std::min<size_t>(per_chunk, window_first_ - id);
        chunk.resize(n * record_size_);
        pread_all(fd_, chunk.data(), chunk.size(), uint64_t(id) * record_size_);
        for (size_t k = 0; k < n; ++k) visit(id + uint32_t(k), &chunk[k * record_size_]);
        id += static_cast<uint32_t>(n);
    }
    // Ids from window_first_ up to count_ - 1 are read from memory; with the loop above, every id
    // is visited once, in increasing order.
    for (uint32_t id = window_first_; id < count_; ++id)
        visit(id, &window_[size_t(id - window_first_) * record_size_]);
}

void BlockTable::flush_oldest(size_t records) {
    // The window's first records are ids window_first_ onward, so they land at exactly their ids'
    // offsets and the file stays a dense array indexed by id.
    pwrite_all(fd_, window_.data(), records * record_size_,
               uint64_t(window_first_) * record_size_);
    window_.erase(window_.begin(), window_.begin() + static_cast<long>(records * record_size_));
    window_first_ += static_cast<uint32_t>(records);
}

void BlockTable::append(uint8_t const* digest) {
    // After the first flush the window holds 8,192 to 16,384 records: when it holds ids 0 to
    // 16,383, the next append writes ids 0 to 8,191 to the file, keeps 8,192 to 16,383 and then
    // adds 16,384.
    if (window_.size() >= 2 * kWindow * record_size_) flush_oldest(kWindow);
    size_t at = window_.size();
    window_.resize(at + record_size_);
    std::memcpy(&window_[at], digest, digest_size_);
    encode_location(&window_[at + digest_size_], BlockLocation{});
}

bool BlockTable::same_digest(uint32_t id, uint8_t const* digest) {
    if (id >= window_first_)
        return std::memcmp(&window_[size_t(id - window_first_) * record_size_], digest,
                           digest_size_) == 0;
    // Direct-mapped by id % 64: a repeated old id is read from the file once while it stays
    // cached, but two ids with the same remainder evict each other.
    Cached& c = cache_[id % cache_.size()];
    if (c.id != id) {
        pread_all(fd_, c.digest.data(), digest_size_, uint64_t(id) * record_size_);
        c.id = id;
    }
    return std::memcmp(c.digest.data(), digest, digest_size_) == 0;
}

void BlockTable::place(uint32_t id, uint64_t hash) {
    // Linear probing with no digest comparison; it is used only by rebuild, where each record
    // already has its own id.
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = id;
    tags_[i] = tag_of(hash);
}

// A bigger index from the records themselves (the file, then the window):
// the old index is freed first, so growing never holds two at once.
void BlockTable::rebuild(size_t slot_count) {
    std::vector<uint32_t>().swap(slots_);
    std::vector<uint16_t>().swap(tags_);
    slots_.assign(slot_count, kEmpty);
    tags_.assign(slot_count, 0);
    for_each_record([this](uint32_t id, uint8_t const* rec) { place(id, digest_hash(rec)); });
}

uint32_t BlockTable::find_or_insert(uint8_t const* digest, bool& inserted) {
    if (fd_ < 0) throw KvfdError("the block table was released");
    // At most 4 of 5 slots in use: 6 bytes per slot make 7.5 to 15 bytes
    // per block between two doublings.
    if ((size_t(count_) + 1) * 5 > slots_.size() * 4) rebuild(slots_.size() * 2);
    uint64_t hash = digest_hash(digest);
    uint16_t tag = tag_of(hash);
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    // Ids are never removed, so a digest not met before the first empty slot is not in the table.
    while (slots_[i] != kEmpty) {
        if (tags_[i] == tag && same_digest(slots_[i], digest)) {
            inserted = false;
            return slots_[i];
        }
        i = (i + 1) & mask;
    }
    // Checked only for a new id: count_ may not reach the empty-slot marker, or an id would be
    // mistaken for a free slot.
    if (count_ == kEmpty) throw KvfdError("too many distinct blocks for one archive");
    uint32_t id = count_++;
    append(digest);
    // Adds one word each time count_ passes a multiple of 64 (at id 64, count_ is 65), so
    // claimed_[id / 64] always exists.
    if (claimed_.size() * 64 < count_) claimed_.push_back(0);
    slots_[i] = id;
    tags_[i] = tag;
    inserted = true;
    return id;
}

void BlockTable::lookup(std::vector<Request> const& requests, std::vector<Answer>& answers) {
    answers.resize(requests.size());
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < requests.size(); ++k) {
        bool inserted = false;
        uint32_t id = find_or_insert(requests[k].digest, inserted);
        uint64_t bit = uint64_t(1) << (id % 64);
        // The claim bit turns only the first want_store request into must_store; later ones, in
        // this or any other batch, see the bit and get false. Requests without want_store never
        // set it.
        bool must = requests[k].want_store && !(claimed_[id / 64] & bit);
        if (must) claimed_[id / 64] |= bit;
        answers[k] = {id, must};
    }
}

void BlockTable::set_location(uint32_t id, BlockLocation loc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= count_) throw KvfdError("block id out of range");
    uint8_t bytes[12];
    encode_location(bytes, loc);
    if (id >= window_first_)
        std::memcpy(&window_[size_t(id - window_first_) * record_size_ + digest_size_], bytes,
                    sizeof bytes);
    else
        pwrite_all(fd_, bytes, sizeof bytes, uint64_t(id) * record_size_ + digest_size_);
}

void BlockTable::release(std::vector<uint8_t>& digests, std::vector<BlockLocation>& locations) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index and claim bits are freed before the outputs are allocated, which lowers the peak
    // memory.
    std::vector<uint32_t>().swap(slots_);
    std::vector<uint16_t>().swap(tags_);
    std::vector<uint64_t>().swap(claimed_);
    digests.assign(size_t(count_) * digest_size_, 0);
    locations.assign(count_, BlockLocation{});
    auto take = [&](uint32_t id, uint8_t const* rec) {
        std::memcpy(&digests[size_t(id) * digest_size_], rec, digest_size_);
        rec += digest_size_;
        locations[id] = {get_u32(rec), get_u32(rec + 4), get_u32(rec + 8)};
    };
    for_each_record(take);
    std::vector<uint8_t>().swap(window_);
    // Closing the file discards its records; with fd_ at -1 the destructor skips close and
    // find_or_insert throws.
    close(fd_);
    fd_ = -1;
    count_ = 0;
    window_first_ = 0;
}

uint32_t BlockTable::add_existing(uint8_t const* digest, BlockLocation loc) {
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool inserted = false;
        id = find_or_insert(digest, inserted);
        // With no pack the claim bit stays clear, so a later lookup with want_store still gets
        // must_store for this digest.
        if (loc.pack == NO_PACK) return id;
        claimed_[id / 64] |= uint64_t(1) << (id % 64);
    }
    // Called after the lock is released, because set_location locks the same non-recursive mutex.
    set_location(id, loc);
    return id;
}

}  // namespace kvfd
