// The base class of every module of the backup system.
//
// A module process runs exactly one operation:
//
//     KvModuleUniversal& m = ...;      // a concrete module
//     if (!m.init(argc, argv)) exit 14;
//     exit(m.run());
//
// init parses the command line into options_ and loads the task's files; run
// dispatches the chosen operation to the module's hooks in the order the
// operation needs and returns the process exit code.  Hooks report success
// as true (or return an exit code) and log their own reasons; nothing
// throws out of run: a stray exception becomes exit code 13.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config_file.h"
#include "framework/module_options.h"
#include "framework/resource_lock.h"
#include "snapshots/os_snapshot.h"

class KvModuleSignalHandler;

// Puts the text of the mount table (the format of /proc/mounts) into
// `table`; false when it can't be read.
using MountTableReader = std::function<bool(std::string& table)>;
// Reads /proc/mounts.
MountTableReader default_mount_table_reader();

class KvModuleUniversal {
public:
    // One storage access method of the task.
    struct ClientDefinedStorageInfo {
        unsigned type = 0;  // 1 local-directory, 2 s3, 3 default
        int32_t id = 0;
        std::string parameters;
    };
    // A storage reference taken from an archive name ("default:12@base").
    struct ClientDefinedArchiveInfo {
        unsigned type = 0;
        int32_t id = 0;
        std::string name;
    };

    // The lsblk facts of a block device that the snapshot service uses.
    struct block_device_info {
        std::string name;    // for a device-mapper device its mapper name (vg0-pgdata)
        std::string type;    // lvm, disk, part, loop, ...
        uintmax_t size = 0;  // bytes
        std::string fstype;  // ext4, xfs, ...
    };

    explicit KvModuleUniversal(KvModuleOptions const& options);
    KvModuleUniversal(KvModuleUniversal const&) = delete;
    KvModuleUniversal& operator=(KvModuleUniversal const&) = delete;
    virtual ~KvModuleUniversal();

    // ---- hooks the module implements -------------------------------------
    virtual bool prepare_resource_before_backup(bool const& replica) = 0;
    virtual bool release_resource_after_backup() = 0;
    // The last step of a backup, once close_backup has reported it: what
    // may go only when the backup exists (WAL it holds).  False fails the
    // run.  The default does nothing.
    virtual bool after_backup_closed() { return true; }
    // On a termination, from the thread that handles it: stop what the
    // resource does on the run's behalf (a database statement).  The
    // default does nothing.
    virtual void cancel_resource_work() {}
    virtual bool load_module_config() = 0;
    virtual void usage_custom() = 0;
    virtual unsigned check_client(bool const& verbose) = 0;
    virtual std::string get_full_module_version() = 0;
    virtual unsigned list_header_labels() = 0;
    virtual unsigned list_all_resources() = 0;
    virtual unsigned list_all_resources_with_header_labels() = 0;
    virtual bool resource_exists() = 0;
    virtual bool before_restore() = 0;
    virtual bool after_restore() = 0;
    virtual bool after_restore_last_file() = 0;
    virtual bool deployment(bool const& replica) = 0;
    virtual void autonomous_options() = 0;
    virtual bool make_archiving() = 0;

