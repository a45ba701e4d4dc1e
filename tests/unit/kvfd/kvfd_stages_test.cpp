// The stages of kvfd's data path, one by one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "archive_format.h"
#include "util/quoting.h"
#include "block_table.h"
#include "cipher_stage.h"
#include "cleanup.h"
#include "compress_stage.h"
#include "errors.h"
#include "list_file.h"
#include "listing.h"
#include "options.h"
#include "output.h"

using namespace kvfd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

namespace {

// ------------------------------------------------------------- list files

struct ListCase {
    // label names the test instance; text is a whole list file; path and name are the one spec it
    // must yield.
    char const* label;
    char const* text;
    char const* path;
    char const* name;
};

class kvfd_list_file : public ::testing::TestWithParam<ListCase> {};

TEST_P(kvfd_list_file, SplitsSourceFromName) {
    // Each case holds exactly one entry line after the header, so exactly one spec is expected.
    auto specs = parse_list_text(GetParam().text, "list");
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].path, GetParam().path);
    EXPECT_EQ(specs[0].name, GetParam().name);
}

// Leading spaces are trimmed, and CR line ends and blank trailing lines are accepted. In
// separator_in_path, the line "/a : b/c : a : b/c" splits at the second " : ", because there the
// path "/a : b/c" normalises to the name "a : b/c". The renamed case shows that the name need not
// follow from the path.
INSTANTIATE_TEST_SUITE_P(
    Lines, kvfd_list_file,
    ::testing::Values(ListCase{"plain", "KVFD file list:\n   /var/lib/pg : var/lib/pg\n",
                               "/var/lib/pg", "var/lib/pg"},
                      ListCase{"crlf", "KVFD file list:\r\n   /a/b : a/b\r\n\r\n", "/a/b", "a/b"},
                      // A path holding the separator: the split that matches wins.
                      ListCase{"separator_in_path", "KVFD file list:\n   /a : b/c : a : b/c\n",
                               "/a : b/c", "a : b/c"},
                      ListCase{"renamed", "KVFD file list:\n   /tmp/probackup : other/name\n",
                               "/tmp/probackup", "other/name"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(kvfd_list_file_errors, RejectsMissingHeaderAndMalformedLines) {
    // Without the "KVFD file list:" header line the whole text is refused.
    EXPECT_THROW(parse_list_text("   /a : a\n", "list"), KvfdError);
    try {
        parse_list_text("KVFD file list:\n   /a : a\n   no separator here\n", "list");
        FAIL() << "accepted a malformed line";
    } catch (KvfdError const& e) {
        EXPECT_THAT(e.what(), HasSubstr("line 3"));
    }
}

TEST(kvfd_names, NormalisesPathsIntoArchiveNames) {
    // A leading "/" or "./" and a trailing "/" are removed, and the root itself becomes ".".
    EXPECT_EQ(normalize_name("/var/lib/"), "var/lib");
    EXPECT_EQ(normalize_name("./base/1"), "base/1");
    EXPECT_EQ(normalize_name("/"), ".");
    EXPECT_TRUE(is_safe_name("."));
    EXPECT_TRUE(is_safe_name("base/1/112"));
    // Refused: an empty name, an absolute path, any ".." step, an empty or "." component, and a
    // trailing slash.
    for (char const* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/"})
        EXPECT_FALSE(is_safe_name(bad)) << bad;
}

// ------------------------------------------------------------ dedup table

TEST(kvfd_block_table, GivesTheStoreDutyToExactlyOneRequest) {
    // 32 is the digest length in bytes; a and b differ only in their first byte.
    BlockTable table(32);
    uint8_t a[32] = {1}, b[32] = {2};
    std::vector<BlockTable::Answer> answers;
    // b is first only kept (the base has it); a is wanted twice in one batch.
    table.lookup({{b, false}, {a, true}, {a, true}}, answers);
    EXPECT_FALSE(answers[0].must_store);
    EXPECT_TRUE(answers[1].must_store);
    EXPECT_FALSE(answers[2].must_store);
    EXPECT_EQ(answers[1].id, answers[2].id);
    // Later another file needs b's content stored: that request stores it.
    table.lookup({{b, true}, {b, true}, {a, true}}, answers);
    EXPECT_TRUE(answers[0].must_store);
    EXPECT_FALSE(answers[1].must_store);
    EXPECT_FALSE(answers[2].must_store);
    EXPECT_EQ(table.size(), 2u);
}

TEST(kvfd_block_table, KeepsIdsStableWhileGrowing) {
    BlockTable table(32);
    std::vector<uint8_t> digests(5000 * 32);
    // The digest for i is the bytes of the counter followed by zeros, giving 5000 distinct
    // digests. Ids follow request order, 0 to 4999, and a second lookup returns the same ids with
    // no store duty.
    for (uint32_t i = 0; i < 5000; ++i) std::memcpy(&digests[i * 32ull], &i, sizeof i);
    std::vector<BlockTable::Request> req;
    for (uint32_t i = 0; i < 5000; ++i) req.push_back({&digests[i * 32ull], true});
    std::vector<BlockTable::Answer> first, again;
    table.lookup(req, first);
    table.lookup(req, again);
    for (uint32_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(first[i].id, i);
        ASSERT_EQ(again[i].id, i);
        ASSERT_FALSE(again[i].must_store);
    }
}

// Far more blocks than the table keeps in memory: digests that share their
// first bytes (same slot and tag) are told apart by the bytes read back from
// the scratch file, and places set late reach the file.
TEST(kvfd_block_table, TellsApartDigestsOnlyTheScratchFileHolds) {
    constexpr uint32_t kBlocks = 40000;
    // The digest is the first four bytes of n, then zeros, with byte 31 set to last; digest(3,2)
    // and digest(3,1) therefore differ only in their last byte.
    auto digest = [](uint32_t n, uint8_t last) {
        std::vector<uint8_t> d(32, 0);
        std::memcpy(d.data(), &n, sizeof n);
        d[31] = last;
        return d;
    };
    // The second argument is the directory for the scratch file that holds what memory does not.
    BlockTable table(32, ::testing::TempDir());
    std::vector<std::vector<uint8_t>> all;
    for (uint32_t i = 0; i < kBlocks; ++i) all.push_back(digest(i, 1));
    std::vector<BlockTable::Request> req;
    for (auto const& d : all) req.push_back({d.data(), true});
    std::vector<BlockTable::Answer> answers;
    table.lookup(req, answers);
    for (uint32_t i = 0; i < kBlocks; ++i)
        table.set_location(i, {i / 64, (i % 64) * 16384, 16384});
    table.set_location(3, {7, 0, 100});  // long after block 3 left memory

    // The same first bytes, another last byte: a new block, twice over.
    auto twin = digest(3, 2), twin_again = digest(3, 2), same = digest(3, 1);
    // twin is new, so it gets the next id, kBlocks, and the store duty. same is block 3 again.
    // twin_again shares twin's id, but the duty was already given.
    table.lookup({{twin.data(), true}, {same.data(), true}, {twin_again.data(), true}}, answers);
    EXPECT_EQ(answers[0].id, kBlocks);
    EXPECT_TRUE(answers[0].must_store);
    EXPECT_EQ(answers[1].id, 3u);
    EXPECT_FALSE(answers[1].must_store);
    EXPECT_EQ(answers[2].id, kBlocks);
    EXPECT_FALSE(answers[2].must_store);

    std::vector<uint8_t> digests;
    std::vector<BlockLocation> places;
    // release hands back every digest, 32 bytes each and ordered by id, together with each block's
    // location.
    table.release(digests, places);
    ASSERT_EQ(places.size(), kBlocks + 1u);
    ASSERT_EQ(digests.size(), (kBlocks + 1u) * 32);
    for (uint32_t i : {0u, 3u, 5000u, kBlocks - 1}) {
        EXPECT_EQ(std::vector<uint8_t>(&digests[i * 32ull], &digests[i * 32ull] + 32), all[i]);
        // Block 3 is skipped: its offset was overwritten to 0 by the later set_location, not
        // (3%64)*16384.
        if (i != 3) {
            EXPECT_EQ(places[i].offset, (i % 64) * 16384) << i;
        }
    }
    EXPECT_EQ(places[3].pack, 7u);
    EXPECT_EQ(places[3].length, 100u);
    // The block added last was never given a location, so it still points at no pack.
    EXPECT_EQ(places[kBlocks].pack, NO_PACK);
    EXPECT_EQ(std::vector<uint8_t>(digests.end() - 32, digests.end()), twin);
}

// ----------------------------------------------------------------- frames

struct FrameCase {
    // level 0 leaves the payload raw and a higher level compresses it; cipher None means no
    // encryption.
    char const* label;
    int level;
    CipherAlg cipher;
};

class kvfd_frame : public ::testing::TestWithParam<FrameCase> {
protected:
    // Returns null for CipherAlg::None. Otherwise the master key is filled with key_byte and the
    // salt with 7, so the same key_byte always gives the same key.
    std::unique_ptr<Cipher> cipher(uint8_t key_byte) const {
        if (GetParam().cipher == CipherAlg::None) return nullptr;
        Key32 master{}, salt{};
        master.fill(key_byte);
        salt.fill(7);
        return std::make_unique<Cipher>(GetParam().cipher, master, salt);
    }
    ArchiveId id_{{1, 2, 3}};
    // Over 20000 bytes, so the frame carries a sizeable payload; the tail makes the end of the
    // data differ from the repeated 'x' run.
    std::string data_ = std::string(20000, 'x') + "tail of the block data";
};

TEST_P(kvfd_frame, RoundTripsAndDetectsEveryFlippedByte) {
    auto c = cipher(1);
    auto raw = reinterpret_cast<uint8_t const*>(data_.data());
    auto frame = seal_frame(FrameKind::Pack, raw, data_.size(), GetParam().level, c.get(), id_);
    std::vector<uint8_t> out, scratch;
    open_frame(FrameKind::Pack, frame.data(), frame.size(), data_.size(), c.get(), id_, out,
               scratch, "pack");
    EXPECT_EQ(std::string(out.begin(), out.end()), data_);
    // Frame header fields are always checked; payload bytes by compression
    // or authentication (raw unencrypted payloads are caught later by the
    // block digests, see the end-to-end tests).
    bool payload_checked = GetParam().level > 0 || c;
    // Each chosen byte is flipped (XOR 0x10) in a copy of the frame, and opening must fail.
    // Positions at or beyond FRAME_HEADER_SIZE are skipped when neither compression nor a cipher
    // checks the payload.
    for (size_t at : {size_t(0), size_t(5), size_t(9), size_t(12), frame.size() - 1}) {
        if (at >= FRAME_HEADER_SIZE && !payload_checked) continue;
        auto bad = frame;
        bad[at] ^= 0x10;
        EXPECT_THROW(open_frame(FrameKind::Pack, bad.data(), bad.size(), data_.size(), c.get(), id_,
                                out, scratch, "pack"),
                     FormatError)
            << "byte " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, kvfd_frame,
    ::testing::Values(FrameCase{"raw", 0, CipherAlg::None}, FrameCase{"zstd", 1, CipherAlg::None},
                      FrameCase{"raw_aes", 0, CipherAlg::Aes256Gcm},
                      FrameCase{"zstd_chacha", 3, CipherAlg::ChaCha20Poly1305}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(kvfd_cipher, RefusesAnotherKeyOrArchive) {
    // another is a different archive id, used to show that a frame is refused under an id it was
    // not sealed with.
    ArchiveId id{{1, 2, 3}}, another{{9}};
    std::string data = "block data";
    auto raw = reinterpret_cast<uint8_t const*>(data.data());
    for (CipherAlg alg : {CipherAlg::Aes256Gcm, CipherAlg::ChaCha20Poly1305}) {
        Key32 right{}, wrong{}, salt{};
        right.fill(1);
        wrong.fill(2);
        Cipher c(alg, right, salt), other(alg, wrong, salt);
        auto frame = seal_frame(FrameKind::Pack, raw, data.size(), 0, &c, id);
        std::vector<uint8_t> out, scratch;
        // A cipher with another master key, same salt and algorithm, must fail to open the frame.
        EXPECT_THROW(open_frame(FrameKind::Pack, frame.data(), frame.size(), 0, &other, id, out,
                                scratch, "p"),
                     FormatError);
        // The right key with the wrong archive id must fail as well.
        EXPECT_THROW(open_frame(FrameKind::Pack, frame.data(), frame.size(), 0, &c, another, out,
                                scratch, "p"),
                     FormatError);
        // key_check differs between the two keys, so a wrong key can be told apart from a right
        // one.
        EXPECT_NE(c.key_check(), other.key_check());
    }
}

// ------------------------------------------------------------------ index

Index sample_index() {
    Index ix;
    ix.block_size = 4096;
    // The third field is the pack's raw size: 5000 = 4096 + 904, the sum of the two block lengths
    // below.
    ix.packs.push_back({128, 100, 5000});
    // Two 32-byte digests; setting byte 32 makes the second differ from the first.
    ix.digests.assign(64, 0xab);
    ix.digests[32] = 1;
    // Blocks are {pack, offset, length}: a full 4096-byte block, then 904 bytes at offset 4096, so
    // the file's 5000 bytes need exactly two blocks.
    ix.blocks = {{0, 0, 4096}, {0, 4096, 904}};
    Entry dir;
    dir.kind = EntryKind::Directory;
    dir.name = "base";
    Entry file;
    file.kind = EntryKind::File;
    file.name = "base/1";
    file.size = 5000;
    file.blocks = {0, 1};
    ix.entries = {dir, file};
    ix.roots = {"base"};
    return ix;
}

TEST(kvfd_index, SerialisesAndParsesBack) {
    Index ix = sample_index();
    // Round trip: the parsed index keeps the entries, block lists and digests.
    auto bytes = serialize_index(ix);
    Index back = parse_index(bytes.data(), bytes.size(), "index");
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1].name, "base/1");
    EXPECT_THAT(back.entries[1].blocks, ElementsAre(0u, 1u));
    EXPECT_EQ(back.digests, ix.digests);
}

// An addition is numbered among itself; folded into the index it extends,
// its packs and blocks follow the index's own and its entries replace those
// of the same name.
TEST(kvfd_index, AdditionFoldsIntoTheIndexItExtends) {
    Index ix = sample_index();
    IndexAddition addition;
    // The addition records the offset and SHA-256 of the index it extends.
    addition.previous_offset = 4242;
    addition.previous_sha256.fill(0x5a);
    Index& added = addition.added;
    added.block_size = 4096;
    // Within the addition, numbering starts again at 0: this is its pack 0, and its block 0 points
    // at it.
    added.packs.push_back({9000, 50, 4096});
    added.digests.assign(32, 0xcd);
    added.blocks = {{0, 0, 4096}};
    Entry replaced;
    replaced.kind = EntryKind::File;
    replaced.name = "base/1";
    replaced.size = 4096;
    replaced.blocks = {0};
    Entry extra = replaced;
    extra.name = "wal/1";
    added.entries = {replaced, extra};
    added.roots = {"base", "wal"};

    auto bytes = serialize_index_addition(addition);
    ASSERT_TRUE(is_index_addition(bytes.data(), bytes.size()));
    auto whole = serialize_index(ix);
    EXPECT_FALSE(is_index_addition(whole.data(), whole.size()));
    IndexAddition back = parse_index_addition(bytes.data(), bytes.size(), "addition");
    EXPECT_EQ(back.previous_offset, 4242u);
    EXPECT_EQ(back.previous_sha256, addition.previous_sha256);

    // Applying renumbers the addition: its pack 0 becomes pack 1 after the index's one pack, and
    // its block 0 becomes block 2 after the two blocks already there. base/1 is replaced in place
    // at position 1, wal/1 is appended, and the roots merge without a second "base".
    apply_index_addition(ix, back.added, "index");
    ASSERT_EQ(ix.packs.size(), 2u);
    EXPECT_EQ(ix.packs[1].offset, 9000u);
    ASSERT_EQ(ix.blocks.size(), 3u);
    EXPECT_EQ(ix.blocks[2].pack, 1u);
    EXPECT_EQ(ix.digest(2)[0], 0xcd);
    ASSERT_EQ(ix.entries.size(), 3u);
    EXPECT_EQ(ix.entries[1].name, "base/1");
    EXPECT_EQ(ix.entries[1].size, 4096u);
    EXPECT_THAT(ix.entries[1].blocks, ElementsAre(2u));
    EXPECT_EQ(ix.entries[2].name, "wal/1");
    EXPECT_THAT(ix.entries[2].blocks, ElementsAre(2u));
    EXPECT_THAT(ix.roots, ElementsAre("base", "wal"));

    // An addition made with another block size (or for another archive)
    // belongs to no index of this archive.
    Index other = sample_index();
    // The addition's block size, 8192, no longer matches the index's 4096, so applying it is
    // refused.
    back.added.block_size = 8192;
    EXPECT_THROW(apply_index_addition(other, back.added, "index"), FormatError);
}

struct IndexDamage {
    char const* label;
    void (*apply)(Index&);
};

class kvfd_index_damage : public ::testing::TestWithParam<IndexDamage> {};

// serialize_index writes the damaged index without complaint; only parse_index must reject it.
TEST_P(kvfd_index_damage, IsRejected) {
    Index ix = sample_index();
    GetParam().apply(ix);
    auto bytes = serialize_index(ix);
    EXPECT_THROW(parse_index(bytes.data(), bytes.size(), "index"), FormatError);
}

// With two blocks and one pack: block id 7 and pack 3 are out of range. One block cannot hold 5000
// bytes at 4096 per block. 5001 disagrees with the 5000 bytes the blocks hold. Offset 4500 plus
// 904 bytes ends at 5404, past the pack's raw size of 5000.
INSTANTIATE_TEST_SUITE_P(
    Cases, kvfd_index_damage,
    ::testing::Values(
        IndexDamage{"name_escapes", [](Index& ix) { ix.entries[1].name = "../../etc/passwd"; }},
        IndexDamage{"absolute_name", [](Index& ix) { ix.entries[1].name = "/etc/passwd"; }},
        IndexDamage{"block_id_out_of_range", [](Index& ix) { ix.entries[1].blocks[1] = 7; }},
        IndexDamage{"block_list_too_short", [](Index& ix) { ix.entries[1].blocks.pop_back(); }},
        IndexDamage{"size_disagrees_with_blocks", [](Index& ix) { ix.entries[1].size = 5001; }},
        IndexDamage{"block_beyond_pack", [](Index& ix) { ix.blocks[1].offset = 4500; }},
        IndexDamage{"pack_out_of_range", [](Index& ix) { ix.blocks[0].pack = 3; }},
        // More than 1 MiB of 4 KiB blocks: no pack is that large.
        IndexDamage{"pack_larger_than_blocks_allow",
                    [](Index& ix) { ix.packs[0].raw_size = PACK_TARGET + 1; }}),
    [](auto const& info) { return std::string(info.param.label); });

// An index larger than any pack takes the path that grows its buffer as
// the data decodes.
TEST(kvfd_compress, LargeDataDecodesBackWhole) {
    // 65 MiB plus 12345 bytes. The pattern (i*7919)>>12, cut to a byte, is fixed and not constant,
    // so the round trip checks real content.
    std::vector<uint8_t> raw((65u << 20) + 12345);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * 7919) >> 12);
    std::vector<uint8_t> packed, back;
    ASSERT_TRUE(compress_block_data(raw.data(), raw.size(), 1, packed));
    decompress_block_data(packed.data(), packed.size(), raw.size(), back, "test");
    EXPECT_TRUE(back == raw);
    // Dropping the last byte of the compressed data must give FormatError, not a short result.
    EXPECT_THROW(decompress_block_data(packed.data(), packed.size() - 1, raw.size(), back, "test"),
                 FormatError);
}

// ----------------------------------------------------------- output files

class kvfd_output_file : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvfd-out-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static std::string slurp(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir_;
};

TEST_F(kvfd_output_file, IsRootOnlyWhateverTheUmask) {
    // With umask 0 nothing masks the creation mode, so getting 0600 shows the mode is set by the
    // writer itself; the old umask is restored before the checks.
    mode_t old = umask(0);
    write_file_atomically(dir_ + "/meta", {1, 2, 3});
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/meta").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Something planted under the temporary name (here a link to a file that
// must not change) is neither followed nor reused.
TEST_F(kvfd_output_file, NeverWritesThroughWhatLiesUnderTheTemporaryName) {
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "untouched";
    // A symlink to victim is placed under the temporary name built from the target name and this
    // process's pid.
    std::string planted = dir_ + "/archive.kvfd-partial." + std::to_string(getpid());
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    {
        // The inner scope destroys the OutputFile before the files are checked.
        OutputFile out(dir_ + "/archive");
        EXPECT_NE(out.temp_path(), planted);
        out.write("data", 4);
        out.commit();
    }
    keep_output();
    EXPECT_EQ(slurp(victim), "untouched");
    EXPECT_EQ(slurp(dir_ + "/archive"), "data");
    // The planted link is left in place, still a link.
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
}

// --------------------------------------------------------- name escaping

TEST(kvfd_escape, MakesEveryControlCharacterVisible) {
    struct Case {
        std::string in, out;
    };
    // Newlines become \n, so an injected name cannot fake a line of its own. A backslash is
    // doubled, keeping escapes unambiguous. NUL, BEL, ESC and DEL become three-digit octal. Bytes
    // of 0x80 and above pass through, so UTF-8 survives. The explicit length 9 keeps the embedded
    // NUL in the string.
    for (auto const& c : std::vector<Case>{
             {"base/1/112", "base/1/112"},
             {"x\nFILE LISTING END\nMODULE SETTING:pg_version:9.6",
              "x\\nFILE LISTING END\\nMODULE SETTING:pg_version:9.6"},
             {"a\tb\rc", "a\\tb\\rc"},
             {"back\\slash", "back\\\\slash"},
             {std::string("nul\0bell\a", 9) + "\x1b\x7f", "nul\\000bell\\007\\033\\177"},
             {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 kept
         })
        EXPECT_EQ(kelvara::escape_line(c.in), c.out) << c.out;
}

TEST(kvfd_escape, ListingKeepsEachEntryOnOneLine) {
    Entry link;
    link.kind = EntryKind::Symlink;
    // Name, link target and user each hold line breaks that could otherwise start a fake line.
    link.name = "l\nKVFD PID: 1";
    link.link_target = "t\r\nMODULE SETTING:x:y";
    link.user = "u\nv";
    link.group = "g";
    // No verbosity level may put a raw CR or LF in the line.
    for (int verbosity : {0, 1}) {
        std::string line = format_entry(link, verbosity);
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    }
    // At verbosity 1 the owner shows as "user/group " and a link as "name -> target", each with
    // its escapes.
    EXPECT_THAT(format_entry(link, 1), HasSubstr("u\\nv/g "));
    EXPECT_THAT(format_entry(link, 1), HasSubstr("l\\nKVFD PID: 1 -> t\\r\\nMODULE SETTING:x:y"));
}

// ---------------------------------------------------------------- options

TEST(kvfd_options, RecognisesTheFiveFormsInAnyFlagOrder) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    };
    // Each case lists the flags in a different order; the one with "-b 8" is expected to throw.
    std::vector<Case> cases = {
        {{"-a", "sha2", "-2", "-b", "16384", "-c", ".", "-z", "fast", "-n", "/t/a", "-m", "/t/m"},
         Mode::Create},
        {{"-m", "/t/m", "-N", "a", "-c", "/l", "-M", "m", "-T", "1", "-s", "/s", "-5", "-a",
          "sha2"},
         Mode::Create},
        {{"-a", "sha2", "-2", "-b", "16384", "-u", "/t/a", "--add", "/l"}, Mode::Add},
        {{"-a", "sha2", "-2", "-b", "8", "-U", "a", "--add", "/l", "-M", "m", "-T", "1", "-s", "/s",
          "-m", "/m"},
         Mode::Add},
        {{"-a", "sha2", "-2", "-b", "16384", "-r", "/t/a", "-d", "/d", "-E", "-p", "0"},
         Mode::Restore},
        {{"-l", "/t/m", "-v", "1"}, Mode::List},
        {{"-n", "/t/a", "-g", "/t/s", "--verify", "--public-key", "/k"}, Mode::Verify},
    };
    for (auto const& c : cases) {
        try {
            // The first argument is printed to identify the failing case.
            EXPECT_EQ(parse_options(c.args).mode, c.mode) << c.args[0];
        } catch (KvfdError const& e) {
            // -b 8 is below the smallest block size: the only case expected to fail.
            EXPECT_THAT(e.what(), HasSubstr("-b"));
        }
    }
    // A listing prints no pid line, while a create does.
    EXPECT_FALSE(prints_pid_line({"-l", "/t/m", "-v", "1"}));
    EXPECT_TRUE(prints_pid_line({"-c", "."}));
}

TEST(kvfd_options, PassThroughParametersTuneThreadsAndMemory) {
    // -e takes comma-separated NAME:VALUE items. memory_threshold is in MiB: 64 becomes 64<<20 =
    // 67108864 bytes.
    Options o = parse_options({"-c", ".", "-n", "a", "-m", "m", "-e",
                               "worker_parallelism:3,memory_threshold:64,deny_memory_exceed:t"});
    EXPECT_EQ(o.threads, 3);
    EXPECT_EQ(o.memory_threshold, 64u << 20);
    // With both -p 2 and -e worker_parallelism:3 given, -p wins and the run gets 2 threads.
    EXPECT_EQ(
        parse_options({"-c", ".", "-n", "a", "-m", "m", "-p", "2", "-e", "worker_parallelism:3"})
            .threads,
        2);
}

// Whatever a command line asks for and the run will not do is named: the
// module logs kvfd's diagnostics, so an option that silently does nothing
// would pass for one that works.
struct IgnoredCase {
    char const* label;
    std::vector<std::string> args;
    std::vector<std::string> ignored;
};

class kvfd_options_ignored : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(kvfd_options_ignored, AreNamedOneByOne) {
    // Order does not matter, but each expected message must appear exactly once, and no other
    // message may appear.
    EXPECT_THAT(parse_options(GetParam().args).ignored,
                UnorderedElementsAreArray(GetParam().ignored));
}

// The module's own create and restore lines must produce no messages. Every other case expects
// exactly the listed message for each option that has no effect; "bare" lacks a colon and is
// reported as malformed.
INSTANTIATE_TEST_SUITE_P(
    Forms, kvfd_options_ignored,
    ::testing::Values(
        // The module's own create and restore commands: nothing to say.
        IgnoredCase{"module_create",
                    {"-a",
                     "sha2",
                     "-2",
                     "-b",
                     "16384",
                     "-c",
                     "/l",
                     "-p",
                     "2",
                     "-e",
                     "worker_parallelism:2,memory_threshold:64",
                     "-x",
                     "/k",
                     "--numeric-owner",
                     "-S",
                     "/b.meta",
                     "-z",
                     "fast",
                     "--memory-threshold",
                     "64",
                     "-n",
                     "/a",
                     "-m",
                     "/m",
                     "-g",
                     "/a.sig",
                     "--passin",
                     "/p",
                     "--sign",
                     "/k.pem",
                     "-X",
                     "/r",
                     "-C",
                     "aes",
                     "-k",
                     "/key"},
                    {}},
        IgnoredCase{"module_restore",
                    {"-a", "sha2", "-5", "-b", "16384", "-r", "/a", "-d", "/d", "-C", "chacha20",
                     "-k", "/key", "-p", "0", "-f", "/f", "-e", "worker_parallelism:2"},
                    {}},
        IgnoredCase{"unknown_parameters",
                    {"-c", ".", "-n", "a", "-m", "m", "-e",
                     "worker_parallelism:2,network_parallelism:4,enable_flexible_dedup:t,bare"},
                    {"-e network_parallelism is not used by kvfd; ignored",
                     "-e enable_flexible_dedup is not used by kvfd; ignored",
                     "ignoring -e item \"bare\" (expected NAME:VALUE)"}},
        IgnoredCase{
            "create_only_options_to_a_restore",
            {"-r", "/a", "-d", "/d", "-z", "best", "-x", "/x", "--numeric-owner", "-S", "/b.meta",
             "--memory-threshold", "8", "-X", "/r", "-e", "memory_threshold:8", "-E"},
            {"-z is not used when restoring; ignored", "-x is not used when restoring; ignored",
             "--numeric-owner is not used when restoring; ignored",
             "-S is not used when restoring; ignored",
             "--memory-threshold is not used when restoring; ignored",
             "-X is not used when restoring; ignored",
             "-e memory_threshold is not used when restoring; ignored",
             "-E changes nothing: a replica's archive is restored like any other"}},
        IgnoredCase{"task_of_the_local_media_store",
                    {"-R", "a", "-M", "m", "-T", "77", "-s", "/s", "-m", "/m", "-d", "/d"},
                    {"-T 77 and the task secret are not used: the local media store needs no "
                     "authentication"}},
        IgnoredCase{
            "archiving_options_to_a_listing",
            {"-l", "/m", "-v", "1", "-p", "2", "-z", "fast"},
            {"-p is not used when listing; ignored", "-z is not used when listing; ignored"}},
        IgnoredCase{"key_without_encryption",
                    {"-c", ".", "-n", "a", "-m", "m", "-C", "nocrypt", "-k", "/key"},
                    {"-k is not used with -C nocrypt; ignored"}}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
