// The libpq connection string, Patroni endpoint and credentials from the
// task's secret data.  libpq's own parser is the oracle for quoting.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "postgresql/core/kv_pg_conf.h"

namespace {

// The keywords libpq reads from `conninfo`, with their values; parse errors
// come back under the key "error".
std::map<std::string, std::string> libpq_parse(std::string const& conninfo) {
    // PQconninfoParse returns null on a syntax error and puts the message in `error`, which must
    // be released with PQfreemem. On success it returns an array ended by an entry with a null
    // keyword.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    std::map<std::string, std::string> out;
    if (!options) {
        out["error"] = error ? error : "?";
        PQfreemem(error);
        return out;
    }
    // Only keywords that have a value are recorded, so a keyword missing from the text also misses
    // from the map.
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (o->val) out[o->keyword] = o->val;
    }
    // The option array is freed only after its strings have been copied into the map.
    PQconninfoFree(options);
    return out;
}

}  // namespace

// dbname, user and password are quoted, while host and port are written bare. The TLS keywords
// follow only when sslmode is non-empty, and each empty TLS field is left out. The two-argument
// overload replaces host and port.
TEST(ConnectionString, ExactText) {
    kv_pg_conf defaults;
    kv_pg_conf tls;
    tls.username = "backup";
    tls.password = "pw";
    tls.sslmode = "verify-full";
    tls.sslrootcert = "/etc/ca.crt";
    tls.sslkey = "/etc/client.key";
    // tls_off copies tls and clears only sslmode. sslrootcert and sslkey are still set but must
    // not be written.
    kv_pg_conf tls_off = tls;
    tls_off.sslmode.clear();

    // A default record gives dbname postgres, empty user and password, and localhost:5432.
    EXPECT_EQ(defaults.getConnectionString(), "dbname='postgres' user='' password='' host=localhost port=5432");
    // sslcert is empty, so only the other two follow sslmode.
    EXPECT_EQ(tls.getConnectionString(),
              "dbname='postgres' user='backup' password='pw' host=localhost port=5432 sslmode='verify-full' "
              "sslrootcert='/etc/ca.crt' sslkey='/etc/client.key'");
    // Without sslmode no TLS keyword at all.
    EXPECT_EQ(tls_off.getConnectionString(),
              "dbname='postgres' user='backup' password='pw' host=localhost port=5432");
    EXPECT_EQ(tls_off.getConnectionString("10.0.0.7", "6432"),
              "dbname='postgres' user='backup' password='pw' host=10.0.0.7 port=6432");
}

// Inside the quotes, a quote and a backslash are each escaped with a backslash: "it's" becomes
// it\'s and "\" becomes \\. libpq must read the original password back.
TEST(ConnectionString, PasswordWithQuoteBackslashAndSpace) {
    kv_pg_conf conf;
    conf.password = "it's a \\ secret";
    std::string const text = conf.getConnectionString();
    EXPECT_NE(text.find(" password='it\\'s a \\\\ secret' "), std::string::npos) << text;
    EXPECT_EQ(libpq_parse(text)["password"], conf.password);
}

