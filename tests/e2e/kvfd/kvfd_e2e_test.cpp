// End-to-end behaviour of kvfd through the command lines the module writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>

#include "archive_format.h"
#include "archive_reader.h"
#include "kvfd_harness.h"

namespace fs = std::filesystem;
using namespace kvfd_test;
using ::testing::HasSubstr;

namespace {

constexpr char kKvfd[] = "/opt/kelvara/bin/kvfd";
constexpr char kHead[] = " -a sha2 -2 -b 4096";
constexpr size_t kBlock = 4096;

class kvfd_e2e : public ::testing::Test {
protected:
    void SetUp() override {
        // Only inside the private namespace of tests/support/isolated.sh.
        if (!std::getenv("KV_TEST_ROOT")) GTEST_SKIP() << "needs tests/support/isolated.sh";
        // overwrite_existing lets each test copy the build output over the copy left by the
        // previous test; without it the second test in a run would fail on the existing file.
        fs::copy_file(KVFD_BUILD_PATH, kKvfd, fs::copy_options::overwrite_existing);
        // Every path a test writes to lies under root_, so tmp_ holds all of a test's archives,
        // meta files and restore directories.
        root_ = tmp_.path();
        src_ = root_ + "/src";
        // Rebuilt for each test, since several tests edit the source tree (incremental, unreadable
        // source) and the next test must see the original fixture again.
        build_fixture(src_);
    }

    // Every kind of entry and attribute a data directory holds.
    static void build_fixture(std::string const& src) {
        fs::create_directories(src + "/data");
        fs::create_directories(src + "/empty");
        // Five and a half blocks, 22528 bytes, so big ends in a partial block; the listing test
        // expects exactly this size for data/big.
        write_file(src + "/data/big", random_bytes(5 * kBlock + kBlock / 2, 1));
        std::string block = random_bytes(kBlock, 2);
        std::string rep;
        // Eight copies of one random block: 32768 bytes whose content is a single distinct block,
        // which the deduplication test counts once.
        for (int i = 0; i < 8; ++i) rep += block;
        write_file(src + "/data/rep", rep);
        // Same content as big, so its blocks add nothing to the archive's distinct data.
        fs::copy_file(src + "/data/big", src + "/data/big_copy");
        write_file(src + "/data/zero", "");
        write_file(src + "/setuid", "#!/bin/sh\n");
        write_file(src + "/named", "owned by a named user\n");
        // A relative target, so the restored link points at the restored data/big; the listing
        // test expects "link -> data/big".
        fs::create_symlink("data/big", src + "/link");
        // The target never exists, so the link can only be stored and restored as a link, never by
        // following it.
        fs::create_symlink("/nonexistent/target", src + "/dangling");
        // These modes give an owner-only file, a set-uid file, an owner-only directory and a
        // group-readable directory; the listing test matches them as mode strings.
        chmod((src + "/data/big").c_str(), 0600);
        chmod((src + "/setuid").c_str(), 04755);
        chmod((src + "/data").c_str(), 0700);
        chmod((src + "/empty").c_str(), 0750);
        // Ids with no expected account name, which the listing shows as 1234/2345.
        chown((src + "/data/big").c_str(), 1234, 2345);
        // The owner 65534 is the one the listing prints as "nobody" and, with --numeric-owner, as
        // 65534/65534.
        chown((src + "/named").c_str(), 65534, 65534);
        // lchown changes the link's own owner, not that of data/big it points at.
        lchown((src + "/link").c_str(), 1234, 2345);
        int64_t t = 1700000000;
        // Runs after every entry exists, since creating entries inside data or the tree would
        // change directory mtimes already set; each entry gets one second more than the last, all
        // with the same non-zero nanosecond part.
        for (auto const& p : {"/data/big", "/data/rep", "/data/big_copy", "/data/zero", "/setuid",
                              "/named", "/link", "/dangling", "/data", "/empty"})
            set_mtime(src + p, t++, 123456789);
    }

    // Runs the tool from dir with "-c .", so entry names are stored relative to dir; args is
    // appended as given and must start with a space. The tests look for diagnostics in output, so
    // standard error is part of it.
    CommandResult create_dot(std::string const& dir, std::string const& args) {
        return run("cd '" + dir + "' && " + kKvfd + kHead + " -c . " + args);
    }
    CommandResult create(std::string const& args) { return create_dot(src_, args); }
    CommandResult restore(std::string const& archive, std::string const& dest,
                          std::string const& args = "") {
        // Archive and destination are single-quoted for the shell; the extra args are appended as
        // given, so they must start with a space, as in " -p 1".
        return run(std::string(kKvfd) + kHead + " -r '" + archive + "' -d '" + dest + "'" + args);
    }
    // For the name "a" this gives root_/a.kvfd; meta() gives root_/a.meta.
    std::string archive(std::string const& name) const { return root_ + "/" + name + ".kvfd"; }
    std::string meta(std::string const& name) const { return root_ + "/" + name + ".meta"; }
    std::string autonomous(std::string const& name) const {
        // Passes both paths as -n and -m, the form most tests create their archives with.
        return " -n " + archive(name) + " -m " + meta(name);
    }

