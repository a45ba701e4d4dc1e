/*
 * Checks what post_restore leaves in a restored copy: the recovery file each major reads, with its
 * text, mode and owner; the run-time directories it adds; and the cases where it returns false. It
 * also takes the restore command from recovery_conf_text, expands it the way the server does and
 * runs it through the shell against archive paths with awkward characters. Each test makes its own
 * ScratchDir, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy_test_support.h"
#include "postgresql/toolkit/post_restore.h"
#include "util/execute_command.h"

namespace {

using namespace deploy_test;
using kv_postgresql_common::post_restore;
using kv_postgresql_common::recovery_conf_text;

// Only archive_catalog is set. The rest of kv_pg_conf keeps its defaults, which the passing tests
// expect post_restore to accept.
kv_pg_conf conf_with_archive(std::string const& archive) {
    kv_pg_conf conf;
    conf.archive_catalog = archive;
    return conf;
}

// One row per major: the recovery file post_restore must write and the other one, which must not
// exist afterwards.
struct RecoveryCase {
    int major;
    char const* file;     // the file written
    char const* absent;   // the other one, never written
};

class PostRestoreByVersion : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(PostRestoreByVersion, WritesTheRecoverySettingsOfTheMajor) {
    ScratchDir dir;
    std::string const data = dir.path() + "/data";
    fs::create_directories(data);
    // A leftover recovery.done is planted so the test can check that post_restore removes it.
    write_file(data + "/recovery.done", "old\n");

    ASSERT_TRUE(post_restore(conf_with_archive("/var/lib/wal"), {GetParam().major, 0}, data));

    std::string const file = data + "/" + GetParam().file;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(data + "/" + GetParam().absent));
    EXPECT_FALSE(fs::exists(data + "/recovery.done"));
    // Only recovery.conf carries commands; recovery.signal is expected to be empty. Note the
    // trailing slash after the archive path in the cleanup command.
    if (std::string(GetParam().file) == "recovery.conf")
        EXPECT_EQ(read_file(file),
                  "restore_command = 'cp /var/lib/wal/%f %p'\n"
                  "archive_cleanup_command = '/usr/bin/pg_archivecleanup /var/lib/wal/ %r'\n");
    else
        EXPECT_EQ(read_file(file), "");
    struct stat const st = stat_of(file);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, postgres_uid());
    EXPECT_EQ(st.st_gid, postgres_gid());
}

// Majors 9 to 11 expect recovery.conf and 12 onward recovery.signal, so the switch is covered on
// both sides, at 11 and 12.
INSTANTIATE_TEST_SUITE_P(Majors, PostRestoreByVersion,
                         ::testing::Values(RecoveryCase{9, "recovery.conf", "recovery.signal"},
                                           RecoveryCase{10, "recovery.conf", "recovery.signal"},
                                           RecoveryCase{11, "recovery.conf", "recovery.signal"},
                                           RecoveryCase{12, "recovery.signal", "recovery.conf"},
                                           RecoveryCase{15, "recovery.signal", "recovery.conf"},
                                           RecoveryCase{16, "recovery.signal", "recovery.conf"}));

TEST(PostRestore, CreatesMissingRunTimeDirectoriesAndKeepsExistingOnes) {
    ScratchDir dir;
    std::string const data = dir.path() + "/data";
    // pg_stat is made in advance with a file in it, so the test can check that an existing
    // directory and its content are kept.
    write_file(data + "/pg_stat/saved.stat", "statistics");

    ASSERT_TRUE(post_restore(conf_with_archive("/wal"), {15, 4}, data));

    for (std::string const& name : kv_postgresql_common::run_time_directories()) {
        std::string const path = data + "/" + name;
        ASSERT_TRUE(fs::is_directory(path)) << name;
        // pg_stat existed before the call, so its owner and mode stay as the test made them and
        // are not checked.
        if (name == "pg_stat") continue;
        struct stat const st = stat_of(path);
        EXPECT_EQ(st.st_uid, postgres_uid()) << name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }
    EXPECT_EQ(read_file(data + "/pg_stat/saved.stat"), "statistics");
    // The count is pinned at 11, so adding a name to the list or dropping one fails here.
    EXPECT_EQ(kv_postgresql_common::run_time_directories().size(), 11u);
}

TEST(PostRestore, FailsForAnUnknownAdministratorOrAnUnwritableCopy) {
    ScratchDir dir;
    kv_pg_conf conf = conf_with_archive("/wal");
    conf.postgresql_admin = "kv-no-such-account";
    // The administrator account name does not exist, so post_restore must fail even though the
    // directory is writable.
    EXPECT_FALSE(post_restore(conf, {15, 0}, dir.path()));
    // Neither missing nor data exists, so this covers a data path whose parent directories are
    // absent.
    EXPECT_FALSE(post_restore(conf_with_archive("/wal"), {15, 0}, dir.path() + "/missing/data"));
}

// The server expands %f, %p, %r and %% in a command and runs it with the
// shell; this does the same so the written command can be run for real.
std::string expand_like_the_server(std::string const& value, std::string const& f, std::string const& p) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone trailing percent sign fails the bound check and is copied as it is, so "a%" stays
        // "a%". An unknown letter keeps its percent sign, so "%x" stays "%x".
        if (value[i] == '%' && i + 1 < value.size()) {
            char const c = value[++i];
            if (c == 'f') out += f;
            else if (c == 'p') out += p;
            else if (c == 'r') out += "000000010000000000000001";
            else if (c == '%') out += '%';
            else out += std::string("%") + c;
            continue;
        }
        out += value[i];
    }
    return out;
}

// The value of `name = '...'` in a configuration text, with the quoting of
// configuration files undone ('' and backslash escapes).
std::string configuration_value(std::string const& text, std::string const& name) {
    // Only the first occurrence of name followed by " = '" is used, and a missing name gives an
    // empty string. The offset of 4 skips the space, the equals sign, the space and the opening
    // quote.
    std::size_t pos = text.find(name + " = '");
    if (pos == std::string::npos) return "";
    pos += name.size() + 4;
    std::string out;
    for (; pos < text.size(); ++pos) {
        char const c = text[pos];
        // A backslash takes the next character as it is, and a doubled quote gives one quote, so
        // 'it''s' reads as it's. A lone quote ends the value; without one, the rest of the text is
        // returned.
        if (c == '\\' && pos + 1 < text.size()) {
            out += text[++pos];
        } else if (c == '\'') {
            if (pos + 1 < text.size() && text[pos + 1] == '\'') {
                out += '\'';
                ++pos;
            } else {
                break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

TEST(RecoveryConf, RestoreCommandFetchesFromAnArchiveWithAwkwardCharacters) {
    // Each archive name must survive two layers: configuration quoting, then the shell. For
    // "per%fcent", the expansion above would put the segment name in place of %f unless the
    // written value doubles that percent sign.
    for (std::string const name : {"plain", "with space", "it's", "dollar $HOME", "per%fcent", "back\\slash"}) {
        ScratchDir dir;
        std::string const archive = dir.path() + "/" + name;
        write_file(archive + "/000000010000000000000002", "segment");
        std::string const text = recovery_conf_text(archive);

        // %p points at dir/fetched, so a successful copy leaves the segment's content there.
        std::string const command = expand_like_the_server(configuration_value(text, "restore_command"),
                                                           "000000010000000000000002", dir.path() + "/fetched");
        std::string output;
        EXPECT_EQ(kelvara_common::execute_command(command, output, 1), 0u) << name << ": " << command << output;
        EXPECT_EQ(read_file(dir.path() + "/fetched"), "segment") << name;

        // The cleanup command is only checked for its program prefix and its %r argument; it is
        // never run.
        std::string const cleanup = configuration_value(text, "archive_cleanup_command");
        EXPECT_EQ(cleanup.rfind("/usr/bin/pg_archivecleanup ", 0), 0u) << cleanup;
        EXPECT_NE(cleanup.find(" %r"), std::string::npos) << cleanup;
    }
}

TEST(VersionFacts, WalDirectoryAndRecoveryStyle) {
    // Boundary majors: the WAL directory name changes between 9 and 10, and recovery.conf applies
    // from 9 through 11 only, so 8 and 12 both give false.
    EXPECT_EQ(kv_postgresql_common::wal_directory_name(9), "pg_xlog");
    EXPECT_EQ(kv_postgresql_common::wal_directory_name(10), "pg_wal");
    EXPECT_EQ(kv_postgresql_common::wal_directory_name(16), "pg_wal");
    EXPECT_FALSE(kv_postgresql_common::uses_recovery_conf(8));
    EXPECT_TRUE(kv_postgresql_common::uses_recovery_conf(9));
    EXPECT_TRUE(kv_postgresql_common::uses_recovery_conf(11));
    EXPECT_FALSE(kv_postgresql_common::uses_recovery_conf(12));
}

}  // namespace
