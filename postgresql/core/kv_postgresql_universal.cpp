/*
 * Adapts the framework's KvModuleUniversal to the PostgreSQL engines. Init reads the engine type
 * from the "-e" argument, creates that engine from a factory and links it back, then runs the
 * framework's init. For most operations it also loads the module configuration, merges secret
 * credentials and checks the client. Run may turn an incremental into a full backup when the
 * reference snapshot was made by another engine, then hands over to the framework. Most hooks
 * forward to engine_; the int-returning ones use NOT_IMPLEMENTED to fall back to the base class,
 * so Init must have created engine_ before they run.
 */
#include "postgresql/core/kv_postgresql_universal.h"

#include <boost/filesystem.hpp>
#include <boost/algorithm/string.hpp>
#include <boost/regex.hpp>
#include <iostream>
#include <set>

#include "logging/kv_log.h"
#include "postgresql/toolkit/recovery_target.h"
#include "util/execute_command.h"
#include "util/quoting.h"
#include "util/run_state.h"

using namespace kv_module_postgresql;
namespace fs = boost::filesystem;

KvPostgresqlUniversal::KvPostgresqlUniversal(KvModuleOptions const& options) : KvModuleUniversal(options) {
    special_incremental_way = true;
}

// ---- Init and Run -------------------------------------------------------------

bool KvPostgresqlUniversal::parseEngineInfoFromExternalParams(int argc, char** argv) {
    // Matches each comma-free run, so "engine:pg_probackup,x:y" yields "engine:pg_probackup" and
    // "x:y". Empty items between commas produce no match. The regex is compiled once.
    static boost::regex const item("[^,]+");
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) != "-e") continue;
        // A trailing "-e" with no list is the only false return, and engine_type_ is left
        // unchanged.
        if (i + 1 >= argc) return false;
        std::string const list = argv[i + 1];
        // The set drops duplicates and visits pieces in sorted order. With two engine items the
        // lexically smallest wins: "engine:superb,engine:pg_probackup" picks pg_probackup.
        std::set<std::string> pieces;
        for (boost::sregex_iterator it(list.begin(), list.end(), item), end; it != end; ++it)
            pieces.insert(it->str());
        for (std::string const& piece : pieces) {
            std::vector<std::string> fields;
            // Only the first two fields count: "engine:pg:x" gives engine "pg". "engine:" has an
            // empty second field and is skipped, so a later "-e" argument is still searched.
            boost::split(fields, piece, boost::is_any_of(":"));
            if (fields.size() >= 2 && fields[0] == KV_PG_SETTING_ENGINE && !fields[1].empty()) {
                engine_type_ = fields[1];
                return true;
            }
        }
    }
    // No "-e" or no usable engine item falls back to "postgresql" and still counts as named.
    engine_type_ = ENGINE_TYPE_POSTGRESQL;
    return true;
}

// The listed operations run without credentials. With use_secret_storage set, every other
// operation needs a non-empty secret_params, which Init checks after the framework's init().
bool KvPostgresqlUniversal::check_secret_storage_params() {
    if (!engine_->getConf().use_secret_storage) return true;
    switch (options_.operation) {
        case OP_VERSION:
        case OP_SHOW_BACKUP_OPTIONS:
        case OP_IS_ARCHIVING_SUPPORTED:
        case OP_CREATE_REPLICA_LIST:
        case OP_CHECK_CLIENT:
        case OP_RESTORE_PARAMETERS:
        case OP_BACKUP_LIST:
        case OP_BACKUP_TYPE_QUERY:
            return true;
        default:
            break;
    }
    if (!secret_params.empty()) return true;
    KvLogWrapper(KvLogLvl::Error) << "The use_secret_storage parameter is set in the configuration file, but there is "
                                     "no data from the secret information"
                                  << std::endl;
    return false;
}