    TempDir tmp_;
    std::string root_, src_;
};

// ---------------------------------------------------------------- round trip

struct RoundTripCase {
    // Passed verbatim to -z on create.
    char const* compression;
    // Passed verbatim to -p, on the create and on the restore alike.
    char const* threads;
};

class kvfd_round_trip : public kvfd_e2e, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(kvfd_round_trip, RestoresEveryEntryKindWithItsAttributes) {
    auto const& c = GetParam();
    // The thread count given here is given to the restore below as well.
    auto made = create(std::string(" -p ") + c.threads + " -z " + c.compression + autonomous("a"));
    ASSERT_EQ(made.status, 0) << made.output;
    auto back = restore(archive("a"), root_ + "/out", std::string(" -p ") + c.threads);
    ASSERT_EQ(back.status, 0) << back.output;
    // One comparison of the described trees covers every entry kind and attribute the fixture
    // sets, for each level and thread count.
    EXPECT_EQ(describe_tree(root_ + "/out"), describe_tree(src_));
}

INSTANTIATE_TEST_SUITE_P(LevelsAndThreads, kvfd_round_trip,
                         ::testing::Values(RoundTripCase{"None", "1"}, RoundTripCase{"fast", "2"},
                                           RoundTripCase{"optimal", "0"},
                                           RoundTripCase{"best", "1"}),
                         [](auto const& info) {
                             // Produces test names such as "fast_p2" or "None_p1".
                             return std::string(info.param.compression) + "_p" + info.param.threads;
                         });

// ---------------------------------------------------------------- compression

// Numbered lines of words drawn from a small vocabulary: every block is
// distinct (no deduplication helps) and zstd at 1, 6 and 15 gives clearly
// different sizes (about 31%, 27% and 24% of the input).
std::string compressible_text(size_t n) {
    // Sixteen words, picked by 4-bit fields of x through % 16.
    static char const* const kWords[] = {"alpha", "bravo", "charlie",  "delta",  "echo", "foxtrot",
                                         "golf",  "hotel", "india",    "juliet", "kilo", "lima",
                                         "mike",  "oscar", "november", "papa"};
    std::string text;
    // A fixed start value, so the text is the same on every run and the size bounds below hold
    // each time.
    uint32_t x = 12345;
    for (int row = 0; text.size() < n; ++row) {
        // One step of a linear congruential generator masked to 31 bits; the two words and the
        // number take different bit ranges of x.
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        // Zero-pads the row number to eight digits: row 7 gives "100000007", then "00000007". The
        // distinct row numbers are what keep each block distinct.
        text += std::to_string(100000000 + row).substr(1) + "|" + kWords[(x >> 8) % 16] + "|" +
                kWords[(x >> 12) % 16] + "|" + std::to_string((x >> 16) % 1000) + "\n";
    }
    // Cuts the last row so the result is exactly n bytes long.
    text.resize(n);
    return text;
}

bool holds(std::string const& haystack, std::string const& needle) {
    // True only when needle occurs as one contiguous run; the Horspool searcher keeps the scan for
    // 1 MiB needles through a 2 MiB archive short.
    return std::search(haystack.begin(), haystack.end(),
                       std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
           haystack.end();
}

TEST_F(kvfd_e2e, CompressionLevelsShrinkCompressibleDataInOrder) {
    std::string const dir = root_ + "/text";
    fs::create_directories(dir);
    // 2u << 20 is 2 MiB, 512 blocks of 4096 bytes.
    std::string const text = compressible_text(2u << 20);
    write_file(dir + "/rows", text);
    std::map<std::string, uint64_t> size;
    for (char const* level : {"None", "fast", "optimal", "best"}) {
        // One archive per level, named after the level, from the same directory and with one
        // thread, so only the level differs.
        auto made = create_dot(dir, std::string(" -p 1 -z ") + level + autonomous(level));
        ASSERT_EQ(made.status, 0) << level << "\n" << made.output;
        size[level] = file_size(archive(level));
    }
    // None stores the blocks as they are: both halves of the file lie in the
    // archive byte for byte.
    std::string const stored = read_file(archive("None"));
    // Never smaller: the stored blocks alone equal the data, and the index adds to them.
    EXPECT_GE(size["None"], text.size());
    // Each half is 1 MiB, 256 blocks; finding it whole also shows the blocks lie in file order
    // with nothing between them.
    EXPECT_TRUE(holds(stored, text.substr(0, text.size() / 2)));
    EXPECT_TRUE(holds(stored, text.substr(text.size() / 2)));
    // Each zstd level well below the data, each higher level smaller by a
    // margin.
    for (char const* level : {"fast", "optimal", "best"})
        EXPECT_LT(size[level], text.size() * 4 / 10) << level;
    // Each level must save at least 3% over the one below it: with fast at 650000 bytes, 650000 *
    // 97 / 100 is 630500, so optimal must be at most 630499.
    EXPECT_LT(size["optimal"], size["fast"] * 97 / 100);
    EXPECT_LT(size["best"], size["optimal"] * 97 / 100);
}

TEST_F(kvfd_e2e, ListFileMapsSourcesToTheirNames) {
    // A header line, then one "source : name" line per entry, each indented by three spaces; only
    // data and link are listed, both under the pg/ prefix.
    write_file(root_ + "/list",
               "KVFD file list:\n   " + src_ + "/data : pg/data\n   " + src_ + "/link : pg/link\n");
    // Started from "/", so the absolute sources in the list decide what is read, not the working
    // directory.
    auto made =
        run(std::string("cd / && ") + kKvfd + kHead + " -c " + root_ + "/list" + autonomous("a"));
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(restore(archive("a"), root_ + "/out").status, 0);
    EXPECT_EQ(describe_tree(root_ + "/out/pg/data"), describe_tree(src_ + "/data"));
    // The stored target is not rewritten by the renaming; it still reads "data/big".
    EXPECT_EQ(fs::read_symlink(root_ + "/out/pg/link"), "data/big");
    // named is in the source tree but not in the list, so it is left out.
    EXPECT_FALSE(exists(root_ + "/out/pg/named"));
}

TEST_F(kvfd_e2e, SingleFileIsStoredUnderItsPath) {
    // A single file given by its absolute path; the test expects it under that same path below the
    // restore directory.
    auto made = run(std::string("cd / && ") + kKvfd + kHead + " -c " + src_ + "/data/big" +
                    autonomous("a"));
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(restore(archive("a"), root_ + "/out").status, 0);
    // With src_ at /tmp/x/src, the file is read back from out/tmp/x/src/data/big.
    EXPECT_EQ(read_file(root_ + "/out" + src_ + "/data/big"), read_file(src_ + "/data/big"));
}

TEST_F(kvfd_e2e, RepeatedBlocksAreStoredOnce) {
    // Unique content: big (5.5 blocks) and one block of rep; plus small files.
    auto made = create(" -z None" + autonomous("a"));
    ASSERT_EQ(made.status, 0) << made.output;
    // big's 22528 bytes plus one rep block of 4096 give 26624, plus 64 for the small files'
    // content: 26688. The upper bound allows one block more; storing big_copy again would add
    // 22528 and rep's other blocks 28672.
    uint64_t unique = 6.5 * kBlock + 64;
    EXPECT_LT(file_size(archive("a")), unique + 4096) << "stored more than the distinct blocks";
    EXPECT_GT(file_size(archive("a")), unique);
}

TEST_F(kvfd_e2e, ExclusionsLeaveOutPathsAndSubtrees) {
    write_file(root_ + "/restrictions", src_ + "/named\n");
    // -x takes a comma-separated list of paths and -X a file naming one path per line; excluding
    // data drops its whole subtree.
    auto made = create(" -x /opt/kelvara/keys/master-key," + src_ + "/data," + " -X " + root_ +
                       "/restrictions" + autonomous("a"));
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(restore(archive("a"), root_ + "/out").status, 0);
    EXPECT_FALSE(exists(root_ + "/out/data"));
    EXPECT_FALSE(exists(root_ + "/out/named"));
    // setuid is still there, so the exclusions hit only the paths they name.
    EXPECT_TRUE(exists(root_ + "/out/setuid"));
}

TEST_F(kvfd_e2e, NumericOwnerStoresNumbersAndListsThem) {
    // The listing below reads the meta file; with --numeric-owner stored, named's owner shows as
    // numbers and the account name never appears.
    ASSERT_EQ(create(" --numeric-owner" + autonomous("a")).status, 0);
    auto listing = run(std::string(kKvfd) + " -l \"" + meta("a") + "\" -v 1");
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_THAT(listing.output, HasSubstr(" 65534/65534 "));
    EXPECT_THAT(listing.output, Not(HasSubstr("nobody")));
}

// ------------------------------------------------------------- output, exits

TEST_F(kvfd_e2e, PrintsPidFirstThenProgressLines) {
    auto made = create(autonomous("a"));
    ASSERT_EQ(made.status, 0);
    // The first line must be the PID line, before any progress; the signal tests read it with a
    // single fgets.
    auto lines = made.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("KVFD PID: [0-9]+"))) << lines[0];
    // The last line reports completion at 100%.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("Packed: 100% [0-9]+ of [0-9]+ bytes")))
        << lines.back();
    auto back = restore(archive("a"), root_ + "/out");
    ASSERT_EQ(back.status, 0);
    EXPECT_TRUE(std::regex_match(back.lines().front(), std::regex("KVFD PID: [0-9]+")));
    EXPECT_TRUE(
        std::regex_match(back.lines().back(), std::regex("Unpacked: 100% [0-9]+ of [0-9]+ bytes")));
}

