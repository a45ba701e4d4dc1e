/*
 * Packs the content of scanned files into pack frames, storing each block once. The main thread
 * reads files into batches of whole blocks and submits each batch to a thread pool. There
 * process() hashes the blocks, asks the block table which ones must be stored and seals those into
 * one frame. The main thread takes results strictly in submission order in write_front(): it
 * writes frames to the sink, numbers packs, sets block locations and appends block ids to each
 * file's list. run() drives reading and draining, then returns the entries, leaving out files that
 * failed.
 */
#include "packer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>

#include "errors.h"
#include "thread_pool.h"
#include "uninit_buffer.h"

namespace kvfd {

namespace {

// One run of a file's bytes inside a batch. A file larger than the remaining space spreads over
// slices in successive batches, each starting on a block boundary of the file.
struct Slice {
    uint32_t entry;        // index into the scanned list
    uint32_t data_offset;  // in the batch buffer
    uint32_t length;       // bytes (whole blocks, except a file's last one)
    size_t first_block;    // block number within the file
    std::shared_ptr<std::vector<uint8_t> const> base_digests;  // may be null
};

struct Batch {
    UninitBuffer data;  // grown, then filled by reads
    std::vector<Slice> slices;
};

struct BatchResult {
    std::unique_ptr<Batch> batch;
    std::vector<uint32_t> ids;  // digest id of every block of every slice, in order
    std::vector<std::pair<uint32_t, BlockLocation>> claims;  // blocks stored in this frame
    std::vector<uint8_t> frame;                              // empty when nothing new
    uint32_t raw_size = 0;
};

// Per scanned entry: failed leaves the entry out of the result; size is the byte count actually
// read, which becomes the entry's size.
struct FileState {
    bool failed = false;
    uint64_t size = 0;
};

class PackPipeline {
public:
    PackPipeline(std::vector<ScannedEntry>& scanned, Index const* base, BlockHasher const& hasher,
                 Cipher const* cipher, ArchiveId const& id, PackSettings const& s,
                 BlockTable& table, std::vector<PackInfo>& packs, Sink& sink, Progress& progress)
        : scanned_(scanned),
          hasher_(hasher),
          cipher_(cipher),
          id_(id),
          s_(s),
          table_(table),
          packs_(packs),
          sink_(sink),
          progress_(progress),
          pool_(s.threads) {
        // capacity_ is the largest whole number of blocks that fits in PACK_TARGET, and at least
        // one block.
        capacity_ = std::max<size_t>(PACK_TARGET / s.block_size, 1) * s.block_size;
        size_t per_batch = capacity_ * 3;
        // Each batch in flight is counted as three times the capacity, and the count is kept
        // between 2 and twice the pool size plus 2. Example: memory_limit 96 MiB with an 8 MiB
        // capacity gives 96 / 24 = 4, within 2..10 for a pool of 4.
        max_in_flight_ = std::clamp<size_t>(s.memory_limit / per_batch, 2, 2 * pool_.size() + 2);
        // Base digests are comparable only under the same hash, keying and block size; otherwise
        // no block is matched against the base.
        if (base && base->hash_alg == hasher.alg() && base->keyed_digests == hasher.keyed() &&
            base->block_size == s.block_size) {
            base_ = base;
            for (size_t i = 0; i < base->entries.size(); ++i)
                if (base->entries[i].kind == EntryKind::File)
                    base_files_[base->entries[i].name] = i;
        } else if (base) {
            print_diagnostic(
                "the base archive was made with another hash or block size; storing all blocks");
        }
        files_.resize(scanned.size());
        blocks_.resize(scanned.size());
    }

