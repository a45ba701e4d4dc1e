// The task's files: secret, enciphered specials, restriction list and the
// JSON list of resources.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/task_cipher.h"
#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

// Files written as kTasks plus a name reach the same files as the framework's "//" paths, because
// POSIX treats repeated slashes as one.
std::string const kTasks = "/opt/kelvara/var/tasks/";

// Reads a JSON array of test vectors from the test data directory; boost::json throws if the file
// holds something other than an array.
boost::json::array vectors(std::string const& file) {
    return boost::json::parse(kv_test::read_file(std::string(KV_TEST_DATA_DIR) + "/vectors/" + file)).as_array();
}

TEST(ModuleSpecials, DeciphersEveryVectorOfTheClientDaemon) {
    // For every vector, deciphering its ciphertext with its secret must give the plaintext, and
    // the key derived from the secret must equal key_hex.
    for (auto const& v : vectors("specials-camellia-ctr.json")) {
        auto const& o = v.as_object();
        std::string const plain = kv_test::from_hex(std::string(o.at("plaintext_hex").as_string()));
        std::string const cipher = kv_test::from_hex(std::string(o.at("ciphertext_hex").as_string()));
        std::string const secret(o.at("secret_text").as_string());
        EXPECT_EQ(kv_task_cipher::decipher_module_specials(secret, cipher), plain) << o.at("name");
        EXPECT_EQ(kv_test::from_hex(std::string(o.at("key_hex").as_string())), kv_task_cipher::key_from_secret(secret));
    }
}

TEST(ModuleSpecials, LoadsSecretParametersOfTheTask) {
    kv_test::log_everything_to_file();
    for (auto const& v : vectors("specials-camellia-ctr.json")) {
        auto const& o = v.as_object();
        std::string const plain = kv_test::from_hex(std::string(o.at("plaintext_hex").as_string()));
        // The secret sits on the first line with a second line after it; only the first line is
        // used as the secret.
        kv_test::write_file(kTasks + "task_secret_42", std::string(o.at("secret_text").as_string()) + "\nsecond line\n");
        kv_test::write_file(kTasks + "module_specials_42", kv_test::from_hex(std::string(o.at("ciphertext_hex").as_string())));

        kv_test::RecordingModule m;
        m.options_.task_id = "42";
        ASSERT_TRUE(m.load_specials("")) << o.at("name");
        // specials_json holds the plaintext as text_up_to_nul returns it.
        EXPECT_EQ(m.specials_json, kv_task_cipher::text_up_to_nul(plain));
        auto const json = boost::json::parse(m.specials_json).as_object();
        // Each top-level member of the deciphered JSON becomes one secret_params entry holding its
        // string value.
        EXPECT_EQ(m.secret_params.size(), json.size());
        for (auto const& member : json)
            EXPECT_EQ(m.secret_params.at(std::string(member.key())), std::string(member.value().as_string()));
    }
}

TEST(ModuleSpecials, SecretFileCases) {
    kv_test::log_everything_to_file();
    {
        // no task id and no file-name part: nothing to load
        kv_test::RecordingModule m;
        EXPECT_TRUE(m.load_specials(""));
    }
    {
        // the task's secret file is missing
        kv_test::RecordingModule m;
        m.options_.task_id = "7";
        // A task id whose secret file is missing fails.
        EXPECT_FALSE(m.load_specials(""));
    }
    {
        // the file-name part stands in for a missing task id
        kv_test::write_file(kTasks + "task_secret_part9", "s3cr3t\n");
        kv_test::RecordingModule m;
        // With no task id, the name part picks "task_secret_part9". With no specials file the call
        // succeeds and secret_params stays empty.
        EXPECT_TRUE(m.load_specials("part9"));
        EXPECT_TRUE(m.secret_params.empty());
    }
    {
        kv_test::write_file(kTasks + "task_secret_8", "\nnot the first line\n");
        kv_test::RecordingModule m;
        m.options_.task_id = "8";
        // An empty first line fails even though a later line has text.
        EXPECT_FALSE(m.load_specials(""));
        EXPECT_THAT(kv_test::logged(),
                    HasSubstr("bool KvModuleUniversal::load_specials(const string&): task secret is empty"));
    }
    {
        // specials that do not decipher to JSON leave the parameters empty
        kv_test::write_file(kTasks + "task_secret_9", "wrong secret\n");
        kv_test::write_file(kTasks + "module_specials_9", "garbage that is not enciphered json");
        kv_test::RecordingModule m;
        m.options_.task_id = "9";
        // Specials that do not decipher to JSON still return true.
        EXPECT_TRUE(m.load_specials(""));
        EXPECT_TRUE(m.secret_params.empty());
    }
}