TEST_F(kvfd_e2e, OutputFilesAreRootOnlyWhateverTheUmask) {
    // With umask 000 a plain create would leave files 0666; both outputs must still come out 0600.
    auto made =
        run("umask 000 && cd '" + src_ + "' && " + kKvfd + kHead + " -c ." + autonomous("a"));
    ASSERT_EQ(made.status, 0) << made.output;
    for (auto const& path : {archive("a"), meta("a")}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask keeps the permission and special bits and drops the file type.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

TEST_F(kvfd_e2e, UnreadableSourceGivesDefectExitAndMissingNamedOneFails) {
    // Not as root: run the tool as "nobody", for whom one file is unreadable.
    chmod(root_.c_str(), 0777);
    // Mode 0 makes setuid unreadable for the unprivileged user; named stays readable.
    chmod((src_ + "/setuid").c_str(), 0);
    write_file(root_ + "/list",
               "KVFD file list:\n   " + src_ + "/setuid : setuid\n   " + src_ + "/named : named\n");
    // The list itself must stay readable for that user.
    chmod((root_ + "/list").c_str(), 0644);
    // setpriv runs the tool with uid and gid 65534 and no supplementary groups.
    auto defect = run("cd / && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                      std::string(kKvfd) + kHead + " -c " + root_ + "/list" + autonomous("d"));
    // 100 marks a finished run that skipped unreadable sources: the archive is still written,
    // unlike the exit 1 case below.
    EXPECT_EQ(defect.status, 100) << defect.output;
    EXPECT_THAT(defect.output, HasSubstr("cannot read"));
    EXPECT_TRUE(exists(archive("d")));

    // A file named in the list is required: the backup would have a hole.
    write_file(root_ + "/list2",
               "KVFD file list:\n   " + src_ + "/named : named\n   " + src_ + "/gone : gone\n");
    auto missing =
        run(std::string("cd / && ") + kKvfd + kHead + " -c " + root_ + "/list2" + autonomous("v"));
    // A listed source that does not exist fails the whole run with exit 1, and no archive appears
    // under the final name.
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_THAT(missing.output, HasSubstr("\"" + src_ + "/gone\" does not exist"));
    EXPECT_FALSE(exists(archive("v")));
}

// Options a form has no use for are named on standard error (which the
// module logs) and the run goes on.
TEST_F(kvfd_e2e, IgnoredOptionsAreNamedAndTheRunGoesOn) {
    // -e takes a name:value pair and -E stands alone; neither changes the create.
    auto made = create(" -e network_parallelism:4 -E" + autonomous("a"));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_THAT(made.output,
                HasSubstr("kvfd: -e network_parallelism is not used by kvfd; ignored"));
    EXPECT_THAT(made.output, HasSubstr("kvfd: -E is not used when creating; ignored"));
    // -z and -E given to a restore; both are named and ignored.
    auto back = restore(archive("a"), root_ + "/out", " -z best -E");
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_THAT(back.output, HasSubstr("kvfd: -z is not used when restoring; ignored"));
    EXPECT_THAT(back.output, HasSubstr("kvfd: -E changes nothing"));
    // The ignored options leave the restored tree equal to the source.
    EXPECT_EQ(describe_tree(root_ + "/out"), describe_tree(src_));
}

struct BadCommand {
    // Used only to name the generated test.
    char const* label;
    // The whole option list after the binary, heads included.
    char const* args;
    // A substring the output must contain.
    char const* message;
};

class kvfd_bad_command : public kvfd_e2e, public ::testing::WithParamInterface<BadCommand> {};

TEST_P(kvfd_bad_command, EndsWithExitOneAndAMessage) {
    // No kHead here: each case brings its own -a, -2 and -b so bad values of those can be given.
    // -m points into root_ so the test can see that no meta file appears.
    auto r = run("cd '" + src_ + "' && " + kKvfd + " " + GetParam().args + " -m " + root_ + "/m");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(GetParam().message));
    EXPECT_TRUE(files_containing(root_, "kvfd-partial").empty());
    // A command refused at the start leaves nothing behind, neither a partial file nor the meta
    // file.
    EXPECT_FALSE(exists(root_ + "/m"));
}

// The last two cases use server mode (-M, -N, -T, -s) without -n; unsafe_media_name puts ".." into
// the -N name.
INSTANTIATE_TEST_SUITE_P(
    Options, kvfd_bad_command,
    ::testing::Values(
        BadCommand{"unknown_flag", "-a sha2 -2 -b 4096 -c . --frobnicate -n /tmp/x",
                   "unknown option"},
        BadCommand{"missing_destination", "-a sha2 -2 -b 4096 -c .", "destination"},
        BadCommand{"bad_compression", "-a sha2 -2 -b 4096 -c . -z ultra -n /tmp/kvfd-x",
                   "compression"},
        BadCommand{"bad_hash", "-a md5 -2 -b 4096 -c . -n /tmp/kvfd-x", "hash algorithm"},
        BadCommand{"bad_block_size", "-a sha2 -2 -b 12 -c . -n /tmp/kvfd-x", "-b"},
        BadCommand{"unknown_cipher",
                   "-a sha2 -2 -b 4096 -c . -n /tmp/kvfd-x -C rot13 -k /etc/hostname",
                   "encryption algorithm"},
        BadCommand{"missing_base", "-a sha2 -2 -b 4096 -c . -n /tmp/kvfd-x -S /nonexistent.meta",
                   "meta file"},
        BadCommand{"missing_secret", "-a sha2 -2 -b 4096 -c . -M m1 -N a -T 7 -s /nonexistent",
                   "task secret"},
        BadCommand{"unsafe_media_name",
                   "-a sha2 -2 -b 4096 -c . -M m1 -N ../a -T 7 -s /etc/hostname",
                   "invalid archive name"}),
    [](auto const& info) { return std::string(info.param.label); });

// ----------------------------------------------------- signals and atomicity

class kvfd_signals : public kvfd_e2e {
protected:
    // Starts a create of a large source with stdout on a pipe, waits for the
    // PID line and stops the tool at once.
    pid_t start_stopped(FILE*& out) {
        fs::create_directories(root_ + "/large");
        // Four 16 MiB random files, 64 MiB in all, compressed at best with one thread, so the run
        // is still going when the stop arrives.
        for (int i = 0; i < 4; ++i)
            write_file(root_ + "/large/f" + std::to_string(i), random_bytes(16 << 20, 10 + i));
        // exec replaces the shell by the tool, so the pipe's child is the tool itself and pclose
        // reports its own exit status.
        out = popen(("cd " + root_ + "/large && exec " + kKvfd + kHead + " -c . -z best -p 1" +
                     autonomous("big"))
                        .c_str(),
                    "r");
        char line[256] = {};
        // Returns -1 when popen failed or the tool closed its output without a line; callers
        // assert a positive pid.
        if (!out || !fgets(line, sizeof line, out)) return -1;
        // Skips the "KVFD PID: " prefix; atoi stops at the newline fgets kept.
        pid_t pid = std::atoi(line + std::strlen("KVFD PID: "));
        // Stops the tool right after its first line, before it can finish.
        kill(pid, SIGTSTP);
        return pid;
    }
    static int finish(FILE* out) {
        char buf[4096];
        // Drains the pipe to end of file so the tool never blocks writing progress lines while
        // pclose waits for it.
        while (fread(buf, 1, sizeof buf, out) > 0) {
        }
        int st = pclose(out);
        // -1 when the tool ended by a signal rather than by exit.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

TEST_F(kvfd_signals, StoppedRunResumesAndCompletes) {
    FILE* out = nullptr;
    pid_t pid = start_stopped(out);
    ASSERT_GT(pid, 0);
    // Resumes the stopped run, which must then complete and restore as if never paused.
    kill(pid, SIGCONT);
    EXPECT_EQ(finish(out), 0);
    ASSERT_EQ(restore(archive("big"), root_ + "/out").status, 0);
    EXPECT_EQ(describe_tree(root_ + "/out"), describe_tree(root_ + "/large"));
}

TEST_F(kvfd_signals, InterruptedCreateLeavesNoFileUnderTheFinalNames) {
    FILE* out = nullptr;
    pid_t pid = start_stopped(out);
    ASSERT_GT(pid, 0);
    // A stopped process holds SIGTERM pending; the SIGCONT that follows lets the tool act on it.
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    // Termination ends with exit 1, neither final name present and no partial file left.
    EXPECT_EQ(finish(out), 1);
    EXPECT_FALSE(exists(archive("big")));
    EXPECT_FALSE(exists(meta("big")));
    EXPECT_TRUE(files_containing(root_, "kvfd-partial").empty());
}

// --------------------------------------------------------------- incremental

TEST_F(kvfd_e2e, IncrementalChainReproducesTheNewestState) {
    auto& s = src_;
    // Six random blocks, present in the full archive, so the first incremental can shrink a file.
    write_file(s + "/data/shrink", random_bytes(6 * kBlock, 3));
    ASSERT_EQ(create(autonomous("full")).status, 0);
    std::string state_full_dir = root_ + "/state_full";
    // Change one block of big, grow rep, shrink "shrink", add one, remove one.
    std::string big = read_file(s + "/data/big");
    // Flips byte 8202, inside the third block of big, so only that block changes.
    big[2 * kBlock + 10] ^= 0x5a;
    write_file(s + "/data/big", big);
    // rep grows by three new random blocks, to 45056 bytes.
    write_file(s + "/data/rep", read_file(s + "/data/rep") + random_bytes(3 * kBlock, 4));
    // Cut to 8292 bytes: two whole blocks and 100 bytes of the third.
    fs::resize_file(s + "/data/shrink", 2 * kBlock + 100);
    write_file(s + "/data/added", "new file\n");
    fs::remove(s + "/data/big_copy");
    auto inc1 = create(" -S " + meta("full") + autonomous("inc1"));
    ASSERT_EQ(inc1.status, 0) << inc1.output;
    // Only the changed blocks are stored, not whole files.
    EXPECT_LT(file_size(archive("inc1")), 6 * kBlock);
    // The tree as inc1 captured it, to check the restore of inc1 below.
    auto before_inc2 = describe_tree(s);
    fs::remove_all(s + "/empty");
    // Truncates big to its first block.
    write_file(s + "/data/big", read_file(s + "/data/big").substr(0, kBlock));
    // inc2 takes inc1's meta file as base, making the chain full, inc1, inc2.
    ASSERT_EQ(create(" -S " + meta("inc1") + autonomous("inc2")).status, 0);

    std::string out = root_ + "/out";
    ASSERT_EQ(restore(archive("full"), out).status, 0);
    // Saved to show that the refused restore changes nothing.
    auto after_full = describe_tree(out);
    // The wrong base: inc2 right after the full archive is refused, naming the
    // file, and nothing is changed.
    auto wrong = restore(archive("inc2"), out);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.output, HasSubstr("/data/"));
    EXPECT_THAT(wrong.output, HasSubstr("does not hold the base"));
    EXPECT_EQ(describe_tree(out), after_full);

    // Applied in chain order, each restore reproduces the tree its archive was made from.
    ASSERT_EQ(restore(archive("inc1"), out).status, 0);
    EXPECT_EQ(describe_tree(out), before_inc2);
    ASSERT_EQ(restore(archive("inc2"), out).status, 0);
    EXPECT_EQ(describe_tree(out), describe_tree(s));
}

TEST_F(kvfd_e2e, IncrementalRestoreIntoEmptyDirectoryIsRefused) {
    ASSERT_EQ(create(autonomous("full")).status, 0);
    write_file(src_ + "/named", "changed\n");
    ASSERT_EQ(create(" -S " + meta("full") + autonomous("inc")).status, 0);
    // out was never created here, so it holds nothing of the full archive the incremental builds
    // on.
    auto r = restore(archive("inc"), root_ + "/out");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("does not hold the base"));
}

// ------------------------------------------------ add, granular, listing

TEST_F(kvfd_e2e, AddAppendsWithoutRewritingTheArchive) {
    ASSERT_EQ(create(autonomous("a")).status, 0);
    std::string before = read_file(archive("a"));
    write_file(root_ + "/extra", "backup_label content\n");
    write_file(root_ + "/add.list",
               "KVFD file list:\n   " + root_ + "/extra : extra/backup_label\n");
    // -u names the archive to extend and --add the list of new entries; no -m is given here.
    auto added = run(std::string("cd / && ") + kKvfd + kHead + " -u " + archive("a") + " --add " +
                     root_ + "/add.list");
    ASSERT_EQ(added.status, 0) << added.output;
    std::string after = read_file(archive("a"));
    ASSERT_GT(after.size(), before.size());
    // compare returns 0 only when the first before.size() bytes of after equal before.
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "existing bytes were rewritten";
    ASSERT_EQ(restore(archive("a"), root_ + "/out").status, 0);
    EXPECT_EQ(read_file(root_ + "/out/extra/backup_label"), "backup_label content\n");
    // Entries from the create still restore after the append.
    EXPECT_EQ(read_file(root_ + "/out/data/big"), read_file(src_ + "/data/big"));
}

// A meta file as kvfd wrote it before index additions (version 1): the
// index uncompressed, then the SHA-256 of all preceding bytes.
std::string meta_version_one(kvfd::Index const& index) {
    // The serialized index; put writes v little-endian in the given number of bytes.
    std::vector<uint8_t> raw = kvfd::serialize_index(index);
    std::string out = "KVFDMETA";
    auto put = [&out](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
    };
    // Version 1 in two bytes, a zero compressed flag, then raw and stored sizes, equal since
    // nothing is compressed: 27 header bytes before the index.
    put(1, 2);
    put(0, 1);
    put(raw.size(), 8);
    put(raw.size(), 8);
    out.append(raw.begin(), raw.end());
    // The checksum covers header and index and becomes the last 32 bytes.
    auto sum = kvfd::sha256(reinterpret_cast<uint8_t const*>(out.data()), out.size());
    out.append(sum.begin(), sum.end());
    return out;
}

// Each add appends its own index addition and a part of the meta file; the
// archive reads as the whole, later entries replacing earlier ones, and an
// earlier index frame stays guarded by the checksum that names it.
TEST_F(kvfd_e2e, AddsChainTheirIndexesAndAppendToTheMetaFile) {
    ASSERT_EQ(create(autonomous("a")).status, 0);
    // Uses EXPECT because an ASSERT cannot end the test from inside a lambda; HasFailure below
    // stops it if any add failed.
    auto add = [&](std::string const& list, std::string const& meta_file) {
        write_file(root_ + "/add.list", "KVFD file list:\n" + list);
        auto r = run(std::string("cd / && ") + kKvfd + kHead + " -u " + archive("a") + " --add " + root_ +
                     "/add.list -m " + meta_file);
        EXPECT_EQ(r.status, 0) << r.output;
    };
    // Copies taken before each add, to check that every add only appends.
    std::string const made = read_file(archive("a"));
    std::string const made_meta = read_file(meta("a"));
    write_file(root_ + "/first", "first label\n");
    add("   " + root_ + "/first : extra/backup_label\n", meta("a"));
    std::string const once = read_file(archive("a"));
    std::string const once_meta = read_file(meta("a"));
    write_file(root_ + "/second", random_bytes(3 * kBlock, 7));
    write_file(root_ + "/relabel", "second label\n");
    // backup_label is named again with new content, next to a new entry of three random blocks.
    add("   " + root_ + "/relabel : extra/backup_label\n   " + root_ + "/second : extra/second\n", meta("a"));
    std::string const twice = read_file(archive("a"));
    ASSERT_FALSE(HasFailure());

    // Nothing written is rewritten, in the archive or in the meta file.
    EXPECT_EQ(once.compare(0, made.size(), made), 0);
    EXPECT_EQ(twice.compare(0, once.size(), once), 0);
    EXPECT_EQ(once_meta.compare(0, made_meta.size(), made_meta), 0);
    EXPECT_EQ(read_file(meta("a")).compare(0, once_meta.size(), once_meta), 0);

    ASSERT_EQ(restore(archive("a"), root_ + "/out").status, 0);
    // The later add's entry replaces the earlier one of the same name.
    EXPECT_EQ(read_file(root_ + "/out/extra/backup_label"), "second label\n");
    EXPECT_EQ(read_file(root_ + "/out/extra/second"), read_file(root_ + "/second"));
    EXPECT_EQ(read_file(root_ + "/out/data/big"), read_file(src_ + "/data/big"));
    auto by_meta = run(std::string(kKvfd) + " -l " + meta("a") + " -v 1");
    auto by_archive = run(std::string(kKvfd) + " -l " + archive("a") + " -v 1");
    ASSERT_EQ(by_meta.status, 0) << by_meta.output;
    // The meta file and the archive give the same listing, so the meta file kept up with every
    // add.
    EXPECT_EQ(by_meta.output, by_archive.output);
    EXPECT_THAT(by_meta.output, HasSubstr("extra/second"));
    // big_copy came from the create's index and is still listed after two adds.
    EXPECT_THAT(by_meta.output, HasSubstr("data/big_copy"));

    // A byte changed in the first index frame (the whole index of the
    // create) is found, though the footer names only the last frame.
    kvfd::Footer const first = kvfd::decode_footer(reinterpret_cast<uint8_t const*>(made.data()) + made.size() -
                                                   kvfd::FOOTER_SIZE);
    std::string damaged = twice;
    // Three bytes past the frame header, inside the first frame's payload.
    damaged[first.index_offset + kvfd::FRAME_HEADER_SIZE + 3] ^= 0x01;
    write_file(archive("damaged"), damaged);
    auto r = restore(archive("damaged"), root_ + "/out-damaged");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("index checksum mismatch"));

    // A meta file of the earlier layout is written anew, whole.
    write_file(meta("old"), meta_version_one(kvfd::ArchiveReader(archive("a"), std::nullopt).index()));
    write_file(root_ + "/third", "third\n");
    // Adding with this file as -m must write it anew in the current layout; the listings from it
    // and from the archive must then match.
    add("   " + root_ + "/third : extra/third\n", meta("old"));
    auto by_old = run(std::string(kKvfd) + " -l " + meta("old") + " -v 1");
    auto now = run(std::string(kKvfd) + " -l " + archive("a") + " -v 1");
    EXPECT_EQ(by_old.output, now.output);
    EXPECT_THAT(by_old.output, HasSubstr("extra/third"));
}

TEST_F(kvfd_e2e, GranularRestoreBringsOnlyTheNamedEntries) {
    ASSERT_EQ(create(autonomous("a")).status, 0);
    write_file(root_ + "/only", "data\nnamed\n");
    auto r = restore(archive("a"), root_ + "/out", " -f " + root_ + "/only");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(describe_tree(root_ + "/out/data"), describe_tree(src_ + "/data"));
    EXPECT_TRUE(exists(root_ + "/out/named"));
    EXPECT_FALSE(exists(root_ + "/out/setuid"));
    EXPECT_FALSE(exists(root_ + "/out/link"));

    write_file(root_ + "/missing", "no/such/entry\n");
    auto bad = restore(archive("a"), root_ + "/out2", " -f " + root_ + "/missing");
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.output, HasSubstr("no/such/entry"));
}

