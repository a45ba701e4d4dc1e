// SuperB full backups from Tatlin storage clones through the module's test
// build (SCSI INQUIRY answered from page files, everything else real): the
// PostgreSQL 15 data directory is an ext4 file system on a loop device, the
// fake storage's clone a frozen copy of its image on another loop device,
// multipath -ll and rescan-scsi-bus.sh are stand-ins.  A backup restored
// with deployment onto the reformatted volume gives back the data; the
// storage's request log of a backup is the client's request table request
// by request; failed backups leave nothing on the storage and no loop
// device behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "snapshots/tatlin/snapshot_tatlin.h"
#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/e2e/module_restore/restored_server.h"
#include "tests/support/fake_tatlin.h"
#include "tests/support/inquiry_pages.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/tatlin_test_support.h"

namespace {

using kv_test::Backup;
using kv_test::PgCluster;
using kv_test::RunResult;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string const kWwid = "6145290123456789abcdef00112233e2";
std::string const kSerial = "TTL2310A0042";
std::string const kParams = "engine:superb,snapshot_type:tatlin";

std::string checked(std::string const& command) {
    RunResult const r = kv_test::run_shell(command + " 2>&1");
    if (r.code != 0) throw std::runtime_error(command + ": " + r.out);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The cluster's data directory as an ext4 file system on a loop device:
// initdb's files are moved onto it and it is mounted on the data directory.
// The destructor stops whatever server runs there, unmounts and detaches.
class DataVolume {
public:
    DataVolume(kv_test::TempDir const& dir, PgCluster& pg) : pg_(pg), image_(dir / "pgdata.img") {
        checked("truncate -s 256M " + image_);
        device_ = checked("losetup -f --show " + image_);
        std::string const data = pg.data_dir(), initial = pg.root() + "/initdb";
        std::filesystem::rename(data, initial);
        format();
        checked("cp -a " + kv_test::sh(initial) + "/. " + kv_test::sh(data) + " && rm -rf " + kv_test::sh(initial));
    }
    ~DataVolume() {
        std::string out;
        pg_.run_as_owner({pg_.options().bin_dir + "/pg_ctl", "-D", pg_.data_dir(), "-m", "immediate", "-w", "stop"},
                         out);
        pg_.stop();
        std::system(("umount " + kv_test::sh(pg_.data_dir()) + " 2>/dev/null; losetup -d " + device_).c_str());
    }
    DataVolume(DataVolume const&) = delete;
    DataVolume& operator=(DataVolume const&) = delete;

    // A fresh empty file system owned by the server's account, mounted on
    // the data directory (unmounting what was there).
    void format() {
        std::string const data = kv_test::sh(pg_.data_dir());
        checked("(! mountpoint -q " + data + " || umount " + data + ") && mkfs.ext4 -q -F " + device_ +
                " && mkdir -p " + data + " && mount " + device_ + " " + data + " && rmdir " + data +
                "/lost+found && chown --reference=" + kv_test::sh(pg_.root()) + " " + data + " && chmod 700 " + data);
    }
    std::string const& device() const { return device_; }
    std::string const& image() const { return image_; }

private:
    PgCluster& pg_;
    std::string image_, device_;
};

// The loop devices attached to images below `dir`.
std::size_t loops_below(std::string const& dir) {
    std::string const all = checked("losetup -a");
    std::size_t n = 0;
    for (std::size_t at = all.find(dir); at != std::string::npos; at = all.find(dir, at + 1)) ++n;
    return n;
}

// The request table of one backup with the snapshot `snap` and the clone
// `clone` of volume vol-1 (presented to h1, h2 and p1), in the order sent.
std::vector<std::string> backup_requests(std::string const& snap, std::string const& clone) {
    return {
        R"(POST /api/v1/login {"username":"admin","password":"pw"})",
        "GET /api/v1/volumes",
        "GET /api/v1/volume-snapshots?volume=vol-1",
        R"(POST /api/v1/volume-snapshots { "comment" : "Kelvara snapshot", "volume" : "vol-1"})",
        "GET /api/v1/volume-snapshots?volume=vol-1",
        R"(POST /api/v1/volumes {"alertThreshold": 1, "baseSnapshot": ")" + snap + R"(", "name": ")" + snap +
            R"(-kelvara-clone", "readCache":"enabled", "writeCache":"disabled" })",
        "GET /api/v1/volumes",
        "POST /api/v1/volumes/" + clone + R"(/add-hosts {"hosts":[ "h1","h2"]})",
        "POST /api/v1/volumes/" + clone + R"(/add-ports {"ports":[ "p1"]})",
        "DELETE /api/v1/volumes/" + clone,
        "DELETE /api/v1/volume-snapshots/" + snap,
    };
}

