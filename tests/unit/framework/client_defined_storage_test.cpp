// Client-defined storages of a task: the enciphered file of access methods,
// its records, storage references in archive names and the choice of the
// storage for a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "framework/task_cipher.h"
#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;
using ::testing::Not;
using Storage = KvModuleUniversal::ClientDefinedStorageInfo;

// Found by argument-dependent lookup: in the namespace of the record.
inline bool operator==(Storage const& a, Storage const& b) {
    // Equality over all three fields lets EXPECT_EQ compare whole vectors of records; a difference
    // in type, id or parameters fails the match.
    return a.type == b.type && a.id == b.id && a.parameters == b.parameters;
}
// GoogleTest calls this to print a record in a failure message as {type, id, parameters} rather
// than as raw bytes.
inline void PrintTo(Storage const& s, std::ostream* os) {
    *os << "{" << s.type << ", " << s.id << ", " << s.parameters << "}";
}

namespace {

// Task directory where the tests write a task's secret file (task_secret_<id>) and its storages
// file (<id>.client_defined_storages). The trailing slash lets file names be appended directly.
std::string const kTasks = "/opt/kelvara/var/tasks/";

// Parses the vector file again on each call. Each element is an object with name, secret_text,
// ciphertext_hex, plaintext_hex and plaintext_text members. Malformed JSON, or a top level that is
// not an array, throws and fails the test.
boost::json::array storage_vectors() {
    return boost::json::parse(kv_test::read_file(std::string(KV_TEST_DATA_DIR) + "/vectors/storages-kuznyechik-ctr.json"))
        .as_array();
}

// Reads a hex string member and returns its decoded bytes; at() throws if the member is missing.
std::string hex_member(boost::json::object const& o, char const* name) {
    return kv_test::from_hex(std::string(o.at(name).as_string()));
}

TEST(StoragesCipher, DeciphersEveryVectorOfTheClientDaemon) {
    auto const vectors = storage_vectors();
    // Stops the test from passing with nothing checked: with an empty vector file the loop below
    // would test nothing.
    ASSERT_FALSE(vectors.empty());
    // Each vector's name is streamed into the failure message, so a mismatch names the vector that
    // caused it.
    for (auto const& v : vectors) {
        auto const& o = v.as_object();
        std::string const secret(o.at("secret_text").as_string());
        EXPECT_EQ(kv_task_cipher::decipher_client_defined_storages(secret, hex_member(o, "ciphertext_hex")),
                  hex_member(o, "plaintext_hex"))
            << o.at("name");
    }
}

// The records of every vector, as the client daemon wrote them.
std::vector<Storage> const kVectorStorages = {
    {3, 7, ""}, {1, 3, "/backup/dir"}, {2, 5, R"({"bucket":"b","region":"r"})"}};

TEST(StoragesFile, LoadsTheRecordsOfTheTask) {
    // Sends every log level to the log file so that kv_test::logged() can read back the module's
    // messages.
    kv_test::log_everything_to_file();
    for (auto const& v : storage_vectors()) {
        auto const& o = v.as_object();
        // The key is the first line of the secret file. The extra "second" line must not enter it,
        // since the ciphertext deciphers correctly only with the first line alone.
        kv_test::write_file(kTasks + "task_secret_42", std::string(o.at("secret_text").as_string()) + "\nsecond\n");
        kv_test::write_file(kTasks + "42.client_defined_storages", hex_member(o, "ciphertext_hex"));
        kv_test::RecordingModule m;
        m.options_.task_id = "42";
        ASSERT_TRUE(m.load_client_defined_storages()) << o.at("name");
        // A vector holds either the first two records or all three. A plaintext longer than 79
        // characters is counted as holding three, and the expectation takes that many records from
        // kVectorStorages.
        size_t const records = std::string(o.at("plaintext_text").as_string()).size() > 79 ? 3 : 2;
        EXPECT_EQ(m.client_defined_storages(),
                  std::vector<Storage>(kVectorStorages.begin(), kVectorStorages.begin() + records))
            << o.at("name");
        // The capital L in "CLient" is part of the logged text and must be matched as written.
        EXPECT_THAT(kv_test::logged(),
                    HasSubstr("CLient defined methods of access to the storage: " + std::to_string(records)));
    }
}

// Plain text ends at its first zero byte; blank lines and records that are
// not understood are skipped.  The file is enciphered here with the
// deciphering routine itself: counter mode is its own inverse.
TEST(StoragesFile, SkipsBlankAndRejectedLinesAndStopsAtZeroByte) {
    kv_test::log_everything_to_file();
    // The secret file holds this secret followed by a newline, the same form the vector test
    // writes.
    std::string const secret = "s3cr3t";
    // The rejected records carry credentials, which must not reach the log.
    std::string const plain =
        std::string("\n{\"id\": \"1\", \"method\": {\"s3\": {\"secret_key\": \"hunter2\"}}}\n\n"
                    "{\"id\": 9, \"method\": {}}\n{\"id\": 4, \"method\": {\"sftp\": {\"password\": \"pa55word\"}}}\n") +
        '\0' + "{\"id\": 10, \"method\": {}}\n";
    kv_test::write_file(kTasks + "task_secret_43", secret + "\n");
    // A record follows the zero byte. Expecting a single record checks that nothing after the zero
    // byte is loaded.
    kv_test::write_file(kTasks + "43.client_defined_storages",
                        kv_task_cipher::decipher_client_defined_storages(secret, plain));
    kv_test::RecordingModule m;
    m.options_.task_id = "43";
    ASSERT_TRUE(m.load_client_defined_storages());
    // Only the record with id 9 is kept. Its empty method object gives type 3 with empty
    // parameters.
    EXPECT_EQ(m.client_defined_storages(), (std::vector<Storage>{{3, 9, ""}}));
    EXPECT_THAT(kv_test::logged(), HasSubstr("): record 2: id is not a number"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("): record 5, id 4: can't parse client defined "
                                             "storage json string: unknown method sftp"));
    // The rejected lines are reported, but the credential values they carry must not appear in the
    // log.
    EXPECT_THAT(kv_test::logged(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(kv_test::logged(), Not(HasSubstr("pa55word")));
}

TEST(StoragesFile, SecretAndFileCases) {
    kv_test::log_everything_to_file();
    {
        kv_test::RecordingModule m;  // no task id
        // Without a task id the load is skipped and still returns true.
        EXPECT_TRUE(m.load_client_defined_storages());
        // (the log compresses runs of spaces)
        EXPECT_THAT(kv_test::logged(), HasSubstr("No task id - client defined storages loading skipped"));
    }
    {
        kv_test::RecordingModule m;  // no secret file
        m.options_.task_id = "44";
        // A missing secret file is the only case in this test where the load returns false.
        EXPECT_FALSE(m.load_client_defined_storages());
        // The double slash in the expected path is part of the module's message and has to match
        // literally.
        EXPECT_THAT(kv_test::logged(), HasSubstr("bool KvModuleUniversal::load_client_defined_storages(): task "
                                                 "secret file doesn't exist: /opt/kelvara/var/tasks//task_secret_44"));
    }
    {
        // an empty secret: no storages, the run goes on
        kv_test::write_file(kTasks + "task_secret_45", "\nsecond\n");
        // When the first line of the secret file is empty, the load succeeds with no storages,
        // whatever the storages file holds.
        kv_test::write_file(kTasks + "45.client_defined_storages", "whatever");
        kv_test::RecordingModule m;
        m.options_.task_id = "45";
        EXPECT_TRUE(m.load_client_defined_storages());
        EXPECT_TRUE(m.client_defined_storages().empty());
        EXPECT_THAT(kv_test::logged(), HasSubstr(": task secret is empty"));
    }
    {
        // no file of methods, or one enciphered with another secret
        kv_test::write_file(kTasks + "task_secret_46", "other secret\n");
        kv_test::RecordingModule none;
        none.options_.task_id = "46";
        // With no storages file for the task, the load succeeds with an empty list.
        EXPECT_TRUE(none.load_client_defined_storages());
        EXPECT_TRUE(none.client_defined_storages().empty());
        // The first vector's ciphertext, deciphered with "other secret", gives text in which no
        // record is accepted. The load still succeeds and logs that 0 methods were loaded.
        kv_test::write_file(kTasks + "46.client_defined_storages",
                            hex_member(storage_vectors().at(0).as_object(), "ciphertext_hex"));
        kv_test::RecordingModule wrong;
        wrong.options_.task_id = "46";
        EXPECT_TRUE(wrong.load_client_defined_storages());
        EXPECT_TRUE(wrong.client_defined_storages().empty());
        EXPECT_THAT(kv_test::logged(), HasSubstr("0 methods of access to client defined storage loaded"));
    }
}

// One line of a storages file and its expected outcome. The storage is compared only when ok is
// true, and the message only when it is false.
struct RecordCase {
    std::string line;
    bool ok;
    Storage storage;      // when ok
    std::string message;  // when not
};

TEST(StorageRecord, Cases) {
    kv_test::log_everything_to_file();
    // The routine's name as compilers spell it ends in "…Info&)" or "…Info &)".
    std::string const sig = "): record 4";
    // An empty method object gives type 3. A local-directory string gives type 1 with the quote
    // characters dropped, so /b/"q"/\d becomes /b/q/\d. A method with both s3 and local-directory,
    // plus an unknown member x, gives the s3 object as type 2, serialized compactly. The id must
    // be a JSON integer within int32: -2 is accepted, but "7", 7.5 and 2147483648 (2^31) are
    // rejected. Unknown method names are listed in the order they appear in the record.
    std::vector<RecordCase> const cases = {
        {R"({"id": 7, "method": {}})", true, {3, 7, ""}, ""},
        {R"({"id": -2, "method": {"local-directory": "/b/\"q\"/\\d"}})", true, {1, -2, "/b/q/\\d"}, ""},
        {R"({"id": 5, "method": {"x": 1, "s3": {"bucket": "b"}, "local-directory": "/d"}})", true,
         {2, 5, R"({"bucket":"b"})"}, ""},
        {R"({"id": 5, "method": {"sftp": {"password": "hunter2"}, "nfs": "/d"}})", false, {},
         ", id 5: can't parse client defined storage json string: unknown method sftp, nfs"},
        {R"({"id": "7", "method": {"s3": {"secret_key": "hunter2"}}})", false, {}, ": id is not a number"},
        {R"({"id": 7.5, "method": {}})", false, {}, ": id is not a number"},
        {R"({"id": 2147483648, "method": {}})", false, {}, ": id is not a number"},
        {R"({"id": 7, "method": "hunter2"})", false, {}, ", id 7: method is not an object"},
        {R"({"id": 7, "secret_key": "hunter2"})", false, {}, ", id 7: storage record format is invalid"},
        {R"(["hunter2", {}])", false, {}, ": json value is not an object"},
        {R"({"id": 7, "method": {"s3": {"secret_key": "hunter2"}})", false, {}, ": boost::json: "},
    };
    for (auto const& c : cases) {
        Storage s;
        // Empties the log file before each case so the message checks see only this case's output.
        kv_test::write_file(kv_test::kLogFile, "");
        // A static member, called without a module instance; it returns whether the line was
        // accepted.
        EXPECT_EQ(kv_test::RecordingModule::split_client_defined_storage_record(c.line, 4, s), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(s, c.storage) << c.line;
        } else {
            EXPECT_THAT(kv_test::logged(), HasSubstr(sig + c.message)) << c.line;
            // The record's values never reach the log.
            EXPECT_THAT(kv_test::logged(), Not(HasSubstr("hunter2"))) << c.line;
        }
    }
}

// An archive reference has the form type:id@name, where the type is default (3), local-directory
// (1) or s3 (2); as "s3/8" shows, a slash can stand for the colon. The name is everything after
// the first '@', so "s3/8@a@b" gives id 8 and name "a@b". Leading digits make the id, so "5x"
// gives 5. An unknown type, an empty id, an empty name or a missing '@' rejects the text.
TEST(StorageReference, ArchiveNamesTakenApart) {
    struct Case {
        std::string text;
        bool ok;
        unsigned type;
        int32_t id;
        std::string name;
    };
    for (auto const& c : std::vector<Case>{
             {"default:12@base_2024", true, 3, 12, "base_2024"},
             {"local-directory:5@pg_archive_17", true, 1, 5, "pg_archive_17"},
             {"s3/8@a@b", true, 2, 8, "a@b"},
             {"local-directory:5x@/d/a.kvfd", true, 1, 5, "/d/a.kvfd"},
             {"nfs:12@x", false, 0, 0, ""},
             {"default:@x", false, 0, 0, ""},
             {"default:12@", false, 0, 0, ""},
             {"default:12", false, 0, 0, ""},
             {"default", false, 0, 0, ""},
         }) {
        KvModuleUniversal::ClientDefinedArchiveInfo info;
        EXPECT_EQ(kv_test::RecordingModule::split_client_defined_archive_name(c.text, info), c.ok) << c.text;
        // The fields of a rejected name are left unchecked.
        if (!c.ok) continue;
        EXPECT_EQ(info.type, c.type) << c.text;
        EXPECT_EQ(info.id, c.id) << c.text;
        EXPECT_EQ(info.name, c.name) << c.text;
    }
}

// The first storage of the task decides; only the module's default storage
// can be used, and it makes the run autonomous.
TEST(StoragePrepare, FirstStorageDecides) {
    kv_test::log_everything_to_file();
    // The signature of the prepare routine, which begins its own messages.
    std::string const sig = "bool KvModuleUniversal::client_defined_storage_prepare()";
    {
        kv_test::RecordingModule m;
        // With no storages loaded, prepare succeeds and logs that there is none.
        EXPECT_TRUE(m.client_defined_storage_prepare());
        EXPECT_THAT(kv_test::logged(), HasSubstr("No client defined storage"));
    }
    struct Case {
        std::vector<Storage> storages;
        std::set<int> supported;
        bool ok;
        unsigned chosen_type;
        std::string message;
    };
    // Only the first storage is considered. With support for type 3, {3, 7} followed by {1, 3}
    // succeeds and chooses type 3, while {1, 3} followed by {3, 7} fails on type 1. A type missing
    // from supported_storages fails with no type chosen. Types 1 and 2 pass that check and are
    // recorded as the chosen type, but prepare then refuses them as unsupported.
    for (auto const& c : std::vector<Case>{
             {{{3, 7, ""}, {1, 3, "/d"}}, {3}, true, 3, sig + " Using module default storage."},
             {{{3, 7, ""}}, {}, false, 0, "The module doesn't support client defined storage type: 3"},
             {{{1, 3, "/d"}, {3, 7, ""}}, {3}, false, 0, "The module doesn't support client defined storage type: 1"},
             {{{1, 3, "/d"}}, {1, 2, 3}, false, 1, sig + ": unsupported client defined storage type: 1"},
             {{{2, 4, "{}"}}, {1, 2, 3}, false, 2, sig + ": unsupported client defined storage type: 2"},
         }) {
        kv_test::RecordingModule m;
        // Both fields are set directly, so these cases skip loading from files.
        m.supported_storages = c.supported;
        m.client_defined_storages_ = c.storages;
        EXPECT_EQ(m.client_defined_storage_prepare(), c.ok) << c.message;
        // The autonomous option is set exactly when prepare succeeds.
        EXPECT_EQ(m.options_.autonomous, c.ok) << c.message;
        EXPECT_EQ(m.chosen_storage_type(), c.chosen_type) << c.message;
        if (c.chosen_type != 0) {
            // The chosen id is checked only when a type was chosen, and it must be the first
            // storage's id.
            EXPECT_EQ(m.chosen_storage_id(), c.storages.front().id) << c.message;
        }
        EXPECT_THAT(kv_test::logged(), HasSubstr(c.message));
    }
}

}  // namespace
