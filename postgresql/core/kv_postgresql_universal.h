// The PostgreSQL module: chooses the engine of the run from the module
// parameters, loads the module configuration through it and forwards the
// framework's hooks to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/module_universal.h"
#include "postgresql/core/kv_engine_base.h"
#include "postgresql/core/kv_engine_factory.h"

class KvPostgresqlUniversal : public KvModuleUniversal {
public:
    explicit KvPostgresqlUniversal(KvModuleOptions const& options);
    ~KvPostgresqlUniversal() override = default;

    // Engine, command line, task files, configuration and readiness check.
    // False (logged) makes the process end with 14.
    bool Init(int argc, char** argv);
    // Switches to a full backup when the reference was made by another
    // engine, then runs the operation; the result is the exit code: 0 after
    // a help request, 13 (logged) for an exception that escapes.
    int Run();
    // The first step of Run: unpacks the reference snapshot and switches
    // the run to a full backup when another engine made it.
    void switch_to_full_after_other_engine();

    // ---- framework hooks ---------------------------------------------------
    bool prepare_resource_before_backup(bool const& replica) override;
    bool release_resource_after_backup() override;
    bool after_backup_closed() override;
    void cancel_resource_work() override;
    bool load_module_config() override;
    void usage_custom() override;
    unsigned check_client(bool const& verbose) override;
    std::string get_full_module_version() override;
    unsigned list_header_labels() override;
    unsigned list_all_resources() override;
    unsigned list_all_resources_with_header_labels() override;
    bool resource_exists() override;
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    bool deployment(bool const& replica) override;
    void autonomous_options() override;
    bool make_archiving() override;
    bool check_supported_client_defined_storage(int type) override;
    void list_restore_parameters() override;
    void load_custom_module_parameters() override;
    std::vector<std::string> module_param_names() const override;
    bool need_esign_for_operation(KvModuleOperations operation) override;
    bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> const& list) override;
    bool verify_in_client_defined_storage() override;
    int get_config_option_presence_type(std::string const& name) override;

    // ---- accessors for the engines -----------------------------------------
    KvModuleOptions& common_get_options() { return options_; }
    bool common_find_special_param(std::string const& name, std::string& value) const {
        return find_special_param(name, value);
    }
    bool common_has_special_param(std::string const& name) const { return has_special_param_passed_from_client(name); }
    std::map<std::string, std::string>& common_get_some_specials() { return some_specials; }
    std::string common_snapshot_directory_path() const { return snapshot_directory_path(); }
    std::string common_reference_snapshot_directory_path() const { return reference_snapshot_directory_path(); }
    bool common_is_backup_successfull() const { return is_backup_successfull(); }
    bool common_is_module_interrupted() const { return is_module_interrupted(); }
    bool common_get_special_incremental_way() const { return special_incremental_way; }
    void common_set_special_incremental_way(bool value) { special_incremental_way = value; }
    bool common_get_without_deployment_restore() const { return without_deployment_restore; }
    std::string common_get_OS_snapshot_type() const { return get_OS_snapshot_type(); }
    bool common_create_OS_snapshot(std::string const& resource_path, std::string& snapshot_device, bool mount,
                                   std::string& mount_path, std::string& mountpoint) {
        return create_OS_snapshot_multiple(resource_path, snapshot_device, mount, mount_path, mountpoint);
    }
    bool common_remove_all_OS_snapshots() { return remove_all_OS_snapshots(); }
    void common_set_archiver_restriction_list(std::string const& path) { archiver_restriction_list = path; }
    std::vector<ClientDefinedStorageInfo> const& common_client_defined_storages() const {
        return client_defined_storages();
    }

    std::string const& incremental_subtype() const { return incremental_subtype_; }
    std::string const& engine_type() const { return engine_type_; }
    std::shared_ptr<KvEngineBase> const& engine() const { return engine_; }

    // Steps of Init and Run.
    bool parseEngineInfoFromExternalParams(int argc, char** argv);
    std::string unpack_ref_snapshot(std::string const& path);
    bool check_secret_storage_params();
    std::vector<std::shared_ptr<KvEngineBase>> prepareNotDefaultEngines();

private:
    std::string incremental_subtype_ = "archive_wal";
    std::shared_ptr<KvEngineBase> engine_;
    std::string engine_type_ = "postgresql";
    std::shared_ptr<KvPostgresqlEngineFactory> engine_factory_;
};