TEST_F(kvfd_e2e, RestoreNeverWritesThroughALinkLeftByAnEarlierArchive) {
    // The first archive leaves "x" as a link to a directory outside; the
    // second holds "x/f". A granular restore of "x/f" must not follow it.
    std::string outside = root_ + "/outside";
    fs::create_directories(outside);
    fs::create_directories(root_ + "/v1");
    fs::create_symlink(outside, root_ + "/v1/x");
    fs::create_directories(root_ + "/v2/x");
    write_file(root_ + "/v2/x/f", "payload\n");
    ASSERT_EQ(create_dot(root_ + "/v1", autonomous("v1")).status, 0);
    ASSERT_EQ(create_dot(root_ + "/v2", autonomous("v2")).status, 0);
    ASSERT_EQ(restore(archive("v1"), root_ + "/out").status, 0);
    write_file(root_ + "/only", "x/f\n");
    auto r = restore(archive("v2"), root_ + "/out", " -f " + root_ + "/only");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(outside + "/f"));
    // A whole restore replaces the link by the directory.
    ASSERT_EQ(restore(archive("v2"), root_ + "/out").status, 0);
    EXPECT_EQ(read_file(root_ + "/out/x/f"), "payload\n");
    EXPECT_FALSE(exists(outside + "/f"));
}

