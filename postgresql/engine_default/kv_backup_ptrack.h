// The PTRACK incremental backup: the server's `ptrack` extension names the
// relation files written since the previous backup started, and the
// relation files created or resized since the previous backup listed them
// (which the extension never names); every file of each such relation is
// copied whole, with the transaction-status directories, the cluster state
// and configuration, the "pg_filenode.map" and "PG_VERSION" files of the
// data directory and its tablespaces, and the WAL from the previous
// backup's stop to this backup's stop.  The history file
// is PostgreSQL's own backup history file of this backup plus INC MODE and
// ENGINE TYPE.
#pragma once

#include <map>
#include <string>

#include "postgresql/engine_default/kv_backup_interface.h"
#include "postgresql/engine_default/kv_page_common.h"
#include "postgresql/toolkit/ptrack.h"

class KvIncSubtypePtrack : public KvBackupInterface {
public:
    // Stops the server-side backup.  After a successful archiver run also:
    // backup label and tablespace map, the reference chain's tablespace map
    // as tablespace_map.ref, the WAL since the previous stop appended to the
    // archive and confirmed in it, the history file, WAL removal
    // (auto_remove_wal).  Always ends by removing the run's work directory.
    bool releaseAfterBackup(KvEnginePostgreSQL* engine) override;
    // Checks the extension, starts the server-side backup and writes the
    // archiver's list: the files the extension reports and the relation
    // files created or resized since the reference's list
    // (kRelationSizesFile), whose new form goes into this run's snapshot.
    // Falls back to a full backup ("SET BACKUP TYPE TO FULL") when the
    // archived WAL since the previous backup's stop is incomplete, the
    // extension's map starts after the previous backup's start, or the
    // reference holds no list of relation files.  Error "PTRACK mode is not
    // supported on this client!" and false when isSupported fails; an Error
    // naming the function and false (the server-side backup ends with the
    // connection) when the query of ptrack_init_lsn() or
    // ptrack_get_pagemapset() fails.
    bool prepareToBackup(KvEnginePostgreSQL* engine) override;
    // The extension is installed (its schema kept for the later calls), its
    // version is 2.1 or a later 2.x and ptrack.map_size is not 0.  Logs
    // "PTRACK mode is supported on this client!" or why not.
    bool isSupported(KvEnginePostgreSQL* engine) override;

    // True when the archive directory holds every WAL segment from the
    // previous backup's stop segment to the segment of `start_lsn` (this
    // backup's start), after a WAL switch and the wait for that segment's
    // archiving.  False with an Error otherwise.
    bool isWalFilesChainConsistent(KvEnginePostgreSQL* engine, std::string const& start_lsn);

    // The archiver's list (source -> name in the archive) for the files the
    // extension reported, relative to `data_directory`: each brings every
    // file of its relation (segments and forks), a file under pg_tblspc is
    // taken under the tablespace's real location; then the transaction-log
    // directories `xlog_dirs` and every pg_filenode.map and PG_VERSION file
    // of the data directory and its tablespaces.  Throws
    // boost::filesystem::filesystem_error when a tablespace link cannot be
    // resolved.
    static std::map<std::string, std::string> filesToArchive(std::string const& data_directory,
                                                             kv_postgresql_common::ptrack::PageMapSet const& changed,
                                                             std::vector<std::string> const& xlog_dirs);

    // The snapshot file in which each backup of a PTRACK chain, its full
    // backup included, lists the cluster's relation files with their sizes
    // (page::write_relation_sizes).  The next PTRACK backup carries every
    // relation file that is not in its reference's list or has another size
    // there: the extension never names a file of length zero (a table
    // created empty or truncated, an unlogged table's init fork, the empty
    // catalogs of a new database) nor a file cut short (VACUUM), as nothing
    // was written to them.
    static constexpr char const* kRelationSizesFile = "ptrack_relation_files";

    // Lists the relation files of the data directory now (after the
    // server-side backup started) into this run's snapshot.  False with an
    // Error when the list cannot be written.  Throws
    // boost::filesystem::filesystem_error when the data directory cannot be
    // listed.
    static bool recordRelationSizes(KvEnginePostgreSQL* engine);

private:
    static bool recordRelationSizes(KvEnginePostgreSQL* engine, kv_postgresql_common::page::RelationSizes const& sizes);
    // The reference snapshot's list; false (Warning when there is none,
    // Error when it cannot be read) when the chain cannot be continued.
    static bool readPreviousRelationSizes(KvEnginePostgreSQL* engine, kv_postgresql_common::page::RelationSizes& sizes);
    static std::string relationSizesPath(std::string const& snapshot_directory);
    // Error "The query of the ptrack extension's <function> failed: ...";
    // false (the server-side backup ends with the connection).
    static bool failQuery(std::string const& function);
    // Stops the server-side backup and returns the full strategy's prepare.
    static bool fallBackToFull(KvEnginePostgreSQL* engine, std::string const& routine);
    // Replaces the run's history file by the server's newest backup history
    // file in the archive directory plus "INC MODE: ptrack" and "ENGINE
    // TYPE: postgresql".
    static bool writeHistory(KvEnginePostgreSQL* engine, std::string const& routine);

    std::string ptrack_schema;
};
