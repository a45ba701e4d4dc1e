// The operation dispatcher: runs the chosen operation through the module's
// hooks and turns the outcome into the process exit code.

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <iostream>

#include "framework/module_signal_handler.h"
#include "framework/module_universal.h"
#include "logging/kv_log.h"
#include "util/quoting.h"
#include "util/run_state.h"
#include "util/version.h"

namespace fs = boost::filesystem;

namespace {

// Between two hooks of an operation: waits while paused; held for good once
// a shutdown has begun.
void next_step() { kelvara::run_state::step_boundary(); }

// Prefix for the error lines that run and the operations it dispatches write, so that each names
// the same method; it is also passed to unexpected_exception.
char const* const kRunSignature = "unsigned int KvModuleUniversal::run()";

// Exit codes of a run.
enum : unsigned {
    // These values become the process exit code of the run: the client reads the outcome from
    // them, so a value must not change meaning.
    EXIT_OK = 0,
    EXIT_NO_OPERATION = 1,
    EXIT_NOT_READY = 2,  // configuration, lock, missing resource, snapshot file
    EXIT_TYPE_NOT_SUPPORTED = 3,
    EXIT_NO_TMP_DIRECTORY = 4,
    EXIT_NO_ARCHIVE_NAME = 5,
    EXIT_BACKUP_FAILED = 6,
    EXIT_RESTORE_FAILED = 7,
    EXIT_RESTRICTED = 11,
    EXIT_STORAGE_FAILED = 12,
    EXIT_EXCEPTION = 13,
    EXIT_WRONG_OPTIONS = 14,
    EXIT_NO_DEDUP = 15,
    EXIT_NO_ARCHIVING = 16,
    // Returned by success_or_defect when an operation went through all its hooks but the defect
    // flag was set on the way.
    EXIT_DEFECT = 100,
};

// True for each operation value from OP_BACKUP to OP_APPLY_REPLICA inclusive; only these print the
// PID line and may take the per-resource lock.
bool is_resource_operation(unsigned op) { return op >= OP_BACKUP && op <= OP_APPLY_REPLICA; }

// The final code of an operation that completed: 0 unless defect is set, in which case a Warning
// is logged and 100 is returned.
unsigned success_or_defect(bool defect) {
    if (!defect) return EXIT_OK;
    KvLogWrapper(KvLogLvl::Warning) << "The work of the module is completed without a guarantee of "
                                       "completeness and consistency of the data"
                                    << std::endl;
    return EXIT_DEFECT;
}

}  // namespace

unsigned KvModuleUniversal::run() {
    // The operation is one step of the run: a shutdown waits for it (or for
    // the main flow to be held at a boundary inside it) before it cleans up,
    // and when a shutdown has begun by its end, it does not end: the
    // shutdown ends the process with 17, not with the code of whatever the
    // interruption made fail.
    kelvara::run_state::Step operation;
    // operation stays alive for the whole call, so the dispatch, lock release and exception
    // handling all fall inside the one step; its destructor runs only after run_guarded has
    // produced the code.
    return run_guarded();
}

// The order matters: a help request ends the run at once, an e-sign query answers without running
// anything, and only then is the PID printed and the operation dispatched.
unsigned KvModuleUniversal::run_guarded() {
    try {
        if (help_requested_) return EXIT_OK;  // the usage text is all that was asked for
        // Answers the query alone: 0 when need_esign_for_operation holds for the chosen operation,
        // else 14; the operation itself is not run.
        if (options_.need_esign)
            return need_esign_for_operation(options_.operation) ? EXIT_OK : EXIT_WRONG_OPTIONS;
        if (is_resource_operation(options_.operation)) {
            // The client daemon reads this first to be able to signal us.
            std::cout << "MODULE PID:" << getpid() << std::endl;
        }
        unsigned const code = run_operation();
        // Reset on both the normal and the exception path, so the holder set during run_operation
        // does not outlive this call.
        resource_lock_holder_.reset();
        return code;
    } catch (...) {
        resource_lock_holder_.reset();
        return unexpected_exception(kRunSignature, ": Database error: ");
    }
}