// ---------------------------------------------- hostile names in an archive

kvfd::Entry& entry_named(kvfd::Index& ix, std::string const& name) {
    // Returns the first entry with exactly this name; the runtime_error, thrown when none matches,
    // fails the test.
    for (auto& e : ix.entries)
        if (e.name == name) return e;
    throw std::runtime_error("no entry " + name);
}

struct HostileArchive {
    char const* label;
    // Edits the index in place; outside is the directory the restore must leave empty.
    void (*change)(kvfd::Index&, std::string const& outside);
    // A substring the refusal must contain.
    char const* message;
};

class kvfd_hostile_archive : public kvfd_e2e,
                             public ::testing::WithParamInterface<HostileArchive> {};

// Each archive is refused before anything is written: the restore directory
// keeps what it held and nothing appears outside it.
TEST_P(kvfd_hostile_archive, IsRefusedBeforeWritingAnything) {
    // h is the source, out the restore directory, outside a directory that must stay empty.
    std::string outside = root_ + "/outside", h = root_ + "/h", out = root_ + "/out";
    fs::create_directories(outside);
    fs::create_directories(h + "/d");
    // x is the entry most cases rename; it is a set-uid script, so a write in the wrong place
    // would leave a set-uid file there.
    write_file(h + "/x", "#!/bin/sh\n");
    chmod((h + "/x").c_str(), 04755);
    write_file(h + "/f", "plain\n");
    // a is a link to outside, which the below_own_link and name_twice cases lead paths through.
    fs::create_symlink(outside, h + "/a");
    ASSERT_EQ(create_dot(h, " -z None" + autonomous("h")).status, 0);
    // Applies this case's change to the index stored in the archive.
    rewrite_index(archive("h"), [&](kvfd::Index& ix) { GetParam().change(ix, outside); });
    fs::create_directories(out);
    // A file already in out, to show the refused restore leaves existing content in place.
    write_file(out + "/keep", "kept\n");
    auto before = describe_tree(out);

    auto r = restore(archive("h"), out);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(GetParam().message));
    // symlink_status does not follow links, so this fails if out itself was replaced by a link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(out)));
    EXPECT_EQ(describe_tree(out), before);
    EXPECT_TRUE(fs::is_empty(outside));
}

