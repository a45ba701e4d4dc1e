// The runner's catalog: what a backup system keeps per backup.
//
// Layout of a catalog directory:
//     <dir>/backups/<id>.json   one record per successful backup
//     <dir>/files/<id>/         the backup's snapshot file (and, for an
//                               autonomous backup, its archive file)
// Records are written to a temporary file and renamed into place, so a
// reader never sees half a record.  Ids sort in the order backups were taken
// (a UTC timestamp followed by a sequence suffix).
//
// Chains: a full backup starts a chain whose id is its own id; an
// incremental one belongs to the chain of the backup it was based on
// (`parent`).  A backup that the module turned into a full one ("SET BACKUP
// TYPE TO FULL") is recorded as full and starts its own chain.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv_task_runner {

struct BackupRecord {
    std::string id;
    std::string resource;
    std::string requested_type;  // "full" or "incremental"
    std::string type;            // what was made: "full" or "incremental"
    std::string subtype;         // incremental_subtype given, or empty
    std::string chain;           // id of the chain's full backup
    std::string parent;          // id of the backup this one is based on
    bool autonomous = false;
    std::string media;           // server mode: media store name
    std::string task_id;         // task of the backup run
    std::string archive_name;    // -n given to the module
    std::string archive_file;    // "MAIN ARCHIVE FILENAME:"
    std::string snapshot_file;   // the catalog's copy of the snapshot file
    std::string sign_file;       // "MAIN ARCHIVE SIGN FILENAME:"
    std::map<std::string, std::string> settings;  // "MODULE SETTING:" lines
    std::vector<std::string> client_storages;
    std::string listing_file;    // file listing, when the module sent one
    std::string module_params;   // -e given to the module
    std::string started;         // ISO 8601, UTC
    std::string finished;
    int exit_code = 0;           // 0, or 100 for a backup with a defect
};

// JSON form of a record (an object with the field names above).
std::string record_to_json(BackupRecord const& r);
// Throws std::runtime_error on text that is not such an object.
BackupRecord record_from_json(std::string const& text);

class BackupCatalog {
public:
    explicit BackupCatalog(std::string dir);

    std::string const& dir() const { return dir_; }
    // <dir>/files/<id>, created when missing.
    std::string files_dir(std::string const& id) const;

    // A fresh id: UTC time "YYYYMMDDTHHMMSS" and a two-digit sequence that
    // makes it unique in this catalog and greater than every existing id.
    std::string new_id() const;

    // Writes (or replaces) the record.  Throws std::runtime_error on failure.
    void save(BackupRecord const& r) const;

    // Every record, in id order; of one resource when `resource` is given.
    // Unreadable record files are skipped with a warning on standard error.
    std::vector<BackupRecord> list(std::optional<std::string> const& resource = std::nullopt) const;

    std::optional<BackupRecord> find(std::string const& id) const;
    // The most recent backup of the resource.
    std::optional<BackupRecord> latest(std::string const& resource) const;

    // The chain that ends with backup `id`: its full backup first, then each
    // incremental up to and including `id`, following the parent links.
    // Throws std::runtime_error when a link is missing or loops.
    std::vector<BackupRecord> chain_up_to(std::string const& id) const;

private:
    std::string dir_;
};

}  // namespace kv_task_runner