// What one case's storage is made of.
struct StorageSetup {
    std::string addressing = "indirect";
    bool presents_clone = true;  // the clone's device appears on the host
    int timeout = 20;
};

// The storage side of the data volume: its INQUIRY pages and fake storages
// whose clones are copies of its image, mounted on `data_dir`.
class Bed {
public:
    Bed(kv_test::HostShims const& shims, DataVolume const& volume, std::string const& data_dir)
        : shims_(shims), volume_(volume), data_dir_(data_dir) {}

    // A fresh fake storage holding the origin volume, and tatlin.conf naming it.
    std::unique_ptr<kv_test::FakeTatlin> storage(StorageSetup const& s) const {
        boost::json::object origin = kv_test::fake_volume("vol-1", kWwid);
        origin["addressing"] = s.addressing;
        boost::json::object config{{"users", {{"admin", "pw"}}},
                                   {"volumes", {origin}},
                                   {"snapshot_ready_after", 1},
                                   {"clone_ready_after", 1},
                                   {"on_delete", {KV_TATLIN_CLONE_HOOK, "delete", shims_.path()}}};
        if (s.presents_clone)
            config["on_present"] = {KV_TATLIN_CLONE_HOOK, "present", volume_.image(), data_dir_, shims_.path()};
        auto fake = std::make_unique<kv_test::FakeTatlin>(config);
        kv_test::write_file(kConnectionConfigFilename,
                            boost::json::serialize(boost::json::array{{{"serial", kSerial},
                                                                       {"host", fake->url()},
                                                                       {"login", "admin"},
                                                                       {"password", "pw"},
                                                                       {"timeout", s.timeout},
                                                                       {"insecure", true}}}));
        return fake;
    }
    // The origin device's INQUIRY pages, with the WWID `wwid`.
    void pages(std::string const& wwid) const {
        kv_test::write_inquiry_pages(pages_.path(), volume_.device(),
                                     kv_test::identification_page({{1, 0, 3, kv_test::hex_bytes(wwid)}}),
                                     kv_test::vendor_page(kSerial));
    }
    std::string const& pages_dir() const { return pages_.path(); }

private:
    kv_test::HostShims const& shims_;
    DataVolume const& volume_;
    std::string const data_dir_;
    kv_test::TempDir pages_;
};

// What a storage must hold after every backup, and the host likewise.
void expect_nothing_left(kv_test::FakeTatlin& storage, kv_test::HostShims const& shims) {
    auto const state = storage.state();
    EXPECT_EQ(state.at("volumes").as_array().size(), 1u) << boost::json::serialize(state);
    EXPECT_THAT(state.at("snapshots").as_array(), IsEmpty());
    EXPECT_THAT(storage.violations(), IsEmpty());
    EXPECT_EQ(loops_below(shims.path()), 0u) << checked("losetup -a");
}

std::string fingerprint(PgCluster const& pg) {
    return kv_test::BackupHarness::data_fingerprint(pg, pg.socket_dir(), pg.port()) + "\n" +
           pg.psql("SELECT count(*), sum(i) FROM marks");
}

