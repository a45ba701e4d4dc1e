#include "backup_catalog.h"
#include "module_command_line.h"
#include "module_step.h"
#include "progress_display.h"
#include "runner_commands.h"
#include "signal_relay.h"
#include "task_files.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>

namespace fs = std::filesystem;

namespace kv_task_runner {

namespace {

std::string utc_now() {
    std::time_t const now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The entries of `media_dir` named `archive_name` or `archive_name` + "."
// + anything (the archiver's partial files and the archive's signature).
std::vector<fs::path> media_leftovers(fs::path const& media_dir, std::string const& archive_name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(media_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename().string();
        if (name == archive_name || name.rfind(archive_name + ".", 0) == 0) found.push_back(it->path());
    }
    return found;
}

bool is_inside(fs::path const& file, fs::path const& dir) {
    auto const f = fs::weakly_canonical(file);
    auto const d = fs::weakly_canonical(dir);
    auto const rel = f.lexically_relative(d);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

int run_backup(BackupOptions const& o, std::ostream& out, bool terminal) {
    ProgressDisplay display(out, terminal);
    BackupCatalog catalog(o.common.catalog);

    // The backup an incremental one is based on.
    std::optional<BackupRecord> previous;
    bool incremental = o.incremental;
    if (incremental) {
        previous = catalog.latest(o.resource);
        if (!previous) {
            display.heading("no earlier backup of \"" + o.resource + "\" in " + catalog.dir() +
                            ": taking a full backup instead");
            incremental = false;
        }
    }

    ModuleParams params = parse_module_params(o.common.module_params);
    // A full backup takes the subtype too: it starts a chain of that subtype
    // (a page chain needs its full backup taken with the page subtype).
    if (!o.subtype.empty()) set_param(params, "incremental_subtype", o.subtype);
    if (o.fast_checkpoint) set_param(params, "fast_checkpoint", "true");
    if (o.file_list) set_param(params, "file_list", "true");
    std::string const param_string = join_module_params(params);

    std::string const id = catalog.new_id();
    fs::path const files = catalog.files_dir(id);
    fs::path const work = o.common.work.empty() ? files : fs::path(o.common.work) / id;
    fs::create_directories(work);
    bool const own_work = work == files;
    // What a failed run leaves: its catalog files, its work directory and,
    // in server mode, whatever the archiver put into the media store under
    // this run's archive name (a complete archive when the failure came
    // after archiving, a partial file of a killed archiver).
    auto discard = [&] {
        std::error_code ec;
        fs::remove_all(files, ec);
        if (!own_work) fs::remove_all(work, ec);
        if (o.autonomous) return;
        for (fs::path const& left : media_leftovers(fs::path(kMediaRoot) / o.media, "kvtr-" + id)) {
            if (fs::remove_all(left, ec) > 0 && !ec) display.message("removed what the failed run left: " + left.string());
        }
    };

    BackupRecord rec;
    rec.id = id;
    rec.resource = o.resource;
    rec.requested_type = o.incremental ? "incremental" : "full";
    rec.subtype = o.subtype;
    rec.autonomous = o.autonomous;
    rec.media = o.autonomous ? "" : o.media;
    rec.task_id = o.task_id.empty() ? new_task_id() : o.task_id;
    rec.archive_name = "kvtr-" + id;
    rec.module_params = param_string;
    rec.started = utc_now();

    BackupCommand cmd;
    cmd.module = o.common.module;
    cmd.resource = o.resource;
    cmd.incremental = incremental;
    cmd.work_dir = work.string();
    cmd.archive_name = rec.archive_name;
    cmd.autonomous = o.autonomous;
    cmd.media = o.media;
    cmd.task_id = rec.task_id;
    cmd.module_params = param_string;
    fs::path const reference_dir = work / "reference";
    if (incremental) {
        // The module unpacks the reference snapshot and, in server mode,
        // deletes the file: it gets a copy, the catalog keeps its own.
        fs::create_directories(reference_dir);
        fs::path const copy = reference_dir / (previous->archive_name + ".snap");
        fs::copy_file(previous->snapshot_file, copy, fs::copy_options::overwrite_existing);
        cmd.reference_snapshot = copy.string();
    }
    std::vector<std::string> const argv = backup_argv(cmd);

    display.heading(std::string(incremental ? "incremental" : "full") + " backup of \"" + o.resource + "\" as " +
                    id + (incremental ? " (based on " + previous->id + ")" : "") +
                    (o.autonomous ? ", autonomous" : ", media \"" + o.media + "\""));
    if (o.common.verbose) display.message("running: " + display_command(argv));

    StepResult step;
    {
        TaskFiles task(rec.task_id, new_task_secret(), o.common.secrets, o.common.tasks_dir);
        SignalRelay relay;
        step = run_module_step(argv, display, relay, o.common.verbose);
    }
    std::error_code ec;
    fs::remove_all(reference_dir, ec);

    int const code = step.exit_code();
    if (code != 0 && code != 100) {
        show_failure(step, "backup " + id, o.common.module, display);
        discard();
        return step.runner_exit_code();
    }

    ModuleReport const& rep = step.report;
    if (rep.snapshot_file.empty() || !fs::is_regular_file(rep.snapshot_file)) {
        display.message("FAILED: the module reported success but " +
                        (rep.snapshot_file.empty() ? std::string("named no snapshot file")
                                                   : "its snapshot file " + rep.snapshot_file + " is missing"));
        discard();
        return kExitRunnerError;
    }
    fs::path snapshot = rep.snapshot_file;
    if (!is_inside(snapshot, files)) {
        fs::path const kept = files / snapshot.filename();
        fs::copy_file(snapshot, kept, fs::copy_options::overwrite_existing);
        fs::remove(snapshot, ec);
        snapshot = kept;
    }
    rec.snapshot_file = fs::absolute(snapshot).string();
    // In server mode the module's "MAIN ARCHIVE FILENAME:" names the snapshot
    // file (what the daemon keeps); the archive itself is in the media store.
    rec.archive_file = o.autonomous ? rep.archive_file : (fs::path(kMediaRoot) / o.media / rec.archive_name).string();
    // The module names a signature file whether or not one was made.
    rec.sign_file = !rep.sign_file.empty() && fs::is_regular_file(rep.sign_file, ec) ? rep.sign_file : "";
    rec.settings = rep.settings;
    rec.client_storages = rep.client_storages;
    rec.type = (!incremental || rep.forced_full) ? "full" : "incremental";
    rec.chain = rec.type == "full" ? id : previous->chain;
    rec.parent = rec.type == "full" ? "" : previous->id;
    if (rep.listing_seen) {
        fs::path const listing = files / "listing.txt";
        std::ofstream lf(listing);
        for (auto const& l : rep.listing) lf << l << "\n";
        rec.listing_file = listing.string();
    }
    rec.finished = utc_now();
    rec.exit_code = code;
    catalog.save(rec);

    display.message("archive: " + rec.archive_file);
    display.message("snapshot file: " + rec.snapshot_file);
    if (!rec.sign_file.empty()) display.message("archive signature: " + rec.sign_file);
    display.message("recorded backup " + id + ": " + rec.type + ", chain " + rec.chain + ", " +
                    std::to_string(rec.settings.size()) + " settings");
    display.message("catalog record: " + (fs::path(catalog.dir()) / "backups" / (id + ".json")).string());
    if (code == 100) {
        display.message("WARNING: the module completed with a defect (exit 100): the data may be incomplete");
        return 100;
    }
    return 0;
}

}  // namespace kv_task_runner