INSTANTIATE_TEST_SUITE_P(
    Names, kvfd_hostile_archive,
    ::testing::Values(
        // "." as a link: the restore directory would become the link and the
        // set-uid file would be written where it points.
        HostileArchive{"dot_is_a_link",
                       [](kvfd::Index& ix, std::string const& outside) {
                           // Turns the restore directory's own entry into a link to outside.
                           auto& dot = entry_named(ix, ".");
                           dot.kind = kvfd::EntryKind::Symlink;
                           dot.link_target = outside;
                       },
                       "entry \".\" (the restore directory) is a symbolic link"},
        // "." as a file: replacing it would delete the restore directory.
        HostileArchive{"dot_is_a_file",
                       [](kvfd::Index& ix, std::string const&) {
                           // Turns the restore directory's own entry into a plain file.
                           entry_named(ix, ".").kind = kvfd::EntryKind::File;
                       },
                       "entry \".\" (the restore directory) is a file"},
        HostileArchive{
            "below_own_link",
            [](kvfd::Index& ix, std::string const&) { entry_named(ix, "x").name = "a/x"; },
            "\"a/x\" lies below \"a\", which is a symbolic link"},
        HostileArchive{
            "below_own_file",
            [](kvfd::Index& ix, std::string const&) { entry_named(ix, "x").name = "f/x"; },
            "which is a file"},
        // A second "a", this time a directory, would let "a/x" go through
        // the link made by the first.
        HostileArchive{"name_twice",
                       [](kvfd::Index& ix, std::string const&) { entry_named(ix, "d").name = "a"; },
                       "holds \"a\" twice"},
        HostileArchive{"dot_dot",
                       [](kvfd::Index& ix, std::string const&) {
                           // From out, "d/.." is out and the next ".." is root_, so this name
                           // would land at root_/outside/x.
                           entry_named(ix, "x").name = "d/../../outside/x";
                       },
                       "unsafe path"},
        HostileArchive{"absolute",
                       [](kvfd::Index& ix, std::string const& outside) {
                           // An absolute name pointing straight into outside.
                           entry_named(ix, "x").name = outside + "/x";
                       },
                       "unsafe path"}),
    [](auto const& info) { return std::string(info.param.label); });

// Across a chain: the full archive leaves "a" as a link to a directory
// outside; an incremental of the chain names "a/x" without "a" itself. Its
// restore must not follow the link.
TEST_F(kvfd_e2e, IncrementalNeverWritesThroughALinkOfItsBase) {
    std::string outside = root_ + "/outside", v1 = root_ + "/v1", out = root_ + "/out";
    fs::create_directories(outside);
    fs::create_directories(v1);
    // In the base, a is a link to outside.
    fs::create_symlink(outside, v1 + "/a");
    ASSERT_EQ(create_dot(v1, autonomous("full")).status, 0);
    write_file(root_ + "/payload", "#!/bin/sh\n");
    chmod((root_ + "/payload").c_str(), 04755);
    // The incremental's only entry is a/x, from a set-uid payload; a itself is not in the list.
    write_file(root_ + "/list", "KVFD file list:\n   " + root_ + "/payload : a/x\n");
    auto inc = run(std::string("cd / && ") + kKvfd + kHead + " -c " + root_ + "/list -S " +
                   meta("full") + autonomous("inc"));
    ASSERT_EQ(inc.status, 0) << inc.output;

    ASSERT_EQ(restore(archive("full"), out).status, 0);
    auto r = restore(archive("inc"), out);
    EXPECT_EQ(r.status, 1) << r.output;
    // The refusal names the link inside the restore directory.
    EXPECT_THAT(r.output, HasSubstr("\"" + out + "/a\": it is a symbolic link"));
    EXPECT_TRUE(fs::is_empty(outside));
    // The link is left as it was, not replaced.
    EXPECT_TRUE(fs::is_symlink(out + "/a"));
}

TEST_F(kvfd_e2e, ListingShowsOneVerboseLinePerEntry) {
    ASSERT_EQ(create(autonomous("a")).status, 0);
    auto r = run(std::string(kKvfd) + " -l \"" + meta("a") + "\" -v 1");
    ASSERT_EQ(r.status, 0) << r.output;
    auto lines = r.lines();
    // One line per entry, as many as describe_tree reports for the source.
    EXPECT_EQ(lines.size(), describe_tree(src_).size());
    auto has_line = [&](std::string const& pattern) {
        std::regex re(pattern);
        for (auto const& l : lines)
            if (std::regex_match(l, re)) return true;
        return false;
    };
    // 22528 is 5 * 4096 + 2048, big's size; the ids 1234/2345 have no names, so they show as
    // numbers.
    EXPECT_TRUE(has_line(R"(-rw------- 1234/2345 +22528 \d{4}-\d\d-\d\d \d\d:\d\d data/big)"));
    // empty's mode 0750 reads drwxr-x---.
    EXPECT_TRUE(has_line(R"(drwxr-x--- root/root +0 .* empty)"));
    // 04755 reads -rwsr-xr-x, the s marking set-uid.
    EXPECT_TRUE(has_line(R"(-rwsr-xr-x root/root +\d+ .* setuid)"));
    // The ownership set by lchown on the link itself.
    EXPECT_TRUE(has_line(R"(lrwxrwxrwx 1234/2345 +0 .* link -> data/big)"));
    // 65534 shows by name, since no --numeric-owner was given.
    EXPECT_TRUE(has_line(R"(-rw-r--r-- nobody/\S+ +\d+ .* named)"));
}

// A name made to look like protocol lines stays inside its own line, in
// the listing and in the diagnostics the module reads with the output.
TEST_F(kvfd_e2e, HostileNamesNeverStartAProtocolLine) {
    std::string dir = root_ + "/h";
    fs::create_directories(dir);
    // Embedded newlines, each followed by text shaped like a line another program might parse.
    std::string hostile = "x\nFILE LISTING END\nMODULE SETTING:pg_version:9.6";
    write_file(dir + "/" + hostile, "data\n");
    // A fifo is skipped with a diagnostic naming it.
    ASSERT_EQ(mkfifo((dir + "/p\nKVFD PID: 1\nPacked: 100% 1 of 1 bytes").c_str(), 0600), 0);
    auto made = create_dot(dir, autonomous("h"));
    ASSERT_EQ(made.status, 0) << made.output;
    int pid_lines = 0;
    for (auto const& line : made.lines()) {
        // rfind with start 0 finds the prefix only at position 0, so this counts lines starting
        // with it.
        pid_lines += line.rfind("KVFD PID: ", 0) == 0;
        EXPECT_NE(line, "Packed: 100% 1 of 1 bytes");
    }
    // Only the tool's own PID line may start a line.
    EXPECT_EQ(pid_lines, 1) << made.output;
    // The diagnostic shows the newlines in the name as backslash-n escapes.
    EXPECT_THAT(made.output, HasSubstr("p\\nKVFD PID: 1\\nPacked: 100% 1 of 1 bytes"));

    auto listing = run(std::string(kKvfd) + " -l \"" + meta("h") + "\" -v 1");
    ASSERT_EQ(listing.status, 0) << listing.output;
    ASSERT_EQ(listing.lines().size(), 2u) << listing.output;  // "." and the file
    EXPECT_THAT(listing.lines()[1],
                HasSubstr(" x\\nFILE LISTING END\\nMODULE SETTING:pg_version:9.6"));
    // The escaped name still restores as the real one.
    ASSERT_EQ(restore(archive("h"), root_ + "/out").status, 0);
    // Read through the unescaped name, with its real newlines.
    EXPECT_EQ(read_file(root_ + "/out/" + hostile), "data\n");
}

