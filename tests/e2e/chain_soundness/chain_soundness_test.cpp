// Every kind of incremental chain gives back everything: for each kind
// (archive-WAL, delta, page, PTRACK) a full backup and two incrementals, each
// taken after a round of the storage events PostgreSQL 15 knows (databases
// created with both strategies, in a tablespace and dropped; relation
// rewrites; catalogs rewritten in a database stored in a tablespace; empty,
// unlogged, TOAST-ed, partitioned tables; large objects; sequences; a file
// tail cut by VACUUM and extended again; a prepared transaction; ALTER
// SYSTEM and the configuration files), restored with deployment into the
// deleted data directory and tablespace, must hold the source's data as it
// was right before the last backup: the same pg_dumpall output (sequences
// may be ahead by what they logged in advance, never behind), the same
// relation sizes, sound heaps and indexes (pg_amcheck) and visibility maps
// (pg_visibility).  The incrementals that hold data files (delta, page,
// PTRACK) store only the blocks their reference does not hold.
//
// The cases share one server: each starts on what the previous one
// restored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/ptrack_stand_in.h"

namespace {

using kv_test::Backup;
using kv_test::Module;
using kv_test::PgCluster;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

struct Kind {
    std::string name;     // also the prefix of the objects the case makes
    std::string subtype;  // the -e parameter, empty for archive-WAL
    int number;           // distinct per case (partition keys)
};

std::ostream& operator<<(std::ostream& out, Kind const& kind) {
    return out << kind.name;
}

std::vector<std::string> connection_args(PgCluster const& pg) {
    return {"-h", pg.socket_dir(), "-p", std::to_string(pg.port())};
}

// pg_dumpall without the lines that may differ in a sound restore: the
// sequences' values (checked apart) and the stand-in extension's own
// bookkeeping, which the PTRACK backup itself writes after the dump.
std::string dumpall(PgCluster const& pg) {
    std::vector<std::string> argv = {"pg_dumpall", "--no-unlogged-table-data", "--restrict-key=kvchaintest"};
    for (std::string const& a : connection_args(pg)) argv.push_back(a);
    std::string out;
    EXPECT_EQ(kv_test::run_program(pg, argv, out), 0) << out.substr(0, 2000);
    std::istringstream lines(out);
    std::string line;
    std::string kept;
    bool in_bookkeeping = false;
    while (std::getline(lines, line)) {
        if (line.rfind("COPY public.ptrack_stand_in_", 0) == 0) in_bookkeeping = true;
        bool const skip = in_bookkeeping || line.rfind("SELECT pg_catalog.setval(", 0) == 0;
        if (in_bookkeeping && line == "\\.") in_bookkeeping = false;
        if (!skip) kept += line + "\n";
    }
    return kept;
}

// Every sequence of a database and its last value, "name|value" a line.
std::string const kSequences = "SELECT sequencename, coalesce(last_value, 0) FROM pg_sequences ORDER BY 1";

// The sequences of `restored` (kSequences) that are behind those of
// `source` or ahead of them by more than a sequence logs in advance (32
// values), or missing.
std::vector<std::string> sequences_astray(std::string const& source, std::string const& restored) {
    auto parse = [](std::string const& text) {
        std::map<std::string, long long> values;
        std::istringstream rows(text);
        std::string row;
        while (std::getline(rows, row))
            if (row.find('|') != std::string::npos)
                values[row.substr(0, row.find('|'))] = std::stoll(row.substr(row.find('|') + 1));
        return values;
    };
    std::map<std::string, long long> const after = parse(restored);
    std::vector<std::string> astray;
    for (auto const& [name, value] : parse(source)) {
        auto const it = after.find(name);
        if (it == after.end() || it->second < value || it->second > value + 32)
            astray.push_back(name + " " + std::to_string(value) + " -> " +
                             (it == after.end() ? "missing" : std::to_string(it->second)));
    }
    return astray;
}

// The sizes of the main forks of every permanent relation of a database
// but the stand-in extension's bookkeeping, which the PTRACK backup writes.
std::string const kSizes =
    "SELECT relname, pg_relation_size(oid) FROM pg_class WHERE relpersistence = 'p' "
    "AND relkind IN ('r', 'i', 't', 'm', 'S') AND relname NOT LIKE 'ptrack\\_stand\\_in\\_%' "
    "ORDER BY relname, oid";

class ChainSoundness : public ::testing::TestWithParam<Kind> {
protected:
    static void SetUpTestSuite() {
        kv_test::install_ptrack_stand_in();
        PgCluster::Options o;
        // Short checkpoints: the backup start waits for a spread one.  No
        // autovacuum: relation sizes are compared.
        o.settings = {{"checkpoint_timeout", "30s"},
                      {"checkpoint_completion_target", "0.1"},
                      {"max_prepared_transactions", "5"},
                      {"ptrack.map_size", "64MB"},
                      {"autovacuum", "off"},
                      {"log_min_messages", "warning"}};
        pg_ = new PgCluster(o);
        tablespace_ = pg_->make_dir("outside");
        PgCluster& pg = *pg_;
        pg.psql("CREATE TABLESPACE outside LOCATION '" + tablespace_ + "'");
        pg.psql("CREATE EXTENSION ptrack");
        pg.psql("CREATE EXTENSION pg_visibility");
        // Databases created later get amcheck from their template.
        pg.psql("CREATE EXTENSION amcheck", "template1");
        pg.psql("CREATE EXTENSION amcheck");
        pg.psql("CREATE TABLE rewritten (i int PRIMARY KEY, t text)");
        pg.psql("CREATE TABLE clustered (i int, t text)");
        pg.psql("CREATE INDEX clustered_i ON clustered (i)");
        pg.psql("CREATE TABLE moved (i int PRIMARY KEY, t text)");
        pg.psql("CREATE TABLE flipped (i int PRIMARY KEY, t text)");
        pg.psql("CREATE TABLE truncated (i int PRIMARY KEY, t text)");
        pg.psql("CREATE TABLE toasted (i int PRIMARY KEY, t text)");
        pg.psql("CREATE TABLE shrinking (i int, t text)");
        pg.psql("CREATE TABLE counted (i serial PRIMARY KEY, t text)");
        pg.psql("CREATE SEQUENCE ticket");
        pg.psql("CREATE TABLE prepared_rows (i int)");
        pg.psql("CREATE TABLE parted (k int, t text) PARTITION BY LIST (k)");
        for (char const* table : {"rewritten", "clustered", "moved", "flipped", "truncated"})
            pg.psql(std::string("INSERT INTO ") + table + " SELECT g, md5(g::text) FROM generate_series(1, 3000) g");
    }
    static void TearDownTestSuite() {
        delete pg_;
        pg_ = nullptr;
    }