bool KvPostgresqlUniversal::Init(int argc, char** argv) {
    bool const engine_named = parseEngineInfoFromExternalParams(argc, argv);
    // Since the parser returns false only for a trailing "-e", this fails on that case with more
    // than three arguments, or when there are no arguments beyond the program name.
    if ((!engine_named && argc > 3) || argc == 1) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : Can't create engine without extra params "
                                      << std::endl;
        return false;
    }

    // The factory is kept as a member because prepareNotDefaultEngines creates more engines from
    // it later.
    engine_factory_ = std::make_shared<KvPostgresqlEngineFactory>();
    engine_ = engine_factory_->CreateEngine(engine_type_);
    if (!engine_) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : Can't create engine type: " << engine_type_
                                      << std::endl;
        return false;
    }
    // Linked before init() so that any hook reached during the framework's init finds the engine
    // wired to this object.
    engine_->setUniversal(this);

    if (!init(argc, argv)) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : Can't KvModuleUniversal::init " << std::endl;
        return false;
    }
    // A help or version request is answered without a configuration or a
    // server.
    if (help_requested()) return true;
    // These operations return before the configuration is loaded, so they work even when the
    // configuration file is missing or broken.
    if (options_.operation == OP_UPDATE_CONFIG || options_.operation == OP_VERSION) return true;

    if (!engine_->loadModuleConfig(options_.program_name)) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << " : Can't load module config : " << engine_type_
                                      << std::endl;
        return false;
    }
    if (!check_secret_storage_params()) return false;
    // Applied after the file is loaded so that secret username, password or port are not
    // overwritten by file values.
    if (engine_->getConf().use_secret_storage) engine_->updateModuleParams(secret_params);

    switch (options_.operation) {
        case OP_CHECK_CLIENT:
        case OP_VERSION:
        case OP_SHOW_MODULE_PROPERTIES:
        case OP_RESTORE_PARAMETERS:
        case OP_SHOW_BACKUP_OPTIONS:
        case OP_BACKUP_TYPE_QUERY:
            break;
        case OP_LIST_ALL_RESOURCES:
        case OP_LIST_ALL_RESOURCES_WITH_HEADERS:
        case OP_LIST_HEADERS:
            // A listing makes its own quiet check and prints nothing but the
            // resources; a check here would put its log lines on standard
            // output before them.
            break;
        case OP_RESTORE:
        case OP_APPLY_REPLICA:
            // A restore is what brings a lost or stopped cluster back: it
            // cannot require a server that answers.
            break;
        // Uses the chosen engine's own check_client, not this class's override, so the other
        // engines are not tried here.
        default:
            // Every other operation starts from a host that the engine can
            // work with; the check is quiet.
            if (engine_->check_client(false) != 0) {
                KvLogWrapper(KvLogLvl::Error) << "Unable to work with engine " << engine_type_ << std::endl;
                return false;
            }
    }

    if (engine_type_ == ENGINE_TYPE_SUPERB) enable_OS_snapshot();
    return true;
}

// "/a/ref.snap" unpacks into tmp_operation_directory + "/ref.snap_dir". Any other extension, or a
// tar failure, gives "". A leftover directory is removed first so that stale files do not mix with
// the new ones. The boost calls used here throw on failure, and Run catches that.
std::string KvPostgresqlUniversal::unpack_ref_snapshot(std::string const& path) {
    fs::path const snapshot(path);
    if (snapshot.extension() != ".snap") return "";
    std::string const dir = options_.tmp_operation_directory + "/" + snapshot.stem().string() + ".snap_dir";
    if (fs::exists(dir)) {
        KvLogWrapper(KvLogLvl::Warning) << __PRETTY_FUNCTION__ << ": Removing already existing directory " << dir
                                        << std::endl;
        fs::remove_all(dir);
    }
    fs::create_directories(dir);
    std::string quoted_path = path;
    std::string quoted_dir = dir;
    // Both paths are shielded before they are joined into the shell command.
    shield_string_for_command(quoted_path);
    shield_string_for_command(quoted_dir);
    std::string const command = "/bin/tar xzf " + quoted_path + " -C " + quoted_dir;
    std::string output;
    unsigned const code = kelvara_common::execute_command(command, output);
    if (code != 0) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: '" << command << "' returned code: " << code
                                      << " result: " << output << std::endl;
        return "";
    }
    return dir;
}

// The help check comes before the Step object is created. The Step spans both the snapshot
// unpacking and run(), and any exception from either ends in unexpected_exception's code.
int KvPostgresqlUniversal::Run() {
    try {
        if (help_requested()) return 0;
        // Unpacking the reference snapshot is a step of the run like the
        // operation's own.
        kelvara::run_state::Step step;
        switch_to_full_after_other_engine();
        return static_cast<int>(run());
    } catch (...) {
        return static_cast<int>(unexpected_exception(__PRETTY_FUNCTION__));
    }
}

