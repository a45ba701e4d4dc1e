// The parsed command line of one module run, plus the properties of the
// module that main sets before parsing.  A plain copyable record.
#pragma once

#include <string>

#include "framework/module_operations.h"
#include "framework/resource_list.h"

// Every field has a default, so a run that never sees an option keeps the value shown here.
struct KvModuleOptions {
    std::string program_name;
    KvModuleOperations operation = OP_NONE;
    // Holds a KvBackupType value as a plain unsigned, full by default.
    unsigned backup_type = KV_BACKUP_FULL;
    std::string resource;
    ResourceList resource_list;
    std::string resource_list_file;  // list file given to kvfd
    std::string tmp_operation_directory;
    std::string archive_name;
    std::string reference_snapshot;
    std::string archive_to_patch;
    // Read by compress_mode_str: 1 None, 2 fast, 3 optimal, 4 best; other values are reported as
    // wrong.
    unsigned compress = 1;
    bool local_restrictions = false;
    std::string module_params;
    std::string crypto_algorithm = "nocrypt";
    // The public key used to check both signatures in a client-defined storage verification.
    std::string key_file;
    std::string replica_destination;
    std::string media_server;
    // Names that verification's signature files, e.g. task_<id>.archive.sign in the tasks
    // directory.
    std::string task_id;
    std::string record_id;
    // The file checked by openssl against the snapshot signature.
    std::string meta_file;
    std::string reference_snapshot_file;
    unsigned parallelism = 1;
    bool archiving_mode = false;
    bool generate_signature = false;
    bool autonomous = false;
    std::string restriction_list_path;
    std::string granular_list;
    std::string granular_entities;
    std::string client_defined_storage_json;
    bool supports_incremental = false;
    bool supports_differential = false;
    bool supports_deduplication = false;
    bool supports_archiving = false;
    bool supports_autonomous = false;
    bool single_operation_per_resource = false;
    unsigned memory_threshold = 0;
    std::string update_config;
    bool need_esign = false;
    // Digest name for openssl, accepted only from a fixed list and compared without regard to
    // case.
    std::string sign_hash;
    // Parsed into the archive name and the two hex signatures.
    std::string esign_json;
    std::string part_filename;
    std::string secret_ids;
};