    PackOutcome run() {
        // Files are read in scan order, which keeps every file's slices, and so its block ids, in
        // order across batches.
        for (uint32_t i = 0; i < scanned_.size(); ++i)
            if (scanned_[i].entry.kind == EntryKind::File) read_file(i);
        // The last, partly filled batch is submitted, then every result still pending is written.
        submit_current();
        while (!in_flight_.empty()) write_front();
        PackOutcome out;
        out.defect = defect_;
        for (size_t i = 0; i < scanned_.size(); ++i) {
            if (files_[i].failed) continue;
            // Non-file entries pass through as scanned; a file takes the size read and its
            // collected block ids.
            Entry e = std::move(scanned_[i].entry);
            if (e.kind == EntryKind::File) {
                e.size = files_[i].size;
                e.blocks = std::move(blocks_[i]);
            }
            out.entries.push_back(std::move(e));
        }
        return out;
    }

private:
    // Concatenates the base file's block digests so that block b's digest sits at b * digest_size.
    // Returns null when there is no usable base or it has no file of that name. One vector is
    // shared by all slices of the file.
    std::shared_ptr<std::vector<uint8_t> const> base_digests_for(std::string const& name) {
        if (!base_) return nullptr;
        auto it = base_files_.find(name);
        if (it == base_files_.end()) return nullptr;
        auto const& be = base_->entries[it->second];
        auto digests = std::make_shared<std::vector<uint8_t>>();
        size_t ds = base_->digest_size();
        digests->reserve(be.blocks.size() * ds);
        for (uint32_t id : be.blocks)
            digests->insert(digests->end(), base_->digest(id), base_->digest(id) + ds);
        return digests;
    }