    // ---- hooks with a framework default ------------------------------------
    virtual bool check_supported_client_defined_storage(int type);
    virtual std::string archive_sign_filename();
    virtual int define_restore_directory();
    virtual void list_restore_parameters();
    virtual void load_custom_module_parameters();
    // The -e keys the module itself reads (the framework knows its own); a
    // key neither reads is warned about with the nearest known name.
    virtual std::vector<std::string> module_param_names() const;
    virtual void handle_shutdown_signal();
    virtual bool apply_replica();
    virtual bool need_esign_for_operation(KvModuleOperations operation);
    virtual bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> const& list);
    virtual bool verify_in_client_defined_storage();
    virtual bool parse_esign_json(std::string const& json, std::string& archive_name,
                                  std::string& archive_sign, std::string& snapshot_sign);
    virtual int get_config_option_presence_type(std::string const& name);
    virtual std::string resolve_config_option_merge_conflict(std::string const& name,
                                                             std::string const& value);
    virtual void close_restore(bool failed);

    // ---- life cycle --------------------------------------------------------
    bool init(int argc, char** argv);
    unsigned run();
    // Whether the command line asked for the usage text (-h): it has been
    // printed, nothing else is done and the run ends with 0.
    bool help_requested() const { return help_requested_; }
    // For a catch (...) block of an entry point (`routine`, the signature of
    // the function): logs the exception being handled at Error
    // (⟨routine⟩ ": filesystem error: " or `other`, and its text, or
    // "unknown exception") and returns exit code 13.
    static unsigned unexpected_exception(char const* routine, char const* other = ": unexpected exception: ");

    // ---- command line ------------------------------------------------------
    // Fills `options` from the command line; true when it is acceptable.
    bool parse_module_options(int argc, char** argv, KvModuleOptions& options);
    void usage(std::string const& program_name);
    void module_properties();

    // ---- module parameters (-e) and task files -----------------------------
    void parce_param_string();
    // A Warning for every key of other_module_params that neither the
    // framework nor module_param_names() reads.
    void warn_unknown_params() const;
    bool load_specials(std::string const& part);
    std::string get_task_secret() const;
    static std::string compress_mode_str(unsigned mode);
    bool find_special_param(std::string const& name, std::string& value) const;
    bool has_special_param_passed_from_client(std::string const& name) const;
    std::vector<std::string> read_local_restrictions() const;
    bool check_local_restrictions() const;

    // ---- pause, resume and shutdown ------------------------------------------
    void set_to_pause();
    bool is_paused() const { return paused.load(); }
    void continue_working();
    // Blocks while the run is paused.  The main flow waits at every step
    // boundary while paused (util/run_state.h); this is for a thread that
    // waits outside one.
    void wait_while_paused() const;
    // Sends `signal` to the running archiver; 0 when none runs.
    int send_signal_to_kvfd(int signal);

    // ---- utilities ---------------------------------------------------------
    static void shield_string_for_command(std::string& s);

    bool is_module_interrupted() const { return module_interrupted; }
    bool is_backup_successfull() const { return backup_successfull; }
    void enable_OS_snapshot() { use_OS_snapshot = true; }
    std::string get_OS_snapshot_type() const { return OS_snapshot_type; }
    bool is_OS_snapshot_using() const { return use_OS_snapshot; }
    std::string script_before_snapshot() const { return script_before_snapshot_; }
    std::string script_after_snapshot() const { return script_after_snapshot_; }
    std::string script_error_snapshot() const { return script_error_snapshot_; }

    // ---- OS snapshots ------------------------------------------------------
    // Every routine logs its own failures.  The commands run through
    // snapshot_command_runner (the silent runner unless a test replaces it).
    //
    // Mount point of the file system that holds `path`; "" on failure.
    std::string get_mountpoint(std::string const& path);
    // Block device mounted on `mountpoint` (from /proc/mounts); with
    // `resolve`, its real path (/dev/mapper/vg0-pgdata -> /dev/dm-3).
    // "" when nothing is mounted there or on failure.
    std::string get_block_device(std::string const& mountpoint, bool resolve);
    // lsblk facts of `device`.
    bool get_block_device_info(std::string const& device, block_device_info& info);
    // OS_snapshot_size_percent of `device_size`, rounded to 512 bytes.
    uint64_t calculate_OS_snapshot_size(uint64_t device_size) const;
    // Creates one snapshot of the device under `resource_path` (or of
    // `snapshot_device` when the caller names it, with its `mountpoint`),
    // mounts it read-only on `mount_path` when `mount` is set (an empty path:
    // <tmp_operation_directory>/<task_id>) and records it in OS_snapshots.
    // A device snapshotted earlier in the run is not snapshotted again: its
    // recorded snapshot (and mount) is given back.  `resource_path` must be
    // a real path (no link on the way), or the device of the link's own
    // file system is found.
    // On success `snapshot_device` is the snapshot's device, `mount_path`
    // where it is mounted and `mountpoint` the origin's mount point.  Runs
    // the before/after/error scripts.  On failure nothing is left: a
    // snapshot that was made is unmounted and removed again.  The defect
    // flag is set while a creation has not succeeded.
    bool create_OS_snapshot_multiple(std::string const& resource_path, std::string& snapshot_device, bool mount,
                                     std::string& mount_path, std::string& mountpoint);
    // A snapshot of the origin `device` recorded earlier in this run, mounted
    // when `mount` is set and not mounted otherwise, serves again: its
    // device, mount path and origin mount point are given back.  False when
    // there is none.
    bool reuse_OS_snapshot(std::string const& device, bool mount, std::string& snapshot_device,
                           std::string& mount_path, std::string& mountpoint);
    // Unmounts and removes the snapshot recorded at `record` (the newest),
    // whose creation failed after it was made, and forgets it once it is
    // gone; during a shutdown it is left to the shutdown's clean-up.  False.
    bool discard_OS_snapshot(std::size_t record);
    // Creates the directory `mount_path` (it must not exist; it must lie
    // below tmp_operation_directory, and each component is created and
    // opened without following a link, a ".." refused) and mounts the device
    // there with `options` ("-o ro,nosuid,nodev,norecovery").
    bool mount_OS_snapshot_multiple(std::string const& snapshot_device, std::string& mount_path,
                                    std::string const& options);
    // Unmounts what is mounted on `mount_path` (looked up in the mount table
    // by its canonical path) and removes the directory; true when nothing is
    // mounted there any more, checked after the unmount.
    bool umount_OS_snapshot_multiple(std::string const& mount_path);
    // Whether the mount table (mount_table_reader) lists a mount on `path`
    // (exactly as written there); throws when the table can't be read.
    bool is_mounted_on(std::string const& path) const;
    // Unmounts and removes every recorded snapshot (all are tried); true
    // when every step succeeded.  The list is kept.
    bool remove_all_OS_snapshots();
    std::vector<OsSnapshot> const& OS_snapshots_list() const { return OS_snapshots; }

    // ---- configuration upgrade and hook scripts ------------------------------
    // The merge of an old, a new and an update configuration (see
    // framework/config_upgrade.cpp); the result has no path.
    kv_config::ConfigFile get_merged_config(kv_config::ConfigFile const& old_config,
                                            kv_config::ConfigFile const& new_config,
                                            kv_config::ConfigFile const& update_config);
    // Runs <scripts directory>/<file name of path> with `argument`; true when
    // it exists, is a regular file and exits with 0.
    bool run_script(std::string const& path, std::string const& argument);

    KvModuleOptions const& options() const { return options_; }
    std::vector<ClientDefinedStorageInfo> const& client_defined_storages() const {
        return client_defined_storages_;
    }

    // ---- backup through the archiver ----------------------------------------
    // Writes the archiver's list file: "KVFD file list:" (when not appending)
    // and one "   <source> : <name in archive>" line per entry.
    bool add_to_kvfd_list_file(std::string const& path, std::map<std::string, std::string> const& files,
                               bool append);
    // Appends the engine's extra files (some_specials) to the finished archive.
    bool append_some_special();
    // The create command of this run (without running it); false, logged,
    // when the options do not make one.
    bool make_backup_cmd_common(std::string& command);
    void add_kvfd_options_to_command(std::string& command);
    // " -g ... --passin ... --sign ..." when a signature is asked for.
    void add_signature_options(std::string& command);
    // " -C <algorithm> -k <key file>" when the archive is enciphered; false
    // (logged) without a usable key file.
    bool add_cipher_options(std::string& command);
    bool make_backup_command(std::string& command);
    // Runs a kvfd command: echoes its PID and progress lines on standard
    // output, collects the other lines in `output`.  True on exit 0, and on
    // exit 100 (with `defect` set).
    bool run_kvfd_command(std::string const& command, std::string& output, std::atomic<int>& pid,
                          std::string& progress);
    bool make_backup_locally();
    // Packs the snapshot directory into snapshot_filename(); 0 or 12.
    int pack_snapshot_file() const;

