/*
 * Prints the catalog's backup records, or only those of one resource, as a fixed-width table, or
 * prints a "no backups" line naming the catalog directory when nothing matches. Each row takes its
 * end time and stop LSN from backup_end. A record whose type differs from the requested one gets a
 * star, and a footnote after the table explains it. Both paths return 0.
 */
#include "backup_catalog.h"
#include "runner_commands.h"
#include "target_plan.h"

#include <iomanip>
#include <ostream>

namespace kv_task_runner {

int run_list(ListOptions const& o, std::ostream& out) {
    BackupCatalog catalog(o.common.catalog);
    auto const all = catalog.list(o.resource);
    if (all.empty()) {
        out << "no backups" << (o.resource ? " of \"" + *o.resource + "\"" : std::string()) << " in "
            << catalog.dir() << "\n";
        return 0;
    }
    out << std::left << std::setw(20) << "ID" << std::setw(25) << "TYPE" << std::setw(20) << "CHAIN"
        << std::setw(22) << "FINISHED" << std::setw(24) << "ENDED BEFORE" << std::setw(14) << "STOP LSN"
        << std::setw(20) << "RESOURCE"
        << "ARCHIVE\n";
    bool any_forced = false;
    for (auto const& r : all) {
        // Once any record has a type different from the one requested, the flag stays true, so the
        // footnote is printed once after the loop.
        any_forced = any_forced || r.requested_type != r.type;
        std::string type = r.type;
        if (!r.subtype.empty()) type += "/" + r.subtype;
        if (r.requested_type != r.type) type += "*";
        // Autonomous records show their archive file, and server-mode ones show "media <media>:
        // <archive name>". Exit code 100 is the module's "completed with a defect" code.
        std::string where = r.autonomous ? r.archive_file : "media " + r.media + ": " + r.archive_name;
        if (r.exit_code == 100) where += "  (defect)";
        BackupEnd const end = backup_end(r);
        // setw pads but never truncates, so a value wider than its column pushes the later columns
        // of that row to the right.
        out << std::left << std::setw(20) << r.id << std::setw(25) << type << std::setw(20) << r.chain
            << std::setw(22) << r.finished << std::setw(24) << end.time << std::setw(14)
            << (end.stop_lsn.empty() ? "-" : end.stop_lsn) << std::setw(20) << r.resource << where << "\n";
    }
    if (any_forced) out << "(* the module turned an incremental request into a full backup)\n";
    return 0;
}

}  // namespace kv_task_runner