    void read_file(uint32_t index) {
        ScannedEntry const& se = scanned_[index];
        uint64_t expected = se.entry.size;
        // An empty file is never opened: it keeps size 0 and no blocks.
        if (expected == 0) return;
        int fd = open_checked(se);
        if (fd < 0) return;
        auto base = base_digests_for(se.entry.name);
        uint64_t done = 0;
        size_t block = 0;
        // Reads at most the scanned size, so bytes appended after the scan are not stored.
        while (done < expected) {
            if (!current_) current_ = new_batch();
            size_t space = capacity_ - current_->data.size();
            uint64_t remaining = expected - done;
            // Takes the whole remainder when it fits, otherwise the largest whole number of blocks
            // that fits. Example: block size 4096 with 10000 bytes of space and 20000 remaining
            // gives 8192; with 3000 remaining it gives 3000.
            size_t want = remaining <= space ? static_cast<size_t>(remaining)
                                             : space / s_.block_size * s_.block_size;
            // Less than one block of space and a remainder that does not fit: the batch is sent
            // and a new one is started.
            if (want == 0) {
                submit_current();
                continue;
            }
            size_t at = current_->data.size();
            current_->data.resize(at + want);
            size_t got = 0;
            int err = 0;
            while (got < want) {
                // Reads by offset, looping on short reads; a return of 0 means end of file.
                ssize_t n = pread(fd, current_->data.data() + at + got, want - got,
                                  static_cast<off_t>(done + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) err = errno;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            // On a read error, this attempt's bytes are dropped from the batch and the file is
            // marked failed.
            if (err) {
                current_->data.resize(at);
                close(fd);
                fail(index, err);
                return;
            }
            current_->data.resize(at + got);
            if (got > 0) {
                current_->slices.push_back(
                    {index, static_cast<uint32_t>(at), static_cast<uint32_t>(got), block, base});
                // Block numbers advance by whole blocks, a final partial block counting as one, so
                // the next slice's first_block lines up with the base digests.
                block += (got + s_.block_size - 1) / s_.block_size;
                done += got;
            }
            if (got < want) break;  // the file shrank while being read: keep what is there
            // A full batch is sent at once.
            if (current_->data.size() == capacity_) submit_current();
        }
        files_[index].size = done;
        close(fd);
    }

    // Opens the file the scan saw, without following a link, and makes
    // sure it is still that file (same device and inode): a file replaced
    // after the scan is never read under the scanned name. Returns -1 when
    // the file is left out.
    int open_checked(ScannedEntry const& se) {
        uint32_t index = static_cast<uint32_t>(&se - scanned_.data());
        int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        // Linux refuses O_NOATIME with EPERM on files the caller does not own, hence the retry
        // without it.
        int fd = open(se.source_path.c_str(), flags | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = open(se.source_path.c_str(), flags);
        if (fd < 0) {
            // ELOOP comes from O_NOFOLLOW: a symbolic link now stands at the path.
            if (errno == ELOOP)
                replaced(index);
            else
                fail(index, errno);
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != se.device || st.st_ino != se.inode) {
            close(fd);
            replaced(index);
            return -1;
        }
        // Non-blocking only so that a fifo put in its place could not hang
        // the open; reads of the checked file block as usual.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    void replaced(uint32_t index) {
        files_[index].failed = true;
        print_diagnostic("\"" + scanned_[index].source_path +
                         "\" was replaced after it was scanned; skipped");
        defect_ = true;
    }

    void fail(uint32_t index, int err) {
        files_[index].failed = true;
        std::string const& path = scanned_[index].source_path;
        // A file gone since the scan is skipped without marking a defect, unless it was named as a
        // source, which ends the run. Any other error skips the file and marks the outcome
        // defective.
        if (err == ENOENT || err == ENOTDIR) {
            if (scanned_[index].named)
                throw KvfdError("source \"" + path + "\" vanished: " + errno_text(err));
            print_diagnostic("\"" + path + "\" vanished; skipped");
        } else {
            print_diagnostic("cannot read \"" + path + "\": " + errno_text(err) + "; skipped");
            defect_ = true;
        }
    }

    std::unique_ptr<Batch> new_batch() {
        auto b = std::make_unique<Batch>();
        // Reuses buffers handed back by write_front, so batch memory is not allocated afresh each
        // time.
        if (!free_buffers_.empty()) {
            b->data = std::move(free_buffers_.back());
            free_buffers_.pop_back();
            b->data.clear();
        }
        b->data.reserve(capacity_);
        return b;
    }

    void submit_current() {
        if (!current_ || current_->slices.empty()) return;
        while (in_flight_.size() >= max_in_flight_) write_front();
        auto batch = std::shared_ptr<Batch>(current_.release());
        in_flight_.push_back(pool_.submit([this, batch]() mutable { return process(batch); }));
    }

    // Worker side: hash, dedup, compress, encrypt.
    BatchResult process(std::shared_ptr<Batch> const& batch) {
        BatchResult r;
        BlockHasher::Context ctx(hasher_);
        size_t ds = hasher_.size();
        size_t bs = s_.block_size;
        std::vector<uint8_t> digests;
        std::vector<BlockTable::Request> requests;
        std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length in batch data
        for (auto const& sl : batch->slices) {
            // One span per block, in slice order; digests, requests, answers and ids all follow
            // this same order.
            for (size_t off = 0, k = 0; off < sl.length; off += bs, ++k) {
                uint32_t len = static_cast<uint32_t>(std::min<size_t>(bs, sl.length - off));
                spans.emplace_back(sl.data_offset + static_cast<uint32_t>(off), len);
            }
        }
        digests.resize(spans.size() * ds);
        for (size_t i = 0; i < spans.size(); ++i)
            ctx.digest(batch->data.data() + spans[i].first, spans[i].second,
                       digests.data() + i * ds);
        size_t i = 0;
        for (auto const& sl : batch->slices) {
            for (size_t off = 0, k = 0; off < sl.length; off += bs, ++k, ++i) {
                size_t b = sl.first_block + k;
                // A block counts as kept when the base file has a block at the same position with
                // the same digest; its request then carries false as the second field.
                bool kept =
                    sl.base_digests && (b + 1) * ds <= sl.base_digests->size() &&
                    std::memcmp(sl.base_digests->data() + b * ds, digests.data() + i * ds, ds) == 0;
                requests.push_back({digests.data() + i * ds, !kept});
            }
        }
        std::vector<BlockTable::Answer> answers;
        // Each answer gives the block's id and whether this batch must store it.
        table_.lookup(requests, answers);
        // The pack holds the blocks this batch stores. When that is every
        // block (the usual case of a full archive), the batch data is the
        // pack as it is; otherwise the stored blocks are gathered.
        bool all_new =
            std::all_of(answers.begin(), answers.end(), [](auto const& a) { return a.must_store; });
        // One gather buffer per worker thread, reused across batches.
        thread_local std::vector<uint8_t> gathered;
        gathered.clear();
        r.ids.reserve(answers.size());
        for (size_t k = 0; k < answers.size(); ++k) {
            r.ids.push_back(answers[k].id);
            if (!answers[k].must_store) continue;
            // Locations are offsets in the pack's raw data: the batch offsets when the batch is
            // stored as it is, otherwise the offsets in the gathered data. The pack number is
            // filled in by write_front.
            uint32_t offset = all_new ? spans[k].first : static_cast<uint32_t>(gathered.size());
            r.claims.emplace_back(answers[k].id, BlockLocation{NO_PACK, offset, spans[k].second});
            if (!all_new)
                gathered.insert(gathered.end(), batch->data.data() + spans[k].first,
                                batch->data.data() + spans[k].first + spans[k].second);
        }
        uint8_t const* raw = all_new ? batch->data.data() : gathered.data();
        size_t raw_size = all_new ? batch->data.size() : gathered.size();
        r.raw_size = static_cast<uint32_t>(raw_size);
        // No frame is made when no block needs storing; write_front then writes nothing for this
        // batch.
        if (!r.claims.empty())
            r.frame = seal_frame(FrameKind::Pack, raw, raw_size, s_.level, cipher_, id_);
        // The batch travels back in the result so that write_front can read its slices and recycle
        // its buffer.
        r.batch.reset(new Batch(std::move(*batch)));
        return r;
    }

    // Main thread: write the oldest finished batch.
    void write_front() {
        // Waits for the oldest future, so frames reach the sink, and block ids reach each file, in
        // submission order.
        BatchResult r = in_flight_.front().get();
        in_flight_.pop_front();
        if (!r.frame.empty()) {
            uint32_t pack = static_cast<uint32_t>(packs_.size());
            // Records where the frame starts in the sink, its size without the frame header and
            // its raw size.
            packs_.push_back({sink_.offset(),
                              static_cast<uint32_t>(r.frame.size() - FRAME_HEADER_SIZE),
                              r.raw_size});
            sink_.write(r.frame.data(), r.frame.size());
            // Claims get their final location only now that the pack number is known.
            for (auto& c : r.claims) {
                c.second.pack = pack;
                table_.set_location(c.first, c.second);
            }
        }
        size_t k = 0;
        uint64_t bytes = 0;
        for (auto const& sl : r.batch->slices) {
            // Each slice consumes as many ids as process produced for it: one per block, rounding
            // up.
            size_t n = (sl.length + s_.block_size - 1) / s_.block_size;
            auto& list = blocks_[sl.entry];
            list.insert(list.end(), r.ids.begin() + static_cast<long>(k),
                        r.ids.begin() + static_cast<long>(k + n));
            k += n;
            bytes += sl.length;
        }
        free_buffers_.push_back(std::move(r.batch->data));
        // Progress counts every byte read, whether it was stored or not.
        progress_.add(bytes);
    }

    std::vector<ScannedEntry>& scanned_;
    BlockHasher const& hasher_;
    Cipher const* cipher_;
    ArchiveId const& id_;
    PackSettings const& s_;
    BlockTable& table_;
    std::vector<PackInfo>& packs_;
    Sink& sink_;
    Progress& progress_;
    Index const* base_ = nullptr;
    std::unordered_map<std::string, size_t> base_files_;
    size_t capacity_ = 0, max_in_flight_ = 2;
    std::vector<FileState> files_;
    std::vector<std::vector<uint32_t>> blocks_;
    std::unique_ptr<Batch> current_;
    std::deque<std::future<BatchResult>> in_flight_;
    std::vector<UninitBuffer> free_buffers_;
    bool defect_ = false;
    ThreadPool pool_;  // last: joined first, while the members above still exist
};

}  // namespace

// Builds a pipeline for this one call; all its state lives only for the run.
PackOutcome pack_entries(std::vector<ScannedEntry>& scanned, Index const* base,
                         BlockHasher const& hasher, Cipher const* cipher,
                         ArchiveId const& archive_id, PackSettings const& settings,
                         BlockTable& table, std::vector<PackInfo>& packs, Sink& sink,
                         Progress& progress) {
    PackPipeline pipeline(scanned, base, hasher, cipher, archive_id, settings, table, packs, sink,
                          progress);
    return pipeline.run();
}

}  // namespace kvfd
