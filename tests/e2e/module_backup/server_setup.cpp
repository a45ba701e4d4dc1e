/*
 * Reads a cluster's major from PG_VERSION and writes restore_command where that major expects it.
 * set_restore_command puts the setting into the server settings of a cluster it is given, while
 * write_recovery_settings writes files into a data directory for its next start. Both choose their
 * branch by comparing the major with the two thresholds below.
 */
#include "tests/e2e/module_backup/server_setup.h"

#include "tests/support/documented_settings.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv_test {

namespace {

// The first version whose recovery settings are server settings.
constexpr int kRecoveryInPostgresqlConf = 12;
// The first version that reloads restore_command.
constexpr int kRestoreCommandReloads = 14;

// Wraps the value in single quotes and doubles each quote inside it, so cp 'a' b becomes 'cp ''a''
// b'.
std::string quoted(std::string const& value) {
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int pg_major(PgCluster const& pg) {
    std::ifstream in(pg.data_dir() + "/PG_VERSION");
    int major = 0;
    // A missing file or a first token that is not a number fails the extraction and throws, so a
    // caller never gets the initial 0.
    if (!(in >> major)) throw std::runtime_error("cannot read " + pg.data_dir() + "/PG_VERSION");
    return major;
}

void set_restore_command(PgCluster& pg) {
    int const major = pg_major(pg);
    if (major < kRecoveryInPostgresqlConf) return;
    pg.set("restore_command", documented_setting("restore_command", pg.archive_dir()));
    if (!pg.running()) return;
    if (major < kRestoreCommandReloads)
        pg.restart();
    else
        pg.reload();
}

void write_recovery_settings(int major, std::string const& data, std::string const& restore_command) {
    if (major < kRecoveryInPostgresqlConf) {
        std::ofstream out(data + "/recovery.conf", std::ios::trunc);
        out << "restore_command = " << quoted(restore_command) << "\n";
        // The stream's state is checked after the write, so a failed open and a failed write both
        // throw.
        if (!out) throw std::runtime_error("cannot write " + data + "/recovery.conf");
        return;
    }
    // The leading newline keeps the appended line separate even when the existing file does not
    // end in one.
    std::ofstream(data + "/postgresql.auto.conf", std::ios::app)
        << "\nrestore_command = " << quoted(restore_command) << "\n";
    std::ofstream signal(data + "/recovery.signal", std::ios::trunc);
    if (!signal) throw std::runtime_error("cannot write " + data + "/recovery.signal");
}

}  // namespace kv_test
