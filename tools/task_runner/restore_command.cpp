/*
 * Carries out the restore subcommand in three phases: it resolves the target backup and the chain
 * of runs from the catalog, builds every module parameter string, then runs the module once per
 * archive, in chain order, in a work directory. Each later run patches the restore directory named
 * after the chain's first archive, so the order matters, and a failure or a stop request ends the
 * loop early. Snapshot copies live in a snapshots directory under the work directory, which is
 * removed on each return after the runs begin.
 */
#include "backup_catalog.h"
#include "module_command_line.h"
#include "module_step.h"
#include "progress_display.h"
#include "runner_commands.h"
#include "signal_relay.h"
#include "target_plan.h"
#include "task_files.h"

#include <csignal>
#include <ctime>
#include <filesystem>
#include <ostream>

namespace fs = std::filesystem;

namespace kv_task_runner {

namespace {

// Local time in compact form (four-digit year, month, day, 'T', hour, minute, second: 15
// characters), so each default work directory gets a name unique to the second.
std::string local_stamp() {
    std::time_t const now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return buf;
}

// A chain member paired with its finished key:value parameter string.
struct PlannedStep {
    BackupRecord backup;
    std::string params;
};

}  // namespace

int run_restore(RestoreOptions const& o, std::ostream& out, bool terminal) {
    ProgressDisplay display(out, terminal);
    BackupCatalog catalog(o.common.catalog);

    // Without --backup the latest backup of the resource is the target. With --backup the id is
    // looked up regardless of resource, hence the check below.
    std::optional<BackupRecord> target =
        o.backup_id.empty() ? catalog.latest(o.resource) : catalog.find(o.backup_id);
    if (!target) {
        display.message("FAILED: " + (o.backup_id.empty() ? "no backup of \"" + o.resource + "\""
                                                          : "no backup " + o.backup_id) +
                        " in the catalog " + catalog.dir());
        return kExitRunnerError;
    }
    if (target->resource != o.resource) {
        display.message("FAILED: backup " + target->id + " is a backup of \"" + target->resource + "\", not of \"" +
                        o.resource + "\"");
        return kExitRunnerError;
    }
    // A point in time picks its own backups: those up to the last one that
    // ended at or before it, and the WAL of the next.
    std::vector<PlannedRun> runs;
    std::string target_params;
    // With a recovery target the planner picks the runs, and runs.back() becomes the target, which
    // can differ from the backup found above.
    if (o.target.named()) {
        try {
            target_params = target_module_params(o.target);
            runs = plan_target_restore(
                catalog.list(o.resource), o.target, o.backup_id, backup_end,
                [&catalog](std::string const& id) { return catalog.chain_up_to(id); });
        } catch (TargetRefused const& e) {
            display.message(std::string("FAILED: can't restore to ") + o.target.kind +
                            (o.target.value.empty() ? "" : " " + o.target.value) + ": " + e.what());
            return kExitRunnerError;
        }
        target = runs.back().backup;
    } else {
        // Without a recovery target every backup of the chain is restored in full (wal_only
        // false).
        for (BackupRecord const& b : catalog.chain_up_to(target->id)) runs.push_back({b, false});
    }
    std::vector<BackupRecord> chain;
    for (PlannedRun const& run : runs) chain.push_back(run.backup);

    // Every parameter string first: a setting the module cannot receive
    // must stop the restore before the first run changes anything.
    ModuleParams const extra = parse_module_params(o.common.module_params);
    std::vector<PlannedStep> plan;
    for (size_t i = 0; i < chain.size(); ++i) {
        BackupRecord const& b = chain[i];
        // Every run uses the mode of the first backup, because the record name and the restore
        // directory name depend on it.
        if (b.autonomous != chain.front().autonomous) {
            display.message("FAILED: the chain of " + target->id + " mixes autonomous and server-mode backups");
            return kExitRunnerError;
        }
        // Parameters are applied in this order: recorded settings, --data-directory, the -e
        // parameters, the runner's own flags, and on the last run last:true and the recovery
        // target's parameters.
        ModuleParams p(b.settings.begin(), b.settings.end());
        if (!o.data_directory.empty()) set_param(p, "data_directory", o.data_directory);
        for (auto const& [k, v] : extra) set_param(p, k, v);
        if (!o.deploy) set_param(p, "without_deployment_restore", "yes");
        if (runs[i].wal_only) set_param(p, "wal_only", "true");
        if (i + 1 == chain.size()) {
            set_param(p, "last", "true");
            for (auto const& [k, v] : parse_module_params(target_params)) set_param(p, k, v);
        }
        try {
            // join_module_params throws invalid_argument for a value it cannot pass. Catching it
            // here stops the restore before any module has run.
            plan.push_back({b, join_module_params(p)});
        } catch (std::invalid_argument const& e) {
            display.message("FAILED: the settings of backup " + b.id + " can't be passed to the module: " + e.what());
            return kExitRunnerError;
        }
    }

    // Default work directory: <catalog>/restore/<target id>-<local stamp>.
    fs::path const work = o.common.work.empty()
                              ? fs::path(catalog.dir()) / "restore" / (target->id + "-" + local_stamp())
                              : fs::path(o.common.work);
    fs::create_directories(work);
    bool const autonomous = chain.front().autonomous;
    std::string const first_record = autonomous ? chain.front().archive_file : chain.front().archive_name;
    std::string const restore_name = restore_directory_name(first_record, autonomous);
    fs::path const restore_dir = work / (restore_name + ".rest");
    // Checked before any run, so files left by an earlier restore are never mixed with this one's.
    if (fs::exists(restore_dir)) {
        display.message("FAILED: " + restore_dir.string() +
                        " already exists (left by an earlier restore?); remove it or choose another --work");
        return kExitRunnerError;
    }
    fs::path const snapshots = work / "snapshots";

    // Used only in messages: an empty --data-directory falls back to the target's recorded
    // setting, while each run gets its own value through its parameters.
    std::string data_directory = o.data_directory;
    if (data_directory.empty()) {
        auto const it = target->settings.find("data_directory");
        if (it != target->settings.end()) data_directory = it->second;
    }
    display.heading("restore of \"" + o.resource + "\" up to backup " + target->id + ": " +
                    std::to_string(chain.size()) + " archive(s), " +
                    (o.deploy ? "deploying into " + (data_directory.empty() ? std::string("(data directory not recorded)")
                                                                            : data_directory)
                              : std::string("without deployment")));
    display.message("work directory: " + work.string());

    SignalRelay relay;
    for (size_t i = 0; i < plan.size(); ++i) {
        BackupRecord const& b = plan[i].backup;
        bool const last = i + 1 == plan.size();
        display.heading("[" + std::to_string(i + 1) + "/" + std::to_string(plan.size()) + "] " + b.type +
                        " backup " + b.id + (runs[i].wal_only ? " (its WAL only)" : "") + (last ? " (last)" : ""));

        // The module deletes the snapshot file it unpacks: it gets a copy.
        fs::create_directories(snapshots);
        fs::path const snap = snapshots / (b.archive_name + ".snap");
        // overwrite_existing lets a copy left in the snapshots directory be replaced instead of
        // failing.
        fs::copy_file(b.snapshot_file, snap, fs::copy_options::overwrite_existing);

        RestoreCommand cmd;
        cmd.module = o.common.module;
        cmd.record = autonomous ? b.archive_file : b.archive_name;
        cmd.work_dir = work.string();
        cmd.autonomous = autonomous;
        cmd.media = b.media;
        cmd.task_id = new_task_id();
        cmd.snapshot_file = snap.string();
        // The first run gets no archive to patch; each later run patches the restore directory by
        // name.
        cmd.archive_to_patch = i == 0 ? "" : restore_name;
        cmd.module_params = plan[i].params;
        std::vector<std::string> const argv = restore_argv(cmd);
        if (o.common.verbose) display.message("running: " + display_command(argv));

        StepResult step;
        {
            TaskFiles task(cmd.task_id, new_task_secret(), o.common.secrets, o.common.tasks_dir);
            step = run_module_step(argv, display, relay, o.common.verbose);
        }
        std::error_code ec;
        fs::remove(snap, ec);
        // A failed run ends the chain, and the runner returns the module's exit code, or 128 +
        // signal when the module was killed.
        if (!step.succeeded()) {
            show_failure(step, "restore of backup " + b.id, o.common.module, display);
            if (i + 1 < plan.size())
                display.message("the restore stopped; " + std::to_string(plan.size() - i - 1) +
                                " later archive(s) were not restored");
            fs::remove_all(snapshots, ec);
            return step.runner_exit_code();
        }
        // A stop request that came while no module ran ends the chain here.
        for (int sig : relay.take_pending()) {
            // SIGINT gives 130 and SIGTERM 143; other pending signals are ignored.
            if (sig == SIGINT || sig == SIGTERM) {
                display.message("FAILED: stopped by a signal after backup " + b.id + "; the restore is incomplete");
                fs::remove_all(snapshots, ec);
                return 128 + sig;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(snapshots, ec);

    if (o.deploy) {
        // With deployment, the work directory is removed only if the module left it empty. Without
        // deployment it holds the restored files and stays.
        if (fs::is_empty(work, ec)) fs::remove(work, ec);
        display.heading("restore complete: " + std::to_string(plan.size()) + " archive(s) restored" +
                        (data_directory.empty() ? "" : " and deployed into " + data_directory));
    } else {
        display.heading("restore complete without deployment: the files are in " + restore_dir.string());
    }
    return 0;
}

}  // namespace kv_task_runner