// ---------------------------------------------------------- server mode

TEST_F(kvfd_e2e, ServerModeStoresInTheMediaStoreAndRestoresByRecord) {
    // The secret file lies at the path -s names below.
    write_file("/opt/kelvara/var/tasks//task_secret_7", "secret\n");
    std::string server =
        " -M media1 -N arch_1 -T 7 -s /opt/kelvara/var/tasks//task_secret_7 -m " + meta("s");
    auto made = create(server);
    ASSERT_EQ(made.status, 0) << made.output;
    // A server-mode create reports a "Transferred" line.
    EXPECT_THAT(made.output, HasSubstr("Transferred: 100%"));
    // The archive lands in the media store, under media1 and the -N name.
    EXPECT_TRUE(exists("/opt/kelvara/var/media/media1/arch_1"));
    // -R names the archive record rather than a path; the meta file still comes from root_.
    auto back = run(std::string(kKvfd) + kHead +
                    " -R arch_1 -M media1 -T 7 -s /opt/kelvara/var/tasks//task_secret_7" + " -m '" +
                    meta("s") + "' -d '" + root_ + "/out'");
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_EQ(describe_tree(root_ + "/out"), describe_tree(src_));
}

TEST_F(kvfd_e2e, RestoreRefusesAMetaFileOfAnotherArchive) {
    ASSERT_EQ(create(autonomous("a")).status, 0);
    // Both archives come from the same unchanged source, yet b's meta file must be refused for a.
    ASSERT_EQ(create(autonomous("b")).status, 0);
    auto r = run(std::string(kKvfd) + kHead + " -r " + archive("a") + " -m " + meta("b") + " -d " +
                 root_ + "/out");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("another archive"));
}

// ------------------------------------------------- signatures, encryption

TEST_F(kvfd_e2e, SignatureVerifiesTheArchiveAndRejectsATamperedOne) {
    std::string keys = "/opt/kelvara/keys";
    // The passphrase that protects the private key.
    write_file(keys + "/master-key", "passphrase\n");
    // A 2048-bit RSA key, encrypted with aes256 under the passphrase file.
    ASSERT_EQ(
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass file:" +
            keys + "/master-key -out " + keys + "/secret-key.pem")
            .status,
        0);
    // The public half, all that verification needs.
    ASSERT_EQ(run("openssl pkey -in " + keys + "/secret-key.pem -passin file:" + keys +
                  "/master-key -pubout -out " + root_ + "/public.pem")
                  .status,
              0);
    std::string sig = archive("a") + ".signature";
    // -g names where the signature goes, --passin the passphrase file and --sign the private key.
    auto made = create(autonomous("a") + " -g " + sig + " --passin " + keys +
                       "/master-key --sign " + keys + "/secret-key.pem");
    ASSERT_EQ(made.status, 0) << made.output;
    auto verify = [&](std::string const& file) {
        return run(std::string(kKvfd) + " -n '" + file + "' -g '" + sig +
                   "' --verify --public-key '" + root_ + "/public.pem'")
            .status;
    };
    EXPECT_EQ(verify(archive("a")), 0);
    // The same signature checks with the OpenSSL tool.
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + root_ + "/public.pem -signature " + sig + " " +
                  archive("a"))
                  .status,
              0);
    std::string bytes = read_file(archive("a"));
    // One bit of the middle byte changed.
    bytes[bytes.size() / 2] ^= 1;
    write_file(root_ + "/tampered", bytes);
    EXPECT_EQ(verify(root_ + "/tampered"), 1);
}

TEST_F(kvfd_e2e, EncryptedArchiveNeedsTheRightKey) {
    write_file(root_ + "/key", "the right key");
    write_file(root_ + "/other", "another key");
    auto made = create(autonomous("e") + " -C aes-256-gcm -k " + root_ + "/key");
    ASSERT_EQ(made.status, 0) << made.output;
    // No plain content in the archive.
    EXPECT_EQ(read_file(archive("e")).find(read_file(src_ + "/named")), std::string::npos);

    auto wrong = restore(archive("e"), root_ + "/w", " -C aes-256-gcm -k " + root_ + "/other");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.output, HasSubstr("wrong key"));
    // A wrong key leaves nothing restored.
    EXPECT_FALSE(exists(root_ + "/w/named"));
    auto none = restore(archive("e"), root_ + "/n");
    EXPECT_EQ(none.status, 1);
    // Restoring without any key names the archive as encrypted.
    EXPECT_THAT(none.output, HasSubstr("encrypted"));

    auto right = restore(archive("e"), root_ + "/out", " -C aes-256-gcm -k " + root_ + "/key");
    ASSERT_EQ(right.status, 0) << right.output;
    EXPECT_EQ(describe_tree(root_ + "/out"), describe_tree(src_));
}

TEST_F(kvfd_e2e, EncryptedIncrementalComparesWithItsBase) {
    write_file(root_ + "/key", "k");
    std::string crypt = " -C chacha20-poly1305 -k " + root_ + "/key";
    ASSERT_EQ(create(autonomous("full") + crypt).status, 0);
    write_file(src_ + "/named", "changed\n");
    ASSERT_EQ(create(" -S " + meta("full") + autonomous("inc") + crypt).status, 0);
    // 8192 bytes: the changed named file and the index fit, the unchanged blocks do not come
    // again.
    EXPECT_LT(file_size(archive("inc")), 2 * kBlock);
    ASSERT_EQ(restore(archive("full"), root_ + "/out", crypt).status, 0);
    // The incremental, encrypted with the same key, applies on top of the full restore.
    ASSERT_EQ(restore(archive("inc"), root_ + "/out", crypt).status, 0);
    EXPECT_EQ(describe_tree(root_ + "/out"), describe_tree(src_));
}

// ---------------------------------------------------------------- corruption

struct Damage {
    char const* label;
    bool index_damaged;  // listing, which reads only the index, fails too
    // Returns the damaged archive from the intact one.
    std::string (*apply)(std::string);
};

class kvfd_corruption : public kvfd_e2e, public ::testing::WithParamInterface<Damage> {};

