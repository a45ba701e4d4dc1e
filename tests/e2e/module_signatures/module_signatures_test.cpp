// Signed backups and client-defined storages through the installed module
// and kvfd, with the default engine, against a real PostgreSQL 15 server:
// - a backup with --dgst leaves a signed archive; the verification of
//   operation 21, given the signatures as hexadecimal text, prints
//   "VERIFICATION RESULT:Trusted" for it and "Wrong status" for an archive
//   with one flipped byte or a wrong snapshot signature, ends with 0 and
//   leaves no signature file behind;
// - a task whose storages file holds a record makes backup and restore
//   initialisation fail: the default engine keeps no client-defined storage.
// The cases share one server when the binary runs as a whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/module_backup/backup_harness.h"
#include "tests/support/pg_cluster.h"

namespace {

using kv_test::BackupHarness;
using kv_test::PgCluster;
using kv_test::read_text;
using kv_test::RunResult;
using kv_test::sh;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

std::string const kModule = "/opt/kelvara/modules/kv_module_postgresql";
std::string const kTasks = "/opt/kelvara/var/tasks/";
// The keys a signed backup uses (fixed paths of the module), and the public
// key the client daemon gives a verification.
std::string const kPassphrase = "/opt/kelvara/keys/master-key";
std::string const kSecretKey = "/opt/kelvara/keys/secret-key.pem";
std::string const kPublicKey = "/opt/kelvara/keys/public-key.pem";

void shell(std::string const& command) {
    RunResult const r = kv_test::run_shell(command);
    ASSERT_EQ(r.code, 0) << command << "\n" << r.out << r.err;
}

std::string hex_of_file(std::string const& path) {
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : read_text(path)) hex += std::string{digits[c >> 4], digits[c & 15]};
    return hex;
}

class ModuleSignatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PgCluster::Options o;
        // The backup start waits for a spread checkpoint: keep it short.
        o.settings = {{"checkpoint_timeout", "30s"}, {"checkpoint_completion_target", "0.1"}};
        pg_ = new PgCluster(o);
        pg_->run_pgbench_init(1);
        harness_ = new BackupHarness(*pg_);
        // A signing key protected by the passphrase in master-key.
        fs::create_directories("/opt/kelvara/keys");
        shell("umask 077 && echo kv-test-passphrase > " + kPassphrase + " && openssl genpkey -algorithm RSA "
              "-pkeyopt rsa_keygen_bits:2048 -aes256 -pass file:" + kPassphrase + " -out " + kSecretKey +
              " && openssl pkey -in " + kSecretKey + " -passin file:" + kPassphrase + " -pubout -out " + kPublicKey);
    }
    static void TearDownTestSuite() {
        delete harness_;
        delete pg_;
        harness_ = nullptr;
        pg_ = nullptr;
    }

    static PgCluster* pg_;
    static BackupHarness* harness_;
};

PgCluster* ModuleSignatures::pg_ = nullptr;
BackupHarness* ModuleSignatures::harness_ = nullptr;

// Operation 21 as the client daemon runs it for task 61, with the archive
// `archive_name` and the snapshot file in the client-defined storage.
RunResult verify(std::string const& archive_name, std::string const& archive_sign, std::string const& snapshot,
                 std::string const& snapshot_sign) {
    boost::json::object json;
    json["archive_name"] = archive_name;
    json["archive_sign"] = archive_sign;
    json["snapshot_sign"] = snapshot_sign;
    return kv_test::run_shell(kModule + " --verify_in_client_defined_storage --esign " +
                              sh(boost::json::serialize(json)) + " -k " + kPublicKey + " --sign_hash sha256 -M " +
                              sh(snapshot) + " -T 61");
}