// The gate shared by every operation that needs the module configuration; on failure the caller
// returns 2.
bool KvModuleUniversal::config_loaded() {
    if (load_module_config()) return true;
    KvLogWrapper(KvLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return false;
}

// The exit code is the answer to the query: an incremental type while supports_incremental is
// false gives 3, as does any type outside the three known ones.
unsigned KvModuleUniversal::backup_type_query() const {
    switch (options_.backup_type) {
        case KV_BACKUP_FULL:
            return EXIT_OK;
        case KV_BACKUP_INCREMENTAL:
            if (options_.supports_incremental) return EXIT_OK;
            KvLogWrapper(KvLogLvl::Error) << kRunSignature << ": incremental backup is not supported by module "
                                          << options_.program_name << std::endl;
            return EXIT_TYPE_NOT_SUPPORTED;
        case KV_BACKUP_DIFFERENTIAL:
            if (options_.supports_differential) return EXIT_OK;
            KvLogWrapper(KvLogLvl::Error) << kRunSignature << ": differential backup is not supported by module "
                                          << options_.program_name << std::endl;
            return EXIT_TYPE_NOT_SUPPORTED;
        default:
            KvLogWrapper(KvLogLvl::Error) << kRunSignature << ": unknown backup type!" << std::endl;
            return EXIT_TYPE_NOT_SUPPORTED;
    }
}

unsigned KvModuleUniversal::run_operation() {
    unsigned const op = options_.operation;

    // Restore and apply-replica lock by record id, every other resource operation by resource
    // name; a failure to set the lock key gives 2 before any lock is tried.
    if (is_resource_operation(op) && options_.single_operation_per_resource) {
        bool const by_record = op == OP_RESTORE || op == OP_APPLY_REPLICA;
        if (!reassign_resource_locker(by_record ? options_.record_id : options_.resource))
            return EXIT_NOT_READY;
        bool busy = false;
        // Only a lock held by another process is logged here; any other failure to lock returns 2
        // silently.
        if (!try_lock_resource(busy)) {
            if (busy)
                KvLogWrapper(KvLogLvl::Error) << "resource " << kelvara::as_quoted(lock_resource_name_)
                                              << " is busy by another process!" << std::endl;
            return EXIT_NOT_READY;
        }
        KvLogWrapper(KvLogLvl::Debug) << "resource" << kelvara::as_quoted(lock_resource_name_) << " locked."
                                      << std::endl;
    }

    // Operations that list or check resources load the configuration first; the capability queries
    // answer from options_ alone and need no configuration.
    switch (op) {
        case OP_CHECK_CLIENT:
            if (!config_loaded()) return EXIT_NOT_READY;
            return check_client(true);
        case OP_UPDATE_CONFIG:
            // A failed merge exits with 1, the same code an unknown operation gets.
            return upgrade_config() ? EXIT_OK : EXIT_NO_OPERATION;
        case OP_LIST_ALL_RESOURCES:
            if (!config_loaded()) return EXIT_NOT_READY;
            return list_all_resources();
        case OP_LIST_ALL_RESOURCES_WITH_HEADERS:
            if (!config_loaded()) return EXIT_NOT_READY;
            return list_all_resources_with_header_labels();
        case OP_LIST_HEADERS:
            if (!config_loaded()) return EXIT_NOT_READY;
            return list_header_labels();
        case OP_BACKUP_TYPE_QUERY:
            return backup_type_query();
        case OP_IS_DEDUP_SUPPORTED:
            return options_.supports_deduplication ? EXIT_OK : EXIT_NO_DEDUP;
        case OP_IS_ARCHIVING_SUPPORTED:
            return options_.supports_archiving ? EXIT_OK : EXIT_NO_ARCHIVING;
        case OP_BACKUP:
        case OP_BACKUP_LIST:
            return run_backup(false);
        case OP_CREATE_REPLICA:
        case OP_CREATE_REPLICA_LIST:
            return run_backup(true);
        case OP_RESTORE:
            return run_restore();
        case OP_APPLY_REPLICA:
            return run_apply_replica();
        case OP_VERSION:
            std::cout << kelvara::version_current << std::endl;
            return EXIT_OK;
        case OP_SHOW_BACKUP_OPTIONS:
            autonomous_options();
            return EXIT_OK;
        case OP_AUTONOMOUS:
            return options_.supports_autonomous ? EXIT_OK : EXIT_WRONG_OPTIONS;
        case OP_SHOW_MODULE_PROPERTIES:
            module_properties();
            return EXIT_OK;
        case OP_RESTORE_PARAMETERS:
            list_restore_parameters();
            return EXIT_OK;
        case OP_DELETE_FROM_CLIENT_DEFINED_STORAGE:
            return run_delete_from_client_defined_storage();
        case OP_VERIFY_IN_CLIENT_DEFINED_STORAGE:
            return run_verify_in_client_defined_storage();
        default:
            return EXIT_NO_OPERATION;
    }
}

// Checks run cheapest first: configuration, temporary directory, archive name; nothing is created
// on disk until all three pass.
unsigned KvModuleUniversal::run_backup(bool replica) {
    unsigned const op = options_.operation;
    std::string const quoted_resource = kelvara::as_quoted(options_.resource);

    if (!config_loaded()) return EXIT_NOT_READY;
    if (options_.tmp_operation_directory.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory."
                                      << std::endl;
        return EXIT_NO_TMP_DIRECTORY;
    }
    if (options_.archive_name.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "Backup module: you must define archive name." << std::endl;
        return EXIT_NO_ARCHIVE_NAME;
    }
    // A scratch directory of this name is what a killed or failed run left:
    // never a result, and nothing of it may end in this backup.
    if (fs::exists(fs::symlink_status(snapshot_directory_path()))) {
        KvLogWrapper(KvLogLvl::Warning) << "Removing the scratch directory of an earlier run: "
                                        << kelvara::as_quoted(snapshot_directory_path()) << std::endl;
        fs::remove_all(snapshot_directory_path());
    }
    // create_directories and permissions throw on failure, which run_guarded turns into its
    // exception code rather than 6.
    fs::create_directories(snapshot_directory_path());
    fs::permissions(snapshot_directory_path(), fs::perms::owner_all);  // root only: it becomes the snapshot
    // close_backup removes this directory again before it packs the snapshot.
    fs::create_directories(leveldb_directory_path());

    // Each operation kind is checked the way it names its target: single-resource operations
    // through check_local_restrictions, list operations through the resource list; every refusal
    // gives 11.
    if (options_.local_restrictions) {
        if (op == OP_BACKUP && !check_local_restrictions()) {
            KvLogWrapper(KvLogLvl::Error) << "Backup module:" << " Unable to backup this resource "
                                          << quoted_resource << "." << " Local restriction." << std::endl;
            return EXIT_RESTRICTED;
        }
        if (op == OP_CREATE_REPLICA && !check_local_restrictions()) {
            KvLogWrapper(KvLogLvl::Error) << kRunSignature << ": Backup module: " << "Unable to backup this resource "
                                          << quoted_resource << " due to the local restriction." << std::endl;
            return EXIT_RESTRICTED;
        }
        if ((op == OP_BACKUP_LIST || op == OP_CREATE_REPLICA_LIST) &&
            !options_.resource_list.check_local_restrictions(read_local_restrictions()))
            return EXIT_RESTRICTED;
    }

    if (!resource_exists()) {
        KvLogWrapper(KvLogLvl::Error) << "Backup module:" << " Unable to backup this resource " << quoted_resource
                                      << "." << " Resource doesn't exist." << std::endl;
        return EXIT_NOT_READY;
    }
    // The reference snapshot is unpacked before any hook runs, so a bad reference gives 2 and
    // nothing needs discarding.
    if (!options_.reference_snapshot.empty() && unpack_snapshot_file(options_.reference_snapshot) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Backup module:" << " Unable to unpack reference snapshot file: "
                                      << kelvara::as_quoted(options_.reference_snapshot) << "." << std::endl;
        return EXIT_NOT_READY;
    }

    // Every failure after the first hook goes through here: the step boundary is passed before
    // discard_unfinished_backup removes this run's archive, snapshot and scratch files, and the
    // code is 6.
    auto failed = [this] {
        next_step();
        discard_unfinished_backup();
        return EXIT_BACKUP_FAILED;
    };
    next_step();
    if (!prepare_resource_before_backup(replica)) return failed();
    next_step();
    bool const ok = make_backup();
    // The resource is released whatever happened to the archive.
    next_step();
    // A failed release wins over a failed backup: both end in failed(), but release runs first so
    // the resource is never left prepared.
    if (!release_resource_after_backup()) return failed();
    if (!ok) return failed();
    next_step();
    if (!close_backup(replica)) return failed();
    // Set once close_backup has printed the result lines; from here a failure no longer discards,
    // because the reported files must stay.
    backup_reported_ = true;
    next_step();
    // Returns 6 directly, without failed(): the backup's result files are already reported and are
    // kept.
    if (!after_backup_closed()) return EXIT_BACKUP_FAILED;
    return success_or_defect(defect);
}

unsigned KvModuleUniversal::run_restore() {
    if (!config_loaded()) return EXIT_NOT_READY;
    if (define_restore_directory() != 0) return EXIT_RESTORE_FAILED;
    if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to unpack snapshot file: " << kelvara::as_quoted(options_.meta_file)
                                      << "." << std::endl;
        return EXIT_NOT_READY;
    }
    // Marks the step as the last before close_restore(true), so the failure clean-up treats the
    // chain as ended.
    auto fail = [this] {
        last = true;
        next_step();
        close_restore(true);
        return EXIT_RESTORE_FAILED;
    };
    next_step();
    if (!before_restore()) return fail();
    next_step();
    bool const ok = make_restore(false);
    next_step();
    // Runs even when make_restore failed, so the after-restore hook always sees the step through;
    // both results are judged together below.
    bool const after = after_restore();
    // A failed step that found its restore directory keeps that directory for a retry: only the
    // reference snapshot directory is removed and close_restore is not called.
    if (!ok && restore_directory_found_) {
        // What the earlier steps of the chain restored stays for a new run
        // of this step.
        next_step();
        remove_reference_snapshot_directory();
        KvLogWrapper(KvLogLvl::Error) << "The restore directory of the earlier steps is kept for a new run of this "
                                         "step: "
                                      << options_.tmp_operation_directory << std::endl;
        return EXIT_RESTORE_FAILED;
    }
    if (!after || !ok) return fail();
    // Only the last step of a chain runs the last-file hook and the deployment; an earlier step
    // ends after its files are restored.
    if (last) {
        next_step();
        if (!after_restore_last_file()) {
            next_step();
            close_restore(true);
            return EXIT_RESTORE_FAILED;
        }
        next_step();
        // Set before deployment is called, so it is already true if deployment fails or the run is
        // interrupted inside it.
        deployment_begun_ = !without_deployment_restore;
        if (!without_deployment_restore && !deployment(false)) {
            next_step();
            close_restore(true);
            return EXIT_RESTORE_FAILED;
        }
    }
    next_step();
    // Without deployment the restored files are left in place and only the reference snapshot
    // directory is removed; otherwise close_restore(false) ends the restore.
    if (without_deployment_restore)
        remove_reference_snapshot_directory();
    else
        close_restore(false);
    return success_or_defect(defect);
}