    // The objects that each case makes before its full backup.
    void prepare_case(Kind const& k) {
        PgCluster& pg = *pg_;
        pg.psql("CREATE DATABASE " + k.name + "_ts TABLESPACE outside");
        pg.psql("CREATE TABLE a AS SELECT g AS i FROM generate_series(1, 500) g", k.name + "_ts");
        pg.psql("CREATE DATABASE " + k.name + "_doomed");
        pg.psql("INSERT INTO shrinking SELECT g, md5(g::text) FROM generate_series(1, 12000) g");
        pg.psql("SELECT lo_from_bytea(0, convert_to(repeat('large object " + k.name + "', 3000), 'UTF8'))");
    }

    // One round of storage events before the incremental `round`.
    void storage_events(Kind const& k, int round) {
        PgCluster& pg = *pg_;
        std::string const r = std::to_string(round);
        std::string const p = k.name + "_" + r;
        // Databases: both strategies, one in the tablespace; dropped ones.
        pg.psql("CREATE DATABASE " + p + "_wal STRATEGY WAL_LOG");
        pg.psql("CREATE TABLE w AS SELECT g AS i FROM generate_series(1, 700) g", p + "_wal");
        pg.psql("CREATE DATABASE " + p + "_copy STRATEGY FILE_COPY TABLESPACE outside");
        pg.psql("CREATE TABLE c (i int PRIMARY KEY)", p + "_copy");
        pg.psql("INSERT INTO c SELECT generate_series(1, 300)", p + "_copy");
        if (round == 1) pg.psql("DROP DATABASE " + k.name + "_doomed");
        if (round == 2) pg.psql("DROP DATABASE " + k.name + "_1_wal");
        // Catalogs rewritten in a database stored in the tablespace: the
        // new pg_class is named only by the database's relation map.
        pg.psql("CREATE TABLE b" + r + " AS SELECT g AS i FROM generate_series(1, 100) g", k.name + "_ts");
        pg.psql("VACUUM FULL pg_class", k.name + "_ts");
        // Relation rewrites.
        pg.psql("UPDATE rewritten SET t = t || 'x' WHERE i % 7 = " + r);
        pg.psql("VACUUM FULL rewritten");
        pg.psql("CLUSTER clustered USING clustered_i");
        pg.psql(std::string("ALTER TABLE moved SET TABLESPACE ") + (round == 1 ? "outside" : "pg_default"));
        pg.psql("ALTER TABLE flipped SET UNLOGGED");
        std::string const first = std::to_string(10000 * (10 * k.number + round));
        pg.psql("INSERT INTO flipped SELECT g, 'flip' FROM generate_series(" + first + ", " + first + " + 50) g");
        pg.psql("ALTER TABLE flipped SET LOGGED");
        pg.psql("TRUNCATE truncated");
        if (round == 2) pg.psql("INSERT INTO truncated VALUES (1, 'after truncate')");
        // Tables created empty, with and without an index; unlogged ones.
        pg.psql("CREATE TABLE " + p + "_empty (i int)");
        pg.psql("CREATE TABLE " + p + "_empty_indexed (i int PRIMARY KEY, t text)");
        pg.psql("CREATE UNLOGGED TABLE " + p + "_unlogged (i int PRIMARY KEY)");
        pg.psql("INSERT INTO " + p + "_unlogged SELECT generate_series(1, 1000)");
        // TOAST, large objects, sequences.
        pg.psql("INSERT INTO toasted SELECT " + std::to_string(k.number * 100 + round) +
                ", string_agg(md5(g::text), '') FROM generate_series(1, 2000) g");
        pg.psql("UPDATE toasted SET t = t || 'y' WHERE i % 2 = " + std::to_string(round % 2));
        pg.psql("SELECT lo_from_bytea(0, convert_to(repeat('round " + p + "', 2000), 'UTF8'))");
        if (round == 2) pg.psql("SELECT lo_unlink(min(oid)) FROM pg_largeobject_metadata");
        pg.psql("INSERT INTO counted (t) SELECT md5(g::text) FROM generate_series(1, 77) g");
        pg.psql("SELECT nextval('ticket') FROM generate_series(1, 45)");
        // A file tail cut by VACUUM, then the file extended again: an
        // incremental that keeps the unchanged blocks of the reference's
        // file must still give back the new tail.
        pg.psql("DELETE FROM shrinking WHERE i > " + std::to_string(12000 - round * 4000));
        pg.psql("VACUUM shrinking");
        pg.psql("INSERT INTO shrinking SELECT g, md5((g + " + r + ")::text) FROM generate_series(1, 1500) g");
        // Partitions attached and detached.
        std::string const key = std::to_string(k.number * 10 + round);
        pg.psql("CREATE TABLE " + p + "_part PARTITION OF parted FOR VALUES IN (" + key + ")");
        pg.psql("INSERT INTO parted VALUES (" + key + ", 'in partition')");
        pg.psql("CREATE TABLE " + p + "_loose (k int, t text)");
        pg.psql("INSERT INTO " + p + "_loose VALUES (" + key + "00, 'attached')");
        pg.psql("ALTER TABLE parted ATTACH PARTITION " + p + "_loose FOR VALUES IN (" + key + "00)");
        if (round == 2) pg.psql("ALTER TABLE parted DETACH PARTITION " + k.name + "_1_part");
        // Settings: ALTER SYSTEM and the configuration files.
        pg.psql("ALTER SYSTEM SET work_mem = '" + std::to_string(10 * k.number + round) + "MB'");
        for (char const* file : {"/postgresql.conf", "/pg_hba.conf", "/pg_ident.conf"})
            kv_test::write_text(pg.data_dir() + file, kv_test::read_text(pg.data_dir() + file) + "# " + p + "\n");
        pg.set("maintenance_work_mem", std::to_string(10 * k.number + round) + "MB");
        pg.reload();
    }