TEST_F(ModuleSignatures, SignedBackupVerifiesAndADamagedOneDoesNot) {
    BackupHarness const& h = *harness_;
    RunResult const made = h.backup({"-1", "--dgst"}, "signed");
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    std::string const archive = h.archive("signed");
    std::string const archive_signature = archive + ".signature";
    EXPECT_THAT(made.plain, Contains("MAIN ARCHIVE SIGN FILENAME:" + archive_signature));
    ASSERT_TRUE(fs::exists(archive_signature));

    // The snapshot is signed by the backup system's server: here by the test.
    std::string const snapshot = h.snapshot("signed");
    std::string const snapshot_signature = h.work() + "/signed.snap.sig";
    shell("openssl dgst -sha256 -sign " + kSecretKey + " -passin file:" + kPassphrase + " -out " +
          sh(snapshot_signature) + " " + sh(snapshot));
    // Another file's signature, for a wrong snapshot signature.
    std::string const other_signature = h.work() + "/other.sig";
    shell("openssl dgst -sha256 -sign " + kSecretKey + " -passin file:" + kPassphrase + " -out " +
          sh(other_signature) + " " + sh(archive_signature));

    // A copy of the archive with one byte flipped in its middle.
    std::string const damaged = h.work() + "/damaged.kvfd";
    fs::copy_file(archive, damaged);
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(fs::file_size(damaged) / 2));
        char const c = static_cast<char>(f.get());
        f.seekp(static_cast<std::streamoff>(fs::file_size(damaged) / 2));
        f.put(static_cast<char>(c ^ 0x01));
    }

    kv_test::write_text(kTasks + "task_secret_61", "task-secret\n");
    struct Case {
        std::string name;
        std::string archive;
        std::string snapshot_signature;
        std::string result;
    };
    for (auto const& c : std::vector<Case>{{"signed", archive, snapshot_signature, "Trusted"},
                                           {"flipped byte", damaged, snapshot_signature, "Wrong status"},
                                           {"wrong snapshot signature", archive, other_signature, "Wrong status"}}) {
        RunResult const r = verify("local-directory:3@" + c.archive, hex_of_file(archive_signature), snapshot,
                                   hex_of_file(c.snapshot_signature));
        EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.plain_starting("VERIFICATION RESULT:"),
                  std::vector<std::string>{"VERIFICATION RESULT:" + c.result})
            << c.name << "\n" << r.out << r.err;
        EXPECT_FALSE(fs::exists(kTasks + "task_61.archive.sign")) << c.name;
        EXPECT_FALSE(fs::exists(kTasks + "task_61.snapshot.sign")) << c.name;
        EXPECT_TRUE(fs::exists(snapshot)) << c.name;
    }

    // A storage reference of another type is not verified.
    RunResult const other = verify("default:3@" + archive, "00", snapshot, "00");
    EXPECT_EQ(other.code, 12) << other.out << other.err;
    EXPECT_THAT(other.err, HasSubstr(": unsupported client defined storage here: default:3@" + archive));
}

// The storages file of the client daemon's first vector: the module's
// default storage (id 7) and a local directory.
TEST_F(ModuleSignatures, StoragesFileWithARecordFailsInitialisation) {
    auto const vector = boost::json::parse(read_text(std::string(KV_TEST_DATA_DIR) +
                                                     "/vectors/storages-kuznyechik-ctr.json"))
                            .as_array()
                            .at(0)
                            .as_object();
    std::string cipher;
    std::string const hex(vector.at("ciphertext_hex").as_string());
    for (size_t i = 0; i + 1 < hex.size(); i += 2) cipher += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    kv_test::write_text(kTasks + "task_secret_62", std::string(vector.at("secret_text").as_string()) + "\n");
    kv_test::write_text(kTasks + "62.client_defined_storages", cipher);

    BackupHarness const& h = *harness_;
    RunResult const backup = h.backup({"-1", "-T", "62"}, "stored");
    fs::create_directories("/opt/kelvara/var/restore");
    // Refused before the archive is looked at.
    RunResult const restore = kv_test::run_shell(kModule + " -r " + sh(h.archive("any")) + " -M " +
                                                 sh(h.snapshot("any")) +
                                                 " -d /opt/kelvara/var/restore --autonomous -T 62");
    for (RunResult const* r : {&backup, &restore}) {
        EXPECT_EQ(r->code, 14) << r->out << r->err;
        EXPECT_THAT(r->out, HasSubstr("The module doesn't support client defined storage type: 3"));
        EXPECT_THAT(r->err, HasSubstr("bool KvModuleUniversal::init(int, char**): can't prepare the module to "
                                      "work with client defined storage"));
    }
    EXPECT_FALSE(fs::exists(h.archive("stored")));
    EXPECT_TRUE(fs::is_empty("/opt/kelvara/var/restore"));
}

}  // namespace