TEST(TaskSecret, PathHasTheDoubleSlash) {
    kv_test::log_everything_to_file();
    kv_test::RecordingModule m;
    m.options_.task_id = "15";
    EXPECT_EQ(m.get_task_secret(), "/opt/kelvara/var/tasks//task_secret_15");
    // An empty task id still builds a path, ending in "task_secret_", and logs the problem.
    m.options_.task_id = "";
    EXPECT_EQ(m.get_task_secret(), "/opt/kelvara/var/tasks//task_secret_");
    EXPECT_THAT(kv_test::logged(), HasSubstr("Task ID is empty"));
}

TEST(LocalRestrictions, LinesAreComparedVerbatim) {
    kv_test::RecordingModule m;
    EXPECT_TRUE(m.read_local_restrictions().empty());  // no list file
    // Lines are kept verbatim, so the empty line and the leading space survive.
    kv_test::write_file(m.options_.restriction_list_path, "/var/lib/pg1\n\n /var/lib/pg2\n");
    EXPECT_EQ(m.read_local_restrictions(), (std::vector<std::string>{"/var/lib/pg1", "", " /var/lib/pg2"}));
    m.options_.resource = "/var/lib/pg1";
    EXPECT_FALSE(m.check_local_restrictions());
    m.options_.resource = "/var/lib/pg2";
    // " /var/lib/pg2" with its leading space is not equal to "/var/lib/pg2", so that resource
    // passes the check.
    EXPECT_TRUE(m.check_local_restrictions());
}

TEST(ResourceListFile, CollectsPathMembersInOrder) {
    kv_test::log_everything_to_file();
    std::string const file = "/opt/kelvara/resources.json";
    ResourceList list;

    // In an object of objects, members without "path" are skipped and the rest keep their order.
    kv_test::write_file(file, R"({"one":{"path":"/a"},"two":{"x":1},"three":{"path":"/b"}})");
    ASSERT_TRUE(list.parse_json_file(file));
    EXPECT_EQ(list.resources(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(list.size(), 2u);

    kv_test::write_file(file, R"([{"name":"x"}])");
    // An array with no "path" member fails and leaves the list empty.
    EXPECT_FALSE(list.parse_json_file(file));
    EXPECT_TRUE(list.is_empty());
    EXPECT_THAT(kv_test::logged(), HasSubstr("there is no any resource in json file: " + file));

    // Truncated JSON fails with the parser's message in the log.
    kv_test::write_file(file, R"([{"path":"/a"},)");
    EXPECT_FALSE(list.parse_json_file(file));
    EXPECT_THAT(kv_test::logged(), HasSubstr("bool ResourceList::parse_json_file(const string&): json parser error: "));

    EXPECT_FALSE(list.parse_json_file("/opt/kelvara/missing.json"));
    EXPECT_THAT(kv_test::logged(), HasSubstr("resource list file does not exist: /opt/kelvara/missing.json"));
}

TEST(ResourceListFile, RestrictionNamesTheRefusedResource) {
    kv_test::log_everything_to_file();
    std::string const file = "/opt/kelvara/resources.json";
    // An array of objects with "path" members is accepted as well.
    kv_test::write_file(file, R"([{"path":"/a"},{"path":"/b"}])");
    ResourceList list;
    ASSERT_TRUE(list.parse_json_file(file));
    // An empty restriction line matches no resource; "/b" matches, so the check fails and names it
    // in the log.
    EXPECT_TRUE(list.check_local_restrictions({"/c", ""}));
    EXPECT_FALSE(list.check_local_restrictions({"/c", "/b"}));
    EXPECT_THAT(kv_test::logged(), HasSubstr("Unable to backup this resource from ResourceList: /b. Local restriction"));
}

}  // namespace
