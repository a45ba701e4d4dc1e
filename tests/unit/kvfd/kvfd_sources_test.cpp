// Backup reads what the scan checked: a source replaced between the scan
// and the read is left out (a defect), never archived under the scanned
// name; named sources are required.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "errors.h"
#include "packer.h"
#include "source_scan.h"

using namespace kvfd;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Pack runs at level 0 (raw), so if the secret file were ever read its exact text would show up in
// the sink's bytes; the tests search for this string to prove it was not archived.
constexpr char kSecret[] = "root only: the secret that must not be archived";

// Collects everything the packer writes in one string; offset() is the number of bytes written so
// far, so each write lands where the previous one ended.
class MemorySink : public Sink {
public:
    void write(void const* data, size_t len) override {
        auto const* p = static_cast<char const*>(data);
        bytes.append(p, len);
    }
    uint64_t offset() const override { return bytes.size(); }
    std::string bytes;
};

// What one pack run yields: the outcome, the raw archive bytes from the sink and the text written
// to stderr during the run.
struct Packed {
    PackOutcome outcome;
    std::string archive_bytes;
    std::string diagnostics;
};

class kvfd_sources : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so each test gets its own tree: pg/a and pg/sub/b
        // inside the source that gets named, and secret outside it.
        char tmpl[] = "/tmp/kvfd-src-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/pg/sub");
        put(root_ + "/pg/a", "postgres data a");
        put(root_ + "/pg/sub/b", "postgres data b");
        put(root_ + "/secret", kSecret);
    }
    void TearDown() override { fs::remove_all(root_); }

    static void put(std::string const& path, std::string const& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // The stages of a create, with `between` run after the scan and before
    // the content is read.
    Packed pack(std::vector<SourceSpec> const& specs, std::function<void()> const& between) {
        // The scan fixes which entries exist; between() then changes the file system, so the later
        // read has to notice that what it opens is no longer what was scanned.
        ScanResult scanned = scan_sources(specs, ScanOptions{});
        between();
        BlockHasher hasher(HashAlg::Sha256);
        BlockTable table(hasher.size());
        std::vector<PackInfo> packs;
        PackSettings settings;
        settings.block_size = 4096;
        settings.level = 0;  // raw, so that the sink shows what was read
        ArchiveId id{};
        MemorySink sink;
        Progress progress("Packed: ", scanned.total_bytes);
        Packed out;
        testing::internal::CaptureStderr();
        try {
            out.outcome = pack_entries(scanned.entries, nullptr, hasher, nullptr, id, settings,
                                       table, packs, sink, progress);
        } catch (...) {
            // Ends the capture before rethrowing, so that stderr is not left captured when a test
            // expects the exception.
            testing::internal::GetCapturedStderr();
            throw;
        }
        out.diagnostics = testing::internal::GetCapturedStderr();
        // Defects can come from either stage; OR-ing the scan's flag in lets a test check a single
        // flag.
        out.outcome.defect |= scanned.defect;
        out.archive_bytes = sink.bytes;
        return out;
    }

    // Linear search by archive name over the entries the pack produced.
    static bool has_entry(PackOutcome const& o, std::string const& name) {
        for (auto const& e : o.entries)
            if (e.name == name) return true;
        return false;
    }

    std::string root_;
};

struct Swap {
    char const* label;
    void (*apply)(std::string const& root);
    char const* left_out;  // name that must not be archived
};

class kvfd_swapped_source : public kvfd_sources, public ::testing::WithParamInterface<Swap> {};

TEST_P(kvfd_swapped_source, IsLeftOutAsADefect) {
    // Only the directory pg is named; the swapped file is one the scan found while walking it.
    auto r = pack({{root_ + "/pg", "pg"}}, [&] { GetParam().apply(root_); });
    EXPECT_TRUE(r.outcome.defect);
    EXPECT_FALSE(has_entry(r.outcome, GetParam().left_out));
    EXPECT_EQ(r.archive_bytes.find(kSecret), std::string::npos) << "archived the other file";
    EXPECT_THAT(r.diagnostics, HasSubstr("was replaced after it was scanned; skipped"));
    // The rest of the source is still archived: one bad file does not drop the named directory.
    EXPECT_TRUE(has_entry(r.outcome, "pg"));
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, kvfd_swapped_source,
    ::testing::Values(
        Swap{"file_for_link",
             [](std::string const& root) {
                 // The regular file is replaced by a symlink to the file outside the source.
                 fs::remove(root + "/pg/a");
                 fs::create_symlink(root + "/secret", root + "/pg/a");
             },
             "pg/a"},
        Swap{"file_for_another_file",
             [](std::string const& root) { fs::rename(root + "/secret", root + "/pg/a"); }, "pg/a"},
        // A directory on the way swapped for a link to one that holds a
        // file of the same name.
        Swap{"parent_for_link",
             [](std::string const& root) {
                 fs::create_directories(root + "/elsewhere");
                 fs::rename(root + "/secret", root + "/elsewhere/b");
                 fs::rename(root + "/pg/sub", root + "/pg/sub.old");
                 fs::create_symlink(root + "/elsewhere", root + "/pg/sub");
             },
             "pg/sub/b"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(kvfd_sources, FileFoundInADirectoryMayVanish) {
    // A file found while walking a directory that is gone by read time is skipped with a note but
    // no defect, unlike a replaced one.
    auto r = pack({{root_ + "/pg", "pg"}}, [&] { fs::remove(root_ + "/pg/a"); });
    EXPECT_FALSE(r.outcome.defect);
    EXPECT_FALSE(has_entry(r.outcome, "pg/a"));
    EXPECT_TRUE(has_entry(r.outcome, "pg/sub/b"));
    EXPECT_THAT(r.diagnostics, HasSubstr("vanished; skipped"));
}

TEST_F(kvfd_sources, NamedSourceIsRequired) {
    std::string a = root_ + "/pg/a";
    try {
        // A named source that vanishes between scan and read throws, and the message quotes its
        // path.
        pack({{a, "pg/a"}, {root_ + "/pg/sub", "pg/sub"}}, [&] { fs::remove(a); });
        FAIL() << "a named file that vanished before it was read was skipped";
    } catch (KvfdError const& e) {
        EXPECT_THAT(e.what(), HasSubstr("\"" + a + "\""));
    }
    try {
        // A named source already missing at the scan also throws rather than being skipped.
        scan_sources({{root_ + "/pg/gone", "pg/gone"}}, ScanOptions{});
        FAIL() << "a named file missing at the scan was skipped";
    } catch (KvfdError const& e) {
        EXPECT_THAT(e.what(), HasSubstr("\"" + root_ + "/pg/gone\" does not exist"));
    }
}

// "." stands for the restore directory: a file may not take that name.
TEST_F(kvfd_sources, OnlyADirectoryMayBeNamedDot) {
    testing::internal::CaptureStderr();
    // Stderr is captured only to keep the test output quiet; a file named "." is dropped and
    // flagged as a defect, not thrown.
    ScanResult r = scan_sources({{root_ + "/secret", "."}}, ScanOptions{});
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.defect);
}

}  // namespace