protected:
    // ---- framework steps of the operations ---------------------------------
    // Virtual so that a test module can stand in for the archiver steps.
    virtual bool make_backup();
    virtual bool close_backup(bool replica);
    // A backup that failed or was stopped removes what it began: its local
    // archive and the archiver's temporary files of it, its list file, its
    // snapshot file (complete or partial) and its scratch directory.
    // Failures are logged; never throws.
    void discard_unfinished_backup();
    virtual bool make_restore(bool replica);
    // 0, or 12 when the snapshot file can't be unpacked (logged).
    virtual int unpack_snapshot_file(std::string const& snapshot_file);
    virtual void remove_reference_snapshot_directory();
    // The update-config operation: -u "<old>:<new>:<update>"; the merge
    // replaces <new>.  Nothing is written before the final save.
    virtual bool upgrade_config();

    // The resource lock: one module process per (program, resource) pair.
    virtual bool reassign_resource_locker(std::string const& resource);
    virtual bool try_lock_resource(bool& busy);
    std::string const& locked_resource_name() const { return lock_resource_name_; }

public:
    // ---- file names of a run (T = tmp_operation_directory, A = archive_name) --
    std::string archive_filename() const;                    // T/A[.kvfd]
    std::string snapshot_directory_path() const;             // T/A.snap_dir
    std::string leveldb_directory_path() const;              // T/A.snap_dir/leveldb
    std::string meta_filename() const;                       // T/A.snap_dir/A.meta
    std::string snapshot_filename() const;                   // T/A.snap
    std::string reference_snapshot_directory_path() const;   // where -s was unpacked

