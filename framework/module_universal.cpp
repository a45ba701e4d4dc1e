// Construction, initialisation and the framework's default hooks.

#include "framework/module_universal.h"

#include <boost/filesystem.hpp>
#include <filesystem>
#include <iostream>

#include "framework/module_signal_handler.h"
#include "logging/kv_log.h"
#include "util/quoting.h"

KvModuleUniversal::KvModuleUniversal(KvModuleOptions const& options) : options_(options) {
    kvfd_param_names = {"worker_parallelism",    "network_parallelism", "enable_multithreading",
                        "enable_flexible_dedup", "memory_threshold",    "deny_memory_exceed"};
}

// The handler goes first, before any member is destroyed: its destructor restores the default
// dispositions and joins the dispatch thread, whose shutdown path calls handle_shutdown_signal on
// this object through module_ptr_.
KvModuleUniversal::~KvModuleUniversal() {
    // No handler may run into a half-destroyed object.
    signal_handler.reset();
}

bool KvModuleUniversal::init(int argc, char** argv) {
    // Installed before the command line is parsed, so a SIGINT or SIGTERM during parsing or
    // loading already goes through the handler's shutdown path.
    signal_handler = KvModuleSignalHandler::init(this);
    if (!parse_module_options(argc, argv, options_)) return false;

    unsigned const op = options_.operation;
    // Client-defined storages matter only to these four operations, and are loaded only when no
    // electronic signature is asked for.
    bool const storage_operation = op == OP_BACKUP || op == OP_RESTORE ||
                                   op == OP_DELETE_FROM_CLIENT_DEFINED_STORAGE ||
                                   op == OP_VERIFY_IN_CLIENT_DEFINED_STORAGE;
    if (storage_operation && !options_.need_esign) {
        if (!load_client_defined_storages()) {
            KvLogWrapper(KvLogLvl::Error) << "bool KvModuleUniversal::init(int, char**)"
                                          << ": Can't load cliend defined storages info" << std::endl;
            return false;
        }
        // Preparation runs only when at least one storage was loaded; an empty list (no task id or
        // no file) lets init go on.
        if (!client_defined_storages_.empty() && !client_defined_storage_prepare()) {
            KvLogWrapper(KvLogLvl::Error)
                << "bool KvModuleUniversal::init(int, char**)"
                << ": can't prepare the module to work with client defined storage" << std::endl;
            return false;
        }
    }

    // Backup, restore and replica operations load the task's specials without a part name; the
    // listing operations load those of options_.part_filename; every other operation loads nothing
    // and succeeds.
    switch (op) {
        case OP_BACKUP:
        case OP_RESTORE:
        case OP_CREATE_REPLICA:
        case OP_APPLY_REPLICA:
            return load_specials("");
        case OP_LIST_ALL_RESOURCES:
        case OP_RESTORE_PARAMETERS:
        case OP_LIST_ALL_RESOURCES_WITH_HEADERS:
        case OP_LIST_HEADERS:
            return load_specials(options_.part_filename);
        default:
            return true;
    }
}

// Must be called inside a catch block: the bare throw rethrows the exception being handled, and
// with none std::terminate is called.
unsigned KvModuleUniversal::unexpected_exception(char const* routine, char const* other) {
    try {
        // Filesystem errors from either library get their own prefix and ignore `other`; every
        // branch ends in exit code 13.
        throw;
    } catch (boost::filesystem::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": filesystem error: " << e.what() << std::endl;
    } catch (std::filesystem::filesystem_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << ": filesystem error: " << e.what() << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << routine << other << e.what() << std::endl;
    } catch (...) {
        KvLogWrapper(KvLogLvl::Error) << routine << other << "unknown exception" << std::endl;
    }
    return 13;
}

void KvModuleUniversal::shield_string_for_command(std::string& s) {
    kelvara_common::shield_string_for_command(s);
}

// ---- default hooks ---------------------------------------------------------

bool KvModuleUniversal::check_supported_client_defined_storage(int) { return false; }

// Example: with tmp_operation_directory "/tmp/op", archive_name "db1" and autonomous set, this
// gives "/tmp/op/db1.kvfd.signature".
std::string KvModuleUniversal::archive_sign_filename() { return archive_filename() + ".signature"; }

void KvModuleUniversal::list_restore_parameters() {}

void KvModuleUniversal::load_custom_module_parameters() {}

// By default only verifying in a client-defined storage needs a signature; a module may widen
// this.
bool KvModuleUniversal::need_esign_for_operation(KvModuleOperations operation) {
    return operation == OP_VERIFY_IN_CLIENT_DEFINED_STORAGE;
}

int KvModuleUniversal::get_config_option_presence_type(std::string const&) { return 0; }

// The default resolves every conflict by keeping the value it is given.
std::string KvModuleUniversal::resolve_config_option_merge_conflict(std::string const&,
                                                                    std::string const& value) {
    return value;
}

// ---- file names of a run -----------------------------------------------------

std::string KvModuleUniversal::archive_filename() const {
    std::string name = options_.tmp_operation_directory + "/" + options_.archive_name;
    // Example: "/tmp/op" and "db1" give "/tmp/op/db1", or "/tmp/op/db1.kvfd" in autonomous mode.
    if (options_.autonomous) name += ".kvfd";
    return name;
}

std::string KvModuleUniversal::snapshot_directory_path() const {
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string KvModuleUniversal::leveldb_directory_path() const {
    return snapshot_directory_path() + "/leveldb";
}

std::string KvModuleUniversal::meta_filename() const {
    // The meta file lies inside the snapshot directory, e.g. "/tmp/op/db1.snap_dir/db1.meta".
    return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string KvModuleUniversal::snapshot_filename() const {
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string KvModuleUniversal::reference_snapshot_directory_path() const {
    // Each call logs the path at Debug; the value is only read here, never computed.
    KvLogWrapper(KvLogLvl::Debug)
        << "std::string KvModuleUniversal::reference_snapshot_directory_path() const"
        << " : " << reference_snapshot_directory << std::endl;
    return reference_snapshot_directory;
}