void KvPostgresqlUniversal::switch_to_full_after_other_engine() {
    if (!options_.reference_snapshot.empty()) {
        std::string const dir = unpack_ref_snapshot(options_.reference_snapshot);
        std::string const previous = get_history_engine_type(dir + "/" + PG_BACKUP_FILE_NAME + ".backup");
        // An incremental on top of a backup from a different engine becomes KV_BACKUP_FULL. An
        // "unknown" previous type keeps the requested type. The switch is also printed to standard
        // output.
        if (previous != engine_type_ && previous != ENGINE_TYPE_UNKNOWN) {
            KvLogWrapper(KvLogLvl::Warning) << "prev engine type == " << previous
                                          << " != current engine type == " << engine_type_ << std::endl;
            KvLogWrapper(KvLogLvl::Info) << "SET BACKUP TYPE TO FULL" << std::endl;
            std::cout << "SET BACKUP TYPE TO FULL" << std::endl;
            options_.backup_type = KV_BACKUP_FULL;
        }
    }
}

// ---- hooks ------------------------------------------------------------------

bool KvPostgresqlUniversal::prepare_resource_before_backup(bool const& replica) {
    return engine_->prepare_resource_before_backup(replica);
}
bool KvPostgresqlUniversal::release_resource_after_backup() { return engine_->release_resource_after_backup(); }
bool KvPostgresqlUniversal::after_backup_closed() { return engine_->after_backup_closed(); }
void KvPostgresqlUniversal::cancel_resource_work() {
    // Guarded because it can be called when Init failed before an engine existed.
    if (engine_) engine_->cancelOwnStatement();
}

bool KvPostgresqlUniversal::load_module_config() {
    // With secret storage the credentials arrive later, so the validity check is skipped.
    if (engine_->getConf().use_secret_storage) return true;
    return engine_->isPgConfValid();
}

void KvPostgresqlUniversal::usage_custom() { engine_->usage_custom(); }

std::vector<std::shared_ptr<KvEngineBase>> KvPostgresqlUniversal::prepareNotDefaultEngines() {
    std::vector<std::shared_ptr<KvEngineBase>> engines;
    // Both types are created fresh and given the main engine's configuration, even when engine_ is
    // already one of them. An engine that rejects the configuration is logged and left out.
    for (char const* type : {ENGINE_TYPE_PROBACKUP, ENGINE_TYPE_SUPERB}) {
        std::shared_ptr<KvEngineBase> engine = engine_factory_->CreateEngine(type);
        if (!engine || !engine->setPgConf(engine_->getConf())) {
            KvLogWrapper(KvLogLvl::Info) << "Unable to work with engine " << type << std::endl;
            continue;
        }
        engine->setUniversal(this);
        engines.push_back(engine);
    }
    return engines;
}

unsigned KvPostgresqlUniversal::check_client(bool const& verbose) {
    // With secret storage nothing is checked and 0 (usable) is returned.
    if (engine_->getConf().use_secret_storage) {
        if (verbose)
            KvLogWrapper(KvLogLvl::Info) << "The use_secret_storage parameter is set in the configuration file, for "
                                            "this reason it is not possible to execute this operation."
                                         << std::endl;
        return 0;
    }
    std::vector<std::shared_ptr<KvEngineBase>> engines = prepareNotDefaultEngines();
    engines.push_back(engine_);
    bool usable = false;
    for (auto const& engine : engines) {
        if (engine->check_client(verbose) != 0) {
            KvLogWrapper(KvLogLvl::Info) << "Unable to work with engine " << engine->getEngineType() << std::endl;
        } else {
            KvLogWrapper(KvLogLvl::Info) << "Enable to work with engine " << engine->getEngineType() << std::endl;
            usable = true;
        }
    }
    // Returns 0 if any engine passes, 2 if none does. For example, pg_probackup and superb failing
    // while the main engine passes gives 0.
    return usable ? 0 : 2;
}

