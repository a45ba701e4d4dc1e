#include "block_table.h"

#include <cstring>

#include "byte_codec.h"

namespace kvfd {

namespace {
constexpr uint32_t kEmpty = 0xffffffffu;
// Digests are uniformly distributed: their first bytes are a good hash.
inline uint64_t slot_hash(uint8_t const* digest) {
    return get_u64(digest);
}
}  // namespace

BlockTable::BlockTable(size_t digest_size) : digest_size_(digest_size), slots_(1024, kEmpty) {}

size_t BlockTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locations_.size();
}

void BlockTable::grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, kEmpty);
    size_t mask = bigger.size() - 1;
    for (uint32_t id : slots_) {
        if (id == kEmpty) continue;
        size_t i = slot_hash(&digests_[size_t(id) * digest_size_]) & mask;
        while (bigger[i] != kEmpty) i = (i + 1) & mask;
        bigger[i] = id;
    }
    slots_.swap(bigger);
}

uint32_t BlockTable::find_or_insert(uint8_t const* digest, bool& inserted) {
    if ((locations_.size() + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    size_t i = slot_hash(digest) & mask;
    while (slots_[i] != kEmpty) {
        uint32_t id = slots_[i];
        if (std::memcmp(&digests_[size_t(id) * digest_size_], digest, digest_size_) == 0) {
            inserted = false;
            return id;
        }
        i = (i + 1) & mask;
    }
    uint32_t id = static_cast<uint32_t>(locations_.size());
    digests_.insert(digests_.end(), digest, digest + digest_size_);
    locations_.emplace_back();
    claimed_.push_back(0);
    slots_[i] = id;
    inserted = true;
    return id;
}

void BlockTable::lookup(std::vector<Request> const& requests, std::vector<Answer>& answers) {
    answers.resize(requests.size());
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < requests.size(); ++k) {
        bool inserted = false;
        uint32_t id = find_or_insert(requests[k].digest, inserted);
        bool must = requests[k].want_store && !claimed_[id];
        if (must) claimed_[id] = 1;
        answers[k] = {id, must};
    }
}

void BlockTable::set_location(uint32_t id, BlockLocation loc) {
    std::lock_guard<std::mutex> lock(mutex_);
    locations_.at(id) = loc;
}

void BlockTable::release(std::vector<uint8_t>& digests, std::vector<BlockLocation>& locations) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests = std::move(digests_);
    locations = std::move(locations_);
    std::vector<uint8_t>().swap(claimed_);
    std::vector<uint32_t>().swap(slots_);
}

uint32_t BlockTable::add_existing(uint8_t const* digest, BlockLocation loc) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool inserted = false;
    uint32_t id = find_or_insert(digest, inserted);
    if (loc.pack != NO_PACK) {
        locations_[id] = loc;
        claimed_[id] = 1;
    }
    return id;
}

}  // namespace kvfd
