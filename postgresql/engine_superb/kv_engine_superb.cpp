// The SuperB engine's readiness check, restore hooks and small hooks.

#include "postgresql/engine_superb/kv_engine_superb.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/toolkit/deployment.h"
#include "postgresql/toolkit/file_ownership.h"
#include "postgresql/toolkit/restored_copy.h"
#include "postgresql/toolkit/server_queries.h"
#include "util/execute_command.h"
#include "util/quoting.h"

using namespace kv_module_postgresql;
namespace fs = boost::filesystem;

KvEngineSuperB::KvEngineSuperB(std::string const& engine_type) : KvEngineBase(engine_type) {}

void KvEngineSuperB::usage_custom() {}

// Every refusal returns 2. An exception is logged by the catch blocks below and also ends at the
// final return 2, so the caller sees only 0 or 2.
int KvEngineSuperB::check_client(bool const& verbose) {
    try {
        if (!reconnectWithRetries(KvLogLvl::Warning)) return 2;
        // The connection is checked again even after reconnectWithRetries reports success.
        if (!db_connection_ || !db_connection_->is_open()) {
            KvLogWrapper(KvLogLvl::Warning) << "Can't open the database" << std::endl;
            return 2;
        }
        if (verbose) KvLogWrapper(KvLogLvl::Info) << "Module version: " << get_full_module_version() << std::endl;
        if (!kv_postgresql_common::check_archive_mode(db_connection_)) {
            KvLogWrapper(KvLogLvl::Warning) << "You must turn PostgreSQL archive mode on" << std::endl;
            return 2;
        }
        if (!kv_include_postgresql::get_pg_version(db_connection_, version_, false)) return 2;
        // 9.5 and older fail here. 9.6 passes both checks, as does anything from 10 to 16; 17.0
        // and 8.4 fail the next check.
        if (version_.major == 9 && version_.minor <= 5) {
            KvLogWrapper(KvLogLvl::Warning) << "Unsupported major PostgreSQL version: " << version_.major << "."
                                            << version_.minor << std::endl;
            return 2;
        }
        if (version_.major != 9 && (version_.major < 10 || version_.major > 16)) {
            KvLogWrapper(KvLogLvl::Warning) << "Unsupported PostgreSQL version: " << version_.major << "."
                                            << version_.minor << std::endl;
            return 2;
        }
        if (!kv_include_postgresql::show_config_file(db_connection_, pg_conf_file_)) {
            KvLogWrapper(KvLogLvl::Warning) << "Unable to determine PostgreSQL config_file" << std::endl;
            return 2;
        }
        if (!kv_include_postgresql::show_data_directory(db_connection_, data_directory_)) {
            KvLogWrapper(KvLogLvl::Warning) << "Unable to determine PostgreSQL data_directory" << std::endl;
            return 2;
        }
        if (verbose) KvLogWrapper(KvLogLvl::Info) << "PostgreSQL data directory: " << data_directory_ << std::endl;
        std::set<std::string> tablespaces;
        if (!kv_postgresql_common::get_tablespaces(db_connection_, tablespaces)) return 2;
        if (verbose)
            for (std::string const& t : tablespaces) KvLogWrapper(KvLogLvl::Info) << "Tablespace: " << t << std::endl;
        // From major version 12 on, restore_command is read from the running server and must be
        // non-empty. The warning names the config file where it has to be set.
        if (version_.major > 11) {
            std::string restore_command;
            if (!kv_postgresql_common::show_restore_command(db_connection_, restore_command)) {
                KvLogWrapper(KvLogLvl::Warning) << "Unable to determine PostgreSQL restore_command" << std::endl;
                return 2;
            }
            if (restore_command.empty()) {
                KvLogWrapper(KvLogLvl::Warning) << "You MUST define restore_command in the " << pg_conf_file_
                                                << std::endl;
                return 2;
            }
        }
        // Without universal_ the type is empty, and neither snapshot-tool check runs.
        std::string const type = universal_ != nullptr ? universal_->common_get_OS_snapshot_type() : "";
        if (type == "lvm") {
            if (!fs::exists("/sbin/lvscan")) {
                KvLogWrapper(KvLogLvl::Warning) << __PRETTY_FUNCTION__ << ": can't find " << "/sbin/lvscan"
                                                << std::endl;
                return 2;
            }
            // The third word of lvscan's first version line is what verbose mode logs as the LVM
            // version.
            std::string const command =
                "LANG=C /sbin/lvscan --version | /usr/bin/awk 'NR==1 {print $3}' 2>/dev/null";
            std::string output;
            if (kelvara_common::execute_command(command, output, 1) != 0) {
                KvLogWrapper(KvLogLvl::Warning) << __PRETTY_FUNCTION__ << ": command: " << command
                                                << ": result: " << output << std::endl;
                return 2;
            }
            if (verbose) KvLogWrapper(KvLogLvl::Info) << "LVM version: " << output << std::endl;
        } else if (type == "dattobd") {
            // grep exits non-zero when no loaded module line starts with dattobd, so a kernel
            // module that is not loaded fails the check.
            std::string const command = "/sbin/lsmod | grep ^dattobd";
            std::string output;
            if (kelvara_common::execute_command(command, output, 1) != 0) {
                KvLogWrapper(KvLogLvl::Warning) << __PRETTY_FUNCTION__ << ": command: " << command
                                                << ": result: " << output << std::endl;
                return 2;
            }
        }
        return 0;
    } catch (pqxx::sql_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Database error: " << e.what() << std::endl;
    } catch (pqxx::broken_connection const& e) {
        // A lost connection is logged only at Info level, unlike the other errors; the result is
        // still 2.
        KvLogWrapper(KvLogLvl::Info) << __PRETTY_FUNCTION__ << ": can't connect to the database: " << e.what()
                                     << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return 2;
}

bool KvEngineSuperB::resource_exists() {
    // Any non-empty value refuses the backup, whatever node type it names.
    if (!conf_.patroni_node_type_for_backup.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "The patroni_node_type_for_backup parameter is set. This module doesn't "
                                         "support working with the Patroni cluster."
                                      << std::endl;
        return false;
    }
    return true;
}

void KvEngineSuperB::autonomous_options() {
    // Each option is printed as "<name> : <type> <description>".
    std::cout << "file_list" << " : boolean " << "Save listing of files in the archive" << std::endl;
    std::cout << "numeric_owner" << " : boolean "
              << "Use uid and gid in the archive file list instead of username and groupname" << std::endl;
    std::cout << "lvm_snapshot_size" << " : integer " << "LVM snapshot size in percent" << std::endl;
}

void KvEngineSuperB::make_archiving() { KvLogWrapper(KvLogLvl::Error) << "No archiving capability" << std::endl; }

void KvEngineSuperB::load_custom_module_parameters() {}

bool KvEngineSuperB::before_restore() { return true; }

bool KvEngineSuperB::after_restore() {
    // The restore directory must exist as a directory. When it exists but is not one, ec stays 0
    // and the log shows "(0)".
    std::string const& path = universal_->common_get_options().tmp_operation_directory;
    boost::system::error_code ec;
    if (!fs::is_directory(path, ec)) {
        KvLogWrapper(KvLogLvl::Error) << "Temporary operation (restore) directory path " << kelvara::as_quoted(path)
                                      << " is invalid (" << ec.value() << ")!" << std::endl;
        return false;
    }
    try {
        // The directory is handed to the uid and gid of postgresql_admin. A lookup failure throws
        // and is logged by the catch below.
        auto const [uid, gid] = kv_postgresql_common::get_user_uid_gid(conf_.postgresql_admin);
        std::string word = path;
        // The path is escaped before it is spliced into the shell command.
        kelvara_common::shield_string_for_command(word);
        std::string const command = (boost::format("chown %1%:%2% %3%") % uid % gid % word).str();
        std::string output;
        if (kelvara_common::execute_command(command, output) != 0) {
            KvLogWrapper(KvLogLvl::Error) << "Command " << command << " failed!" << std::endl;
            return false;
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvEngineSuperB::after_restore_last_file() {
    try {
        std::string value;
        // A data_directory recorded with the backup replaces the one found at check time; an empty
        // or absent value keeps the current one.
        if (universal_->common_find_special_param("data_directory", value) && !value.empty()) data_directory_ = value;
        // The same checks as the default engine's: a copy restored with a
        // guessed version, or written through a hostile data directory, is
        // worse than no restore.
        kv_postgresql_common::RestoreTarget target;
        // The result is not checked here: target.pg_version is passed on as the lookup left it,
        // and finish_restored_copy judges it.
        universal_->common_find_special_param("pg_version", target.pg_version);
        target.data_directory = data_directory_;
        target.restore_directory = universal_->common_get_options().tmp_operation_directory;
        // When restoring without deployment, the copy is finished but not deployed.
        target.deploy = !universal_->common_get_without_deployment_restore();
        return kv_postgresql_common::finish_restored_copy(conf_, target, version_, __PRETTY_FUNCTION__);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

bool KvEngineSuperB::deployment(bool const&) {
    try {
        std::string value;
        // config_file and data_directory are the keys that release_resource_after_backup prints as
        // MODULE SETTING lines. The replica flag is not used.
        if (universal_->common_find_special_param("config_file", value) && !value.empty()) pg_conf_file_ = value;
        return kv_postgresql_common::deployment(conf_, version_, data_directory_, pg_conf_file_,
                                                universal_->common_get_options().tmp_operation_directory);
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}