    static PgCluster* pg_;
    static std::string tablespace_;
};

PgCluster* ChainSoundness::pg_ = nullptr;
std::string ChainSoundness::tablespace_;

TEST_P(ChainSoundness, ChainRestoresTheSourceOfItsLastBackup) {
    Kind const& k = GetParam();
    PgCluster& pg = *pg_;
    if (!pg.running()) pg.start();
    prepare_case(k);
    std::string const waldump = "pg_waldump " + pg.options().bin_dir + "/pg_waldump\n";
    Module h(pg, k.subtype == "page" ? waldump : "");
    std::vector<std::string> options;
    if (!k.subtype.empty()) options = {"-e", "incremental_subtype:" + k.subtype};
    auto args = [&options](std::vector<std::string> a) {
        a.insert(a.end(), options.begin(), options.end());
        return a;
    };

    std::vector<Backup> chain;
    chain.push_back(kv_test::take_backup(pg, h, k.name + "_full", args({"-1"})));
    storage_events(k, 1);
    chain.push_back(kv_test::take_backup(pg, h, k.name + "_inc1", args({"-2", "-s", h.snapshot(k.name + "_full")})));
    storage_events(k, 2);
    // Prepared before the last backup's start; committed on the restored
    // server.
    pg.psql("BEGIN; INSERT INTO prepared_rows VALUES (" + std::to_string(k.number) + "); PREPARE TRANSACTION 'chain_" +
            k.name + "'");
    ASSERT_FALSE(HasFailure());

    // The source right before the last backup.
    pg.psql("CHECKPOINT");
    std::string const dump = dumpall(pg);
    std::string const sequences = pg.psql(kSequences);
    std::string const sizes = pg.psql(kSizes);
    std::string const sizes_ts = pg.psql(kSizes, k.name + "_ts");
    std::vector<std::string> files;
    for (char const* file : {"/postgresql.conf", "/pg_hba.conf", "/pg_ident.conf"})
        files.push_back(kv_test::read_text(pg.data_dir() + file));
    chain.push_back(kv_test::take_backup(pg, h, k.name + "_inc2", args({"-2", "-s", h.snapshot(k.name + "_inc1")})));
    ASSERT_FALSE(HasFailure());
    pg.psql("INSERT INTO counted (t) VALUES ('after the last backup')");
    // An incremental that holds data files stores only the blocks its
    // reference does not hold: alone, without the chain's earlier archives,
    // it does not restore.
    if (k.subtype != "") {
        std::string const alone = pg.make_dir(k.name + "_inc2_alone");
        kv_test::RunResult const r = kv_test::run_shell("/opt/kelvara/bin/kvfd -a sha2 -2 -b 16384 -r " +
                                                        kv_test::sh(h.archive(k.name + "_inc2")) + " -d " +
                                                        kv_test::sh(alone));
        EXPECT_NE(r.code, 0) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("does not hold the base this incremental archive was made from"));
        fs::remove_all(alone);
    }

