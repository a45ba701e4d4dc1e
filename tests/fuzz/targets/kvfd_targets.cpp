// kvfd's readers: the archive, the meta file and the list files.
//
// Archives and meta files carry SHA-256 sums of their index; the targets
// put the right sum into each input before reading it, so that the fuzzer's
// changes reach the index parser instead of stopping at the sum.

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive_format.h"
#include "archive_reader.h"
#include "byte_codec.h"
#include "errors.h"
#include "list_file.h"
#include "meta_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/targets.h"

namespace {

// The number the next open file would get.
int lowest_free_fd() {
    int const fd = dup(2);
    if (fd >= 0) close(fd);
    return fd;
}

}  // namespace

int fuzz_kvfd_archive(uint8_t const* data, size_t size) {
    static kv_fuzz::InputFile input;
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= kvfd::HEADER_SIZE + kvfd::FOOTER_SIZE) {
        uint8_t* footer = bytes.data() + size - kvfd::FOOTER_SIZE;
        uint64_t const index_offset = kvfd::get_u64(footer);
        if (index_offset <= size - kvfd::FOOTER_SIZE) {
            auto const sum = kvfd::sha256(bytes.data() + index_offset, size - kvfd::FOOTER_SIZE - index_offset);
            std::memcpy(footer + 8, sum.data(), sum.size());
        }
    }
    int const free_fd = lowest_free_fd();
    try {
        kvfd::ArchiveReader reader(input.write(bytes.data(), bytes.size()), std::nullopt);
        std::vector<uint8_t> raw, frame, scratch;
        for (uint32_t pack = 0; pack < reader.index().packs.size(); ++pack) {
            reader.read_pack(pack, raw, frame, scratch);
            KV_FUZZ_CHECK(raw.size() == reader.index().packs[pack].raw_size);
        }
    } catch (kvfd::KvfdError const&) {
    }
    // The reader's file is closed also when it rejects the archive.
    KV_FUZZ_CHECK(lowest_free_fd() == free_fd);
    return 0;
}

int fuzz_kvfd_meta(uint8_t const* data, size_t size) {
    static kv_fuzz::InputFile input;
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 32) {
        auto const sum = kvfd::sha256(bytes.data(), size - 32);
        std::memcpy(bytes.data() + size - 32, sum.data(), sum.size());
    }
    std::string const& path = input.write(bytes.data(), bytes.size());
    kvfd::looks_like_meta(path);
    try {
        kvfd::Index const index = kvfd::read_meta(path);
        // What was read writes back to a meta file that reads the same.
        std::vector<uint8_t> const rewritten = kvfd::encode_meta(index);
        kvfd::Index const again = kvfd::read_meta(input.write(rewritten.data(), rewritten.size()));
        KV_FUZZ_CHECK(kvfd::serialize_index(again) == kvfd::serialize_index(index));
    } catch (kvfd::KvfdError const&) {
    }
    return 0;
}

// The text as a source list (-c, --add) and as a name list (-f).
int fuzz_kvfd_list(uint8_t const* data, size_t size) {
    static kv_fuzz::InputFile input;
    std::string const text = kv_fuzz::as_text(data, size);
    try {
        for (auto const& spec : kvfd::parse_list_text(text, "list")) {
            std::string const name = kvfd::normalize_name(spec.name);
            KV_FUZZ_CHECK(kvfd::normalize_name(name) == name);
        }
    } catch (kvfd::KvfdError const&) {
    }
    std::string const& path = input.write(text);
    try {
        kvfd::is_list_file(path);
        for (auto const& name : kvfd::read_name_list(path)) KV_FUZZ_CHECK(!name.empty());
    } catch (kvfd::KvfdError const&) {
    }
    return 0;
}