protected:

    // Client-defined storages of the task.
    // Reads the task's enciphered file of access methods into
    // client_defined_storages_.  True also when there is no task id, no
    // such file, or its task secret can't be read (no storages then); false
    // (logged) when the task secret file is missing, the file can't be read
    // or deciphered.  Records that are not understood are skipped (logged).
    bool load_client_defined_storages();
    bool client_defined_storage_prepare();
    // One JSON record of the access-method file: {"id": <int>, "method":
    // {}} is the module's default storage (type 3), a method member
    // "local-directory" (type 1, parameters = its value without double
    // quotes) or "s3" (type 2, parameters = its JSON text).  False (logged)
    // for anything else; `info` is then unspecified.  The record holds
    // credentials: a failure is logged with `position` (its line number in
    // the file), the id and the method names only, never a value.
    static bool split_client_defined_storage_record(std::string const& line, std::size_t position,
                                                    ClientDefinedStorageInfo& info);
    // A storage reference "<type word><separator><id>@<name>" taken apart.
    static bool split_client_defined_archive_name(std::string const& text, ClientDefinedArchiveInfo& info);
    bool parse_json_of_client_defined_storage(std::string const& json,
                                              std::vector<std::pair<int, std::string>>& list);

    // Electronic signatures.
    // Writes the bytes given as hexadecimal text (pairs of hex digits; a
    // pair that is not one is skipped, a last single digit ignored) to a new
    // file `path` readable by root only, replacing what was there (a link
    // is replaced, not followed).  False (logged) when it can't be created.
    static bool write_esign(std::string const& hex, std::string const& path);
    // Whether `signature` is a valid signature of `file` under the public
    // key `key`: checked with "openssl dgst" and the digest `hash` when
    // use_openssl, else with the archiver.  Logs the result; false also
    // when the check can't be run or `hash` is not a digest name.
    static bool check_filename_by_esing(std::string const& key, std::string const& hash,
                                        std::string const& signature, std::string const& file, bool use_openssl);

public:
    // ---- framework state -----------------------------------------------------
    KvModuleOptions options_;
    std::map<std::string, std::string> some_specials;
    bool special_incremental_way = false;
    bool remove_tmp_directory = true;
    std::string hash_algorithm = "sha2";
    int hash_length = 256;
    int block_size = 16384;
    bool file_list = false;
    bool numeric_owner = false;
    bool ignore_errors_snapshot = true;
    std::vector<std::string> kvfd_param_names;
    std::map<std::string, std::string> kvfd_params;
    bool last = false;
    std::string tmp_catalog;
    bool without_deployment_restore = false;
    std::atomic<int> kvfd_pid{0};
    std::atomic<bool> paused{false};
    std::map<std::string, std::string> secret_params;
    std::string specials_json;
    std::string reference_snapshot_directory;
    std::unique_ptr<KvModuleSignalHandler> signal_handler;
    std::map<std::string, std::string> other_module_params;
    // Set by the shutdown, read by the steps of the main flow and the
    // engines' release hooks: shared across threads.
    std::atomic<bool> module_interrupted{false};
    std::atomic<bool> backup_successfull{false};
    bool defect = false;
    bool use_OS_snapshot = false;
    std::string OS_snapshot_type;
    int OS_snapshot_size_percent = 10;
    // Every snapshot created and recorded in this run, in creation order.
    std::vector<OsSnapshot> OS_snapshots;
    // A restriction list the engine wrote for this backup (one excluded
    // source path per line): given to the archiver with -X, with or without
    // local restrictions (which then still reach it through -x).
    std::string archiver_restriction_list;
    SnapshotCommandRunner snapshot_command_runner = default_snapshot_command_runner();
    // Where the snapshot service reads the mount table (/proc/mounts unless
    // a test replaces it).
    MountTableReader mount_table_reader = default_mount_table_reader();

protected:
    std::string script_before_snapshot_;
    std::string script_after_snapshot_;
    std::string script_error_snapshot_;

    std::vector<ClientDefinedStorageInfo> client_defined_storages_;
    std::atomic<unsigned> chosen_storage_type_{0};
    int32_t chosen_storage_id_ = 0;

    bool help_requested_ = false;
    // The restore directory was there before the run: it holds what the
    // earlier steps of the chain restored.
    bool restore_directory_found_ = false;
    // The backup was reported to the client daemon (close_backup passed):
    // from then on a shutdown keeps its files.
    std::atomic<bool> backup_reported_{false};
    // The deployment of the restored copy began: its restore directory is
    // kept on a shutdown, for a new run to finish the deployment.
    std::atomic<bool> deployment_begun_{false};

    std::string lock_resource_name_;
    // The lock of the run's resource, and its holder while the operation runs.
    kelvara::module::resource_file_lock resource_lock;
    std::unique_ptr<kelvara::module::resource_file_scoped_lock> resource_lock_holder_;

private:
    unsigned run_guarded();
    unsigned run_operation();
    unsigned run_backup(bool replica);
    unsigned run_restore();
    unsigned run_apply_replica();
    unsigned run_delete_from_client_defined_storage();
    unsigned run_verify_in_client_defined_storage();
    unsigned backup_type_query() const;
    bool config_loaded();
};
