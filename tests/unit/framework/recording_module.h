// A module whose hooks record their calls and answer as the test says, for
// checking the dispatcher's order of calls and its exit codes.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "framework/module_universal.h"

namespace kv_test {

// Defaults for every RecordingModule: these flags are the ones ModuleProperties expects printed as
// true, and the path is the restriction list location it prints.
inline KvModuleOptions test_module_options() {
    KvModuleOptions o;
    o.supports_incremental = true;
    o.supports_deduplication = true;
    o.supports_autonomous = true;
    o.single_operation_per_resource = true;
    o.restriction_list_path = "/opt/kelvara/etc/test_restriction.list";
    return o;
}

// Each overridden hook appends its name to calls and answers through step(), so a test sets
// failing, throw_in or code before the run and reads calls after it.
class RecordingModule : public KvModuleUniversal {
public:
    explicit RecordingModule(KvModuleOptions const& o = test_module_options()) : KvModuleUniversal(o) {}

    // The order in which the hooks ran; tests compare the whole vector, for example
    // {"usage_custom"} after -h.
    std::vector<std::string> calls;
    std::set<std::string> failing;   // steps that answer false (or fail)
    // Read only by the fake try_lock_resource, that is while real_lock is false.
    bool lock_busy = false;
    std::string throw_in;            // step that throws std::runtime_error
    bool throw_filesystem = false;   // ... a filesystem_error instead
    unsigned code = 0;               // answer of the hooks that return a code

    // ---- hooks -----------------------------------------------------------
    bool prepare_resource_before_backup(bool const& replica) override {
        // The "(replica)" suffix gives the replica path its own entry in calls and its own key in
        // failing.
        return step(replica ? "prepare(replica)" : "prepare");
    }
    bool release_resource_after_backup() override { return step("release"); }
    bool load_module_config() override { return step("load_module_config"); }
    void usage_custom() override { calls.push_back("usage_custom"); }
    // The result of step() is dropped here, so adding "check_client" to failing has no effect;
    // only throw_in or code change what the dispatcher sees. The same holds for the three list
    // hooks below.
    unsigned check_client(bool const&) override {
        step("check_client");
        return code;
    }
    std::string get_full_module_version() override { return "test-module 1.0"; }
    unsigned list_header_labels() override {
        step("list_header_labels");
        return code;
    }
    unsigned list_all_resources() override {
        step("list_all_resources");
        return code;
    }
    unsigned list_all_resources_with_header_labels() override {
        step("list_all_resources_with_header_labels");
        return code;
    }
    bool resource_exists() override { return step("resource_exists"); }
    bool before_restore() override { return step("before_restore"); }
    bool after_restore() override { return step("after_restore"); }
    bool after_restore_last_file() override { return step("after_restore_last_file"); }
    bool deployment(bool const& replica) override { return step(replica ? "deployment(replica)" : "deployment"); }
    void autonomous_options() override { calls.push_back("autonomous_options"); }
    bool make_archiving() override { return step("make_archiving"); }
    void list_restore_parameters() override { calls.push_back("list_restore_parameters"); }
    // Maps step success to 0 and failure to 1.
    int define_restore_directory() override { return step("define_restore_directory") ? 0 : 1; }
    bool apply_replica() override { return step("apply_replica"); }
    void close_restore(bool failed) override { calls.push_back(failed ? "close_restore(failed)" : "close_restore"); }
    // The step name lists each pair as " type:name", for example {{2, "a"}} becomes "delete 2:a";
    // failing or throw_in must hold that whole string to hit this call.
    bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> const& list) override {
        std::string s = "delete";
        for (auto const& [type, name] : list) s += " " + std::to_string(type) + ":" + name;
        return step(s);
    }
    bool verify_in_client_defined_storage() override {
        // With real_verify set, the framework's own verification runs and no step is recorded.
        if (real_verify) return KvModuleUniversal::verify_in_client_defined_storage();
        return step("verify");
    }
    // Only the types in supported_storages are accepted, so with the set empty none are.
    bool check_supported_client_defined_storage(int type) override { return supported_storages.count(type) != 0; }

    // ---- framework steps that need the archiver --------------------------
    bool make_backup() override { return step("make_backup"); }
    bool close_backup(bool replica) override { return step(replica ? "close_backup(replica)" : "close_backup"); }
    bool make_restore(bool) override { return step("make_restore"); }
    // Recorded as "unpack " plus the file; it returns 0 on success and 12 when listed in failing.
    int unpack_snapshot_file(std::string const& file) override { return step("unpack " + file) ? 0 : 12; }
    void remove_reference_snapshot_directory() override { calls.push_back("remove_reference_snapshot_directory"); }
    bool upgrade_config() override { return step("upgrade_config"); }
    bool reassign_resource_locker(std::string const& resource) override {
        // With real_lock the framework's locker runs; otherwise the inherited lock_resource_name_
        // is still set before the step is recorded.
        if (real_lock) return KvModuleUniversal::reassign_resource_locker(resource);
        lock_resource_name_ = resource;
        return step("lock " + resource);
    }
    bool try_lock_resource(bool& busy) override {
        // The fake lock reports busy exactly when lock_busy is set, and then returns false.
        if (real_lock) return KvModuleUniversal::try_lock_resource(busy);
        busy = lock_busy;
        return !lock_busy;
    }
    bool real_lock = false;          // use the real resource lock
    bool real_verify = false;        // use the framework's verification
    std::set<int> supported_storages;  // client-defined storage types accepted

    using KvModuleUniversal::client_defined_storage_prepare;
    using KvModuleUniversal::client_defined_storages_;
    using KvModuleUniversal::load_client_defined_storages;
    using KvModuleUniversal::parse_json_of_client_defined_storage;
    using KvModuleUniversal::split_client_defined_archive_name;
    using KvModuleUniversal::split_client_defined_storage_record;
    using KvModuleUniversal::check_filename_by_esing;
    using KvModuleUniversal::write_esign;
    // The stored type is read with load().
    unsigned chosen_storage_type() const { return chosen_storage_type_.load(); }
    int32_t chosen_storage_id() const { return chosen_storage_id_; }

private:
    // The name is recorded before any throw, so a throwing step still shows in calls; the name
    // must equal throw_in exactly, and otherwise the step fails only when listed in failing.
    bool step(std::string const& name) {
        calls.push_back(name);
        if (name == throw_in) {
            if (throw_filesystem)
                throw boost::filesystem::filesystem_error("broken disk", boost::system::error_code());
            throw std::runtime_error("connection lost");
        }
        return failing.count(name) == 0;
    }
};

}  // namespace kv_test