    pg.stop();
    fs::remove_all(pg.data_dir());
    fs::remove_all(tablespace_);
    kv_test::restore_chain(h, chain, true);
    ASSERT_FALSE(HasFailure());
    kv_test::StartedByModule started{pg};
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"));

    EXPECT_EQ(kv_test::text_difference(pg, dump, dumpall(pg)), "");
    EXPECT_EQ(kv_test::text_difference(pg, sizes, pg.psql(kSizes)), "");
    EXPECT_EQ(kv_test::text_difference(pg, sizes_ts, pg.psql(kSizes, k.name + "_ts")), "");
    EXPECT_EQ(pg.psql("SELECT count(*) FROM pg_class WHERE relname IN ('b1', 'b2')", k.name + "_ts"), "2");
    // A sequence may be ahead by the values it logged in advance, never
    // behind.
    EXPECT_THAT(sequences_astray(sequences, pg.psql(kSequences)), IsEmpty());
    // The configuration of the last backup.  An archive-WAL incremental
    // holds WAL only: its chain comes back with the configuration files of
    // its full backup.
    if (k.subtype != "") {
        EXPECT_EQ(pg.psql("SHOW work_mem"), std::to_string(10 * k.number + 2) + "MB");
        EXPECT_EQ(pg.psql("SHOW maintenance_work_mem"), std::to_string(10 * k.number + 2) + "MB");
        std::vector<std::string> const names = {"/postgresql.conf", "/pg_hba.conf", "/pg_ident.conf"};
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(kv_test::text_difference(pg, files[i], kv_test::read_text(pg.data_dir() + names[i])), "")
                << names[i];
    }
    // Unlogged tables come back empty and usable.
    EXPECT_EQ(pg.psql("SELECT count(*) FROM " + k.name + "_2_unlogged"), "0");
    pg.psql("INSERT INTO " + k.name + "_2_unlogged VALUES (1)");
    // Sound heaps, indexes and visibility maps.
    std::string out;
    std::vector<std::string> amcheck = {"pg_amcheck", "--all", "--heapallindexed"};
    for (std::string const& a : connection_args(pg)) amcheck.push_back(a);
    EXPECT_EQ(kv_test::run_program(pg, amcheck, out), 0) << out;
    EXPECT_THAT(out, IsEmpty());
    EXPECT_EQ(pg.psql("SELECT c.relname FROM pg_class c, pg_check_visible(c.oid) v WHERE c.relkind "
                      "IN ('r', 'm') "
                      "AND c.relpersistence = 'p' LIMIT 5"),
              "");
    // The prepared transaction commits on the restored server.
    EXPECT_EQ(pg.psql("SELECT string_agg(gid, ',') FROM pg_prepared_xacts"), "chain_" + k.name);
    pg.psql("COMMIT PREPARED 'chain_" + k.name + "'");
    EXPECT_EQ(pg.psql("SELECT count(*) FROM prepared_rows WHERE i = " + std::to_string(k.number)), "1");
    // The next case starts without this one's databases.
    for (std::string const db : {"_ts", "_1_copy", "_2_wal", "_2_copy"}) pg.psql("DROP DATABASE " + k.name + db);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ChainSoundness,
                         ::testing::Values(Kind{"archive_wal", "", 1}, Kind{"delta", "delta", 2},
                                           Kind{"page", "page", 3}, Kind{"ptrack", "ptrack", 4}),
                         [](::testing::TestParamInfo<Kind> const& info) { return info.param.name; });

}  // namespace