// Unlike restore, the snapshot file is required here: an empty meta_file is passed to
// unpack_snapshot_file like any other name.
unsigned KvModuleUniversal::run_apply_replica() {
    if (!config_loaded()) return EXIT_NOT_READY;
    if (unpack_snapshot_file(options_.meta_file) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to unpack snapshot file: " << kelvara::as_quoted(options_.meta_file)
                                      << "." << std::endl;
        remove_reference_snapshot_directory();
        return EXIT_NOT_READY;
    }
    // Every failure from here removes the reference snapshot directory and exits with 7, the
    // restore failure code.
    auto fail = [this] {
        next_step();
        remove_reference_snapshot_directory();
        return EXIT_RESTORE_FAILED;
    };
    next_step();
    if (!before_restore()) return fail();
    next_step();
    bool const ok = apply_replica();
    next_step();
    if (!after_restore() || !ok) return fail();
    next_step();
    if (!after_restore_last_file()) return fail();
    next_step();
    // deployment(true) marks the replica case, where run_restore passes false.
    if (!deployment(true)) return fail();
    next_step();
    remove_reference_snapshot_directory();
    return success_or_defect(defect);
}

// The JSON text is checked for emptiness before parsing, so a missing argument gives 14 while a
// malformed one gives 12.
unsigned KvModuleUniversal::run_delete_from_client_defined_storage() {
    if (!config_loaded()) return EXIT_NOT_READY;
    if (options_.client_defined_storage_json.empty()) {
        KvLogWrapper(KvLogLvl::Error) << "Empty json content" << std::endl;
        return EXIT_WRONG_OPTIONS;
    }
    std::vector<std::pair<int, std::string>> list;
    if (!parse_json_of_client_defined_storage(options_.client_defined_storage_json, list)) {
        KvLogWrapper(KvLogLvl::Error) << kRunSignature << ": can't parse json" << std::endl;
        return EXIT_STORAGE_FAILED;
    }
    if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to unpack snapshot file: " << kelvara::as_quoted(options_.meta_file)
                                      << "." << std::endl;
        remove_reference_snapshot_directory();
        return EXIT_NOT_READY;
    }
    // The reference snapshot directory is removed whatever the deletion's result, so neither
    // outcome leaves it behind.
    bool const ok = delete_from_client_defined_storage(list);
    remove_reference_snapshot_directory();
    return ok ? EXIT_OK : EXIT_STORAGE_FAILED;
}

unsigned KvModuleUniversal::run_verify_in_client_defined_storage() {
    if (!config_loaded()) return EXIT_NOT_READY;
    if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to unpack snapshot file: " << kelvara::as_quoted(options_.meta_file)
                                      << "." << std::endl;
        remove_reference_snapshot_directory();
        return EXIT_NOT_READY;
    }
    // As in deletion, the unpacked snapshot directory is removed before the result is turned into
    // 0 or 12.
    bool const ok = verify_in_client_defined_storage();
    remove_reference_snapshot_directory();
    return ok ? EXIT_OK : EXIT_STORAGE_FAILED;
}
