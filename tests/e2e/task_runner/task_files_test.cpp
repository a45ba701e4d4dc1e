// Task files as the runner writes them, read back the way the module reads
// them (framework/task_cipher.h).
#include "framework/task_cipher.h"
#include "task_files.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kv_task_runner;
using ::testing::HasSubstr;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(std::string const& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives each test a fresh directory, and TearDown deletes it with everything inside.
class TaskFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so dir_ takes the created name.
        char tmpl[] = "/tmp/kv-tasks.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(TaskFilesTest, SpecialsDecipherBackWithTheTaskSecret) {
    // A secret longer than the key and one shorter: both cut/padded to 32 bytes.
    for (std::string const& secret : {std::string("s3cr3t"), std::string(40, 'k')}) {
        // The values hold commas, colons, quotes and a hash, and they must survive the round trip
        // unchanged.
        SecretParams const params{{"username", "backup"}, {"password", "p,a:s\"s#"}, {"port", "5433"}};
        std::string specials;
        {
            TaskFiles t("task-1", secret, params, dir_ + "/tasks");
            // The secret path carries a doubled slash, while the specials path below has none.
            EXPECT_EQ(t.secret_path(), dir_ + "/tasks//task_secret_task-1");
            EXPECT_EQ(slurp(dir_ + "/tasks/task_secret_task-1"), secret + "\n");
            ASSERT_EQ(t.specials_path(), dir_ + "/tasks/module_specials_task-1");
            specials = slurp(t.specials_path());
            struct stat st {};
            ASSERT_EQ(::stat(t.specials_path().c_str(), &st), 0);
            // Both files must be readable and writable by the owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_EQ(::stat(t.secret_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_TRUE(fs::is_empty(dir_ + "/tasks")) << "the destructor removes the task files";

        // The deciphered bytes are cut at the first NUL before being parsed as JSON.
        std::string const text =
            kv_task_cipher::text_up_to_nul(kv_task_cipher::decipher_module_specials(secret, specials));
        auto const v = boost::json::parse(text).as_object();
        EXPECT_EQ(v.size(), 3u);
        EXPECT_EQ(v.at("password").as_string(), "p,a:s\"s#");
        EXPECT_EQ(v.at("username").as_string(), "backup");
        EXPECT_EQ(v.at("port").as_string(), "5433");
        EXPECT_EQ(specials.find("username"), std::string::npos) << "the file must not hold the plain text";
    }
}

TEST_F(TaskFilesTest, NoSecretsNoSpecialsFile) {
    // With no parameters, no specials file is written and its path stays empty, yet the secret
    // file is still created.
    TaskFiles t("t2", "x", {}, dir_);
    EXPECT_TRUE(t.specials_path().empty());
    EXPECT_FALSE(fs::exists(dir_ + "/module_specials_t2"));
    EXPECT_TRUE(fs::exists(dir_ + "/task_secret_t2"));
}

TEST_F(TaskFilesTest, RefusesUnusableSecretsAndIds) {
    // An empty secret, a secret spanning two lines, an empty id and an id containing a slash must
    // all be refused at construction.
    for (auto const& [id, secret] : std::vector<std::pair<std::string, std::string>>{
             {"t", ""}, {"t", "two\nlines"}, {"", "s"}, {"a/b", "s"}})
        EXPECT_THROW(TaskFiles(id, secret, {}, dir_), std::runtime_error) << id << " / " << secret;
}

TEST_F(TaskFilesTest, SecretsFileAndOptions) {
    std::string const path = dir_ + "/s.json";
    std::ofstream(path) << R"({"username":"u","port":5433,"ssl":true})";
    // Scalar JSON values come back as strings, so the number 5433 becomes "5433" and true becomes
    // "true".
    EXPECT_EQ(read_secrets_file(path), (SecretParams{{"username", "u"}, {"port", "5433"}, {"ssl", "true"}}));
    // A top-level array, a nested object, a null value and text that is not JSON are all refused.
    for (char const* bad : {"[1]", "{\"a\":{}}", "{\"a\":null}", "nope"}) {
        std::ofstream(path) << bad;
        EXPECT_THROW(read_secrets_file(path), std::runtime_error) << bad;
    }
    EXPECT_THROW(read_secrets_file(dir_ + "/missing.json"), std::runtime_error);

    // The split happens at the first '=', so the value may contain more '=' signs and may be
    // empty. A missing '=' or an empty key throws.
    EXPECT_EQ(parse_secret_option("password=a=b"), std::make_pair(std::string("password"), std::string("a=b")));
    EXPECT_EQ(parse_secret_option("empty="), std::make_pair(std::string("empty"), std::string()));
    for (char const* bad : {"novalue", "=x"}) EXPECT_THROW(parse_secret_option(bad), std::invalid_argument);
}

TEST(TaskIds, AreFreshEachTime) {
    EXPECT_NE(new_task_id(), new_task_id());
    EXPECT_NE(new_task_secret(), new_task_secret());
    // Each new secret is 32 characters long.
    EXPECT_EQ(new_task_secret().size(), 32u);
}

}  // namespace