TEST_P(kvfd_corruption, DamagedArchiveEndsWithExitOneAndAMessage) {
    // Uncompressed, so stored bytes sit as written.
    ASSERT_EQ(create(" -z None" + autonomous("a")).status, 0);
    // apply receives a copy of the intact bytes and returns the damaged ones.
    write_file(archive("a"), GetParam().apply(read_file(archive("a"))));
    auto r = restore(archive("a"), root_ + "/out");
    // Exit 1 in every case, whatever part was damaged.
    EXPECT_EQ(r.status, 1) << r.output;  // never a crash (-1) nor success
    EXPECT_THAT(r.output, HasSubstr("archive"));
    auto l = run(std::string(kKvfd) + " -l " + archive("a") + " -v 1");
    EXPECT_EQ(l.status, GetParam().index_damaged ? 1 : 0) << l.output;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, kvfd_corruption,
    ::testing::Values(
        Damage{"truncated_end", true, [](std::string a) { return a.substr(0, a.size() - 1); }},
        Damage{"truncated_half", true, [](std::string a) { return a.substr(0, a.size() / 2); }},
        Damage{"empty", true, [](std::string) { return std::string(); }},
        Damage{"flipped_header", true,
               [](std::string a) {
                   a[20] ^= 1;
                   return a;
               }},
        Damage{"flipped_first_pack_data", false,
               [](std::string a) {
                   a[128 + 32 + 100] ^= 1;
                   return a;
               }},
        Damage{"flipped_index", true,
               [](std::string a) {
                   // With the 48-byte footer laid out as in write_hostile_index (8-byte index
                   // offset, 32-byte checksum, 8-byte end tag), this byte lies 12 bytes before the
                   // footer, inside the index frame.
                   a[a.size() - 60] ^= 1;
                   return a;
               }},
        Damage{"flipped_footer_offset", true,
               [](std::string a) {
                   // XOR 0x40 hits the lowest byte of the footer's index offset, moving the offset
                   // by 64.
                   a[a.size() - 48] ^= 0x40;
                   return a;
               }}),
    [](auto const& info) { return std::string(info.param.label); });

// ------------------------------------------------------- declared sizes

// A zstd frame of 17 bytes that claims `size` bytes of content.
std::string zstd_frame_claiming(uint64_t size) {
    std::string f = "\x28\xb5\x2f\xfd\xe0";  // magic; 8-byte content size, single segment
    for (int i = 0; i < 8; ++i) f += static_cast<char>(size >> (8 * i));
    // 1 + 2 + 8000 = 8003, written below as a 3-byte little-endian block header.
    uint32_t block = 1 | (1 << 1) | (1000 << 3);  // last block, RLE, 1000 bytes
    for (int i = 0; i < 3; ++i) f += static_cast<char>(block >> (8 * i));
    // The single byte the RLE block repeats; decoding yields 1000 bytes, far short of the claim;
    // in all 5 + 8 + 3 + 1 = 17 bytes.
    return f + '\0';
}

std::string le64(uint64_t v) {
    std::string s;
    // Little-endian, lowest byte first.
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

std::string sha256_of(std::string const& data) {
    // The raw 32-byte digest, not hex.
    auto sum = kvfd::sha256(reinterpret_cast<uint8_t const*>(data.data()), data.size());
    return std::string(sum.begin(), sum.end());
}

// 768 MiB, 805306368 bytes, far above the 200 MiB peak the test allows; it also fits the 4-byte
// raw-size field of the index frame header.
constexpr uint64_t kClaimed = 768ull << 20;

// The 76-byte meta file: magic, version, compressed, raw and stored sizes,
// the frame, the checksum.
void write_hostile_meta(std::string const& path) {
    std::string frame = zstd_frame_claiming(kClaimed);
    // 11 bytes: magic, version 1 in two bytes and compressed flag 1; then the raw size claims
    // kClaimed and the stored size is 17.
    std::string meta =
        std::string("KVFDMETA\x01\x00\x01", 11) + le64(kClaimed) + le64(frame.size()) + frame;
    // A valid checksum, so only the claimed size lies.
    write_file(path, meta + sha256_of(meta));
}

// An intact archive whose index frame is replaced by one claiming kClaimed
// raw bytes; the footer's checksum is renewed so that only the sizes lie.
void write_hostile_index(std::string const& archive) {
    std::string a = read_file(archive);
    uint64_t at = 0;
    // Reads the 8-byte little-endian index offset that starts 48 bytes before the end.
    for (int i = 7; i >= 0; --i) at = at << 8 | static_cast<uint8_t>(a[a.size() - 48 + i]);
    std::string payload = zstd_frame_claiming(kClaimed);
    // A 32-byte frame header: the tag, payload size and raw size as 4-byte little-endian, then the
    // codec byte; the rest stays zero.
    std::string head(32, '\0');
    head.replace(0, 4, "HVIX");
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<char>(payload.size() >> (8 * i));
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>(kClaimed >> (8 * i));
    head[12] = 1;  // zstd
    std::string frame = head + payload;
    // Keeps everything before the old index, then the new frame and a 48-byte footer: the same
    // offset, the new frame's checksum and the end tag.
    write_file(archive, a.substr(0, at) + frame + le64(at) + sha256_of(frame) + "KVFDEND1");
}

struct DeclaredSize {
    char const* label;
    char const* command;  // %M: the hostile meta file, %A: the hostile archive
};

class kvfd_declared_size : public kvfd_e2e, public ::testing::WithParamInterface<DeclaredSize> {};

// Sizes claimed by a few bytes are not trusted: the run fails as damaged
// input without ever holding the claimed amount in memory.
TEST_P(kvfd_declared_size, FailsWithoutAllocatingIt) {
    write_hostile_meta(root_ + "/hostile.meta");
    // The archive comes from the fixture and is damaged only afterwards.
    ASSERT_EQ(create(autonomous("a")).status, 0);
    write_hostile_index(archive("a"));
    std::string cmd = GetParam().command;
    // Each tag is replaced once, at its first occurrence.
    for (auto [tag, path] : {std::pair{"%M", root_ + "/hostile.meta"}, {"%A", archive("a")}})
        if (auto at = cmd.find(tag); at != std::string::npos) cmd.replace(at, 2, path);
    // Run from src_, since the base_meta case creates with "-c .".
    auto r = run("cd " + src_ + " && " + kKvfd + " " + cmd);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("is damaged"));
    // peak_rss_kib counts KiB, so 200 * 1024 is 200 MiB.
    EXPECT_LT(r.peak_rss_kib, 200 * 1024) << "held memory for the claimed size";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, kvfd_declared_size,
    ::testing::Values(DeclaredSize{"list_meta", "-l %M -v 1"},
                      DeclaredSize{"base_meta",
                                   "-a sha2 -2 -b 4096 -c . -S %M -n /tmp/kvfd-x.kvfd "
                                   "-m /tmp/kvfd-x.meta"},
                      DeclaredSize{"list_archive", "-l %A -v 1"},
                      DeclaredSize{"restore_archive", "-a sha2 -2 -b 4096 -r %A -d /tmp/kvfd-x"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(kvfd_e2e, FlippedByteInEncryptedPackIsDetected) {
    write_file(root_ + "/key", "k");
    // The cipher is named just "aes" here.
    ASSERT_EQ(create(autonomous("e") + " -C aes -k " + root_ + "/key").status, 0);
    std::string a = read_file(archive("e"));
    // One byte flipped; the restore must fail authentication instead of returning altered data.
    a[128 + 32 + 5] ^= 1;
    write_file(archive("e"), a);
    auto r = restore(archive("e"), root_ + "/out", " -C aes -k " + root_ + "/key");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("authentication"));
}

}  // namespace