// One cluster for every case: refused and failed backups first, then two
// successful ones (the second with an expired token), and the restore.
void backups_and_restore(kv_test::TempDir const& dir, kv_test::HostShims const& shims) {
    PgCluster::Options options;
    options.start = false;
    options.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"},
                        {"min_wal_size", "32MB"}, {"max_wal_size", "64MB"}, {"work_mem", "64MB"}};
    PgCluster pg(options);
    DataVolume volume(dir, pg);
    pg.start();
    pg.run_pgbench_init(1);
    pg.psql("CREATE TABLE marks (i int)");
    kv_test::Module const m(pg);
    Bed const bed(shims, volume, pg.data_dir());
    ::setenv("KV_TEST_INQUIRY_DIR", bed.pages_dir().c_str(), 1);

    struct Failure {
        char const* name;
        std::string wwid;
        StorageSetup storage;
        std::string error;
        std::size_t requests;  // how many reached the storage
    } const failures[] = {
        {"other-vendor", "600a0b80001234560000abcd00112233", {}, "WWID: 600a0b80001234560000abcd00112233 is not YADRO device",
         0},
        {"direct", kWwid, {"direct", true, 20},
         "Volume adressing is direct Can not make a copy. Indirect adressing is required", 2},
        {"never-appears", kWwid, {"indirect", false, 10}, "Timeout waiting device connection", 11},
    };
    for (Failure const& f : failures) {
        SCOPED_TRACE(f.name);
        bed.pages(f.wwid);
        auto storage = bed.storage(f.storage);
        std::size_t const rescans = kv_test::lines_of(shims / "rescans");
        RunResult const r = m.backup({"-1", "-e", kParams}, f.name);
        EXPECT_NE(r.code, 0) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(f.error));
        EXPECT_EQ(storage->requests().size(), f.requests) << ::testing::PrintToString(storage->requests());
        expect_nothing_left(*storage, shims);
        if (f.storage.presents_clone) continue;
        // timeout 10: two looks for the device, each after a rescan; the
        // copy is then deleted.
        EXPECT_EQ(kv_test::lines_of(shims / "rescans") - rescans, 2u);
        std::vector<std::string> const sent = storage->requests();
        std::vector<std::string> const table = backup_requests("snap-2", "vol-clone-4");
        EXPECT_THAT(sent, ElementsAreArray(table));
    }

    // A backup as the storage sees it: exactly the request table.
    bed.pages(kWwid);
    pg.psql("INSERT INTO marks SELECT generate_series(1, 1000)");
    Backup full{"full", {}};
    {
        auto storage = bed.storage({});
        pg.psql("CHECKPOINT");
        full.result = m.backup({"-1", "-e", kParams}, full.name);
        ASSERT_EQ(full.result.code, 0) << full.result.out << full.result.err;
        EXPECT_THAT(storage->requests(), ElementsAreArray(backup_requests("snap-2", "vol-clone-4")));
        expect_nothing_left(*storage, shims);
    }
    EXPECT_THAT(m.harness().list_archive(full.name),
                ::testing::Contains(pg.data_dir().substr(1) + "/global/pg_control"));

    // A token that expires in the middle: one new login, the refused
    // request once more, and the backup goes on.
    pg.psql("INSERT INTO marks SELECT generate_series(1001, 1500)");
    pg.psql("UPDATE pgbench_accounts SET abalance = abalance + 7 WHERE aid % 3 = 0");
    Backup relogin{"relogin", {}};
    std::string const at_backup = fingerprint(pg);
    {
        auto storage = bed.storage({});
        storage->command({{"cmd", "expire_tokens"}, {"after", 2}});
        relogin.result = m.backup({"-1", "-e", kParams}, relogin.name);
        ASSERT_EQ(relogin.result.code, 0) << relogin.result.out << relogin.result.err;
        std::vector<std::string> expected = backup_requests("snap-3", "vol-clone-5");
        // The third request after the login, the snapshot's creation, is
        // refused with 401.
        expected.insert(expected.begin() + 4, {expected[0], expected[3]});
        EXPECT_THAT(storage->requests(), ElementsAreArray(expected));
        expect_nothing_left(*storage, shims);
    }
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The volume is lost: reformatted empty, the backup restored onto it.
    pg.psql("INSERT INTO marks VALUES (-1)");
    pg.stop();
    volume.format();
    std::filesystem::create_directories(kv_test::kRestoreWork);
    RunResult const restored = kv_test::run_shell(
        kv_test::kModule + " -r " + kv_test::sh(m.archive(relogin.name)) + " -M " +
        kv_test::sh(m.snapshot(relogin.name)) + " -d " + kv_test::sh(kv_test::kRestoreWork) + " --autonomous -e " +
        kv_test::sh("engine:superb," + kv_test::params_of(relogin, true, true)));
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    kv_test::StartedByModule started{pg};
    ASSERT_TRUE(kv_test::wait_for_end_of_recovery(pg, pg.root() + "/restored.log"));
    EXPECT_EQ(fingerprint(pg), at_backup);
    EXPECT_EQ(checked("findmnt -n -o SOURCE --target " + kv_test::sh(pg.data_dir())), volume.device());
    EXPECT_EQ(loops_below(dir.path()), 1u) << checked("losetup -a");
}

TEST(ModuleTatlin, BackupFromStorageCloneRestoresAndFailuresLeaveNothing) {
    kv_test::TempDir dir;
    kv_test::HostShims shims;
    backups_and_restore(dir, shims);
    // The data volume is gone too.
    EXPECT_EQ(loops_below(dir.path()) + loops_below(shims.path()), 0u) << checked("losetup -a");
}

}  // namespace