// Whatever the values, libpq reads back exactly the fields and no other
// keyword.
TEST(ConnectionString, NoValueCanAddOrChangeAKeyword) {
    // Each case sets one field of a record that also has sslmode and sslkey. libpq must return
    // every field unchanged and no keyword beyond them.
    struct Case {
        std::string field;
        std::string value;
    };
    std::vector<Case> const cases = {
        {"port", "5432 sslmode=disable"},   // e.g. from secret data
        {"port", ""},                      // would swallow the next keyword
        {"host", ""},
        {"host", "db host=evil"},
        {"host", "'quoted'"},
        {"host", "back\\slash"},
        {"password", "x' host='evil"},
        {"password", "ends with backslash\\"},
        {"username", "a\nb"},
        {"dbname", "d=b"},
        {"password", std::string("nul\0sslmode=disable", 19)},
    };
    for (auto const& c : cases) {
        kv_pg_conf conf;
        conf.sslmode = "require";
        conf.sslkey = "/k";
        // Only the named field changes; every other field keeps its default.
        if (c.field == "port") conf.port = c.value;
        if (c.field == "host") conf.host = c.value;
        if (c.field == "password") conf.password = c.value;
        if (c.field == "username") conf.username = c.value;
        if (c.field == "dbname") conf.dbname = c.value;

        std::string const text = conf.getConnectionString();
        auto parsed = libpq_parse(text);
        // A parse error means a value broke the quoting, so the remaining checks of this case
        // would mean nothing.
        ASSERT_EQ(parsed.count("error"), 0u) << text << ": " << parsed["error"];
        // libpq_parse passes c_str(), so a NUL kept in the text would end the string early and
        // lose sslmode and sslkey. The password is therefore expected with its NUL bytes removed.
        std::string expected_password = conf.password;
        expected_password.erase(std::remove(expected_password.begin(), expected_password.end(), '\0'),
                                expected_password.end());
        // Each value, including the empty port and host, must come back exactly. None may be
        // absorbed into the next keyword.
        EXPECT_EQ(parsed["port"], conf.port) << text;
        EXPECT_EQ(parsed["host"], conf.host) << text;
        EXPECT_EQ(parsed["password"], expected_password) << text;
        EXPECT_EQ(parsed["user"], conf.username) << text;
        EXPECT_EQ(parsed["dbname"], conf.dbname) << text;
        EXPECT_EQ(parsed["sslmode"], "require") << text;
        EXPECT_EQ(parsed["sslkey"], "/k") << text;
        // libpq fills defaults for some keywords; none of ours may appear.
        for (char const* extra : {"sslcert", "sslrootcert", "hostaddr", "options"}) {
            EXPECT_EQ(parsed.count(extra), 0u) << extra << " in " << text;
        }
    }
}

// hasPatroniEndpoint needs both host and port to be non-empty. getPatroniEndpoint overwrites its
// two output arguments.
TEST(PatroniEndpoint, NeedsHostAndPort) {
    kv_pg_conf conf;
    EXPECT_FALSE(conf.hasPatroniEndpoint());
    conf.patroni_host = "10.0.0.1";
    EXPECT_FALSE(conf.hasPatroniEndpoint());
    conf.patroni_port = "8008";
    EXPECT_TRUE(conf.hasPatroniEndpoint());
    std::string host = "old", port = "old";
    conf.getPatroniEndpoint(host, port);
    EXPECT_EQ(host, "10.0.0.1");
    EXPECT_EQ(port, "8008");
}

// Of the secret data, only username, password and port are applied. host and pg_ctl keep their
// values from the file. Names are case-sensitive, so "Password" does not replace "vault'pw".
TEST(SecretCredentials, OnlyUserPasswordAndPortAreTaken) {
    kv_pg_conf conf;
    conf.username = "file_user";
    conf.password = "file_pw";
    conf.host = "file_host";
    conf.updateParamsByNames({{"username", "vault_user"},
                              {"password", "vault'pw"},
                              {"port", "6543"},
                              {"host", "evil"},
                              {"pg_ctl", "/bin/evil"},
                              {"Password", "ignored"}});
    EXPECT_EQ(conf.username, "vault_user");
    EXPECT_EQ(conf.password, "vault'pw");
    EXPECT_EQ(conf.port, "6543");
    EXPECT_EQ(conf.host, "file_host");
    EXPECT_EQ(conf.pg_ctl, "");

    // setConfField accepts port and returns false for dbname, which keeps its default "postgres".
    EXPECT_TRUE(conf.setConfField("port", "7000"));
    EXPECT_FALSE(conf.setConfField("dbname", "other"));
    EXPECT_EQ(conf.port, "7000");
    EXPECT_EQ(conf.dbname, "postgres");
}