std::string KvPostgresqlUniversal::get_full_module_version() { return engine_->get_full_module_version(); }
unsigned KvPostgresqlUniversal::list_header_labels() { return engine_->list_header_labels(); }
unsigned KvPostgresqlUniversal::list_all_resources() { return engine_->list_all_resources(); }
unsigned KvPostgresqlUniversal::list_all_resources_with_header_labels() {
    return engine_->list_all_resources_with_header_labels();
}
bool KvPostgresqlUniversal::resource_exists() { return engine_->resource_exists(); }
bool KvPostgresqlUniversal::before_restore() { return engine_->before_restore(); }
bool KvPostgresqlUniversal::after_restore() { return engine_->after_restore(); }
bool KvPostgresqlUniversal::after_restore_last_file() { return engine_->after_restore_last_file(); }
bool KvPostgresqlUniversal::deployment(bool const& replica) { return engine_->deployment(replica); }
void KvPostgresqlUniversal::autonomous_options() { engine_->autonomous_options(); }
bool KvPostgresqlUniversal::make_archiving() {
    // The engine's result is discarded; this hook always reports false.
    engine_->make_archiving();
    return false;
}

bool KvPostgresqlUniversal::check_supported_client_defined_storage(int type) {
    int const answer = engine_->check_supported_client_defined_storage(type);
    // The engine answers in three ways: NOT_IMPLEMENTED defers to the base class, 0 means false,
    // and any other value means true. The same pattern is used for e-signing, deletion and
    // verification below.
    if (answer == NOT_IMPLEMENTED) return KvModuleUniversal::check_supported_client_defined_storage(type);
    return answer != 0;
}

void KvPostgresqlUniversal::list_restore_parameters() {
    // Prints one parameter-description line for the secret method, using options_.secret_ids.
    std::cout << KV_PG_SETTING_SECRET_METHOD << ": int: " << options_.secret_ids << "::" << std::endl;
}

std::vector<std::string> KvPostgresqlUniversal::module_param_names() const {
    // The engine choice, the backup settings, what a restore is given back
    // (the "MODULE SETTING:" keys of a backup), the secret method and the
    // pg_probackup engine's own keys, and the point-in-time restore's.
    std::vector<std::string> names = {
        KV_PG_SETTING_ENGINE,   KV_PG_SETTING_INC_SUBTYPE, KV_PG_SETTING_FAST_CHECKPOINT,
        "connection_monitoring", "data_directory",         "pg_version",
        "config_file",          "start_wal_location",      "stop_wal_location",
        KV_PG_SETTING_SECRET_METHOD, "pg_pro_threads",     "pg_pro_backup_mode",
        "pg_pro_stream"};
    std::vector<std::string> const& recovery = kv_postgresql_common::recovery_parameter_names();
    // The recovery target names are appended so that point-in-time restore keys are accepted as
    // module parameters.
    names.insert(names.end(), recovery.begin(), recovery.end());
    return names;
}

void KvPostgresqlUniversal::load_custom_module_parameters() {
    // incremental_subtype_ is read from the module parameters before the engine loads its own, and
    // the engine step is skipped while no engine exists.
    find_special_param(KV_PG_SETTING_INC_SUBTYPE, incremental_subtype_);
    if (engine_) engine_->load_custom_module_parameters();
}

bool KvPostgresqlUniversal::need_esign_for_operation(KvModuleOperations operation) {
    int const answer = engine_->need_esign_for_operation(operation);
    if (answer == NOT_IMPLEMENTED) return KvModuleUniversal::need_esign_for_operation(operation);
    return answer != 0;
}

bool KvPostgresqlUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> const& list) {
    int const answer = engine_->delete_from_client_defined_storage(list);
    if (answer == NOT_IMPLEMENTED) return KvModuleUniversal::delete_from_client_defined_storage(list);
    return answer != 0;
}

bool KvPostgresqlUniversal::verify_in_client_defined_storage() {
    int const answer = engine_->verify_in_client_defined_storage();
    if (answer == NOT_IMPLEMENTED) return KvModuleUniversal::verify_in_client_defined_storage();
    return answer != 0;
}

int KvPostgresqlUniversal::get_config_option_presence_type(std::string const& name) {
    // The engine's enum answer is passed to the framework as its underlying int.
    return static_cast<int>(engine_->get_config_option_presence_type(name));
}
