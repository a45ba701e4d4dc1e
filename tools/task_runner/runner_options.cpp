/*
 * Turns the runner's command line into a RunnerCommand. The first argument picks the subcommand,
 * and that subcommand's options plus a shared common set are parsed with Boost.Program_options
 * into the option structs. The result is then checked for combinations the parser cannot express.
 * A help request returns text instead of setting a kind. Errors from the parser, the secrets or
 * the checks all leave as UsageError. finish_common runs last for each subcommand, after the
 * subcommand's own checks, to fill the catalog default and read the secrets.
 */
#include "runner_options.h"

#include <tuple>

#include "task_files.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace po = boost::program_options;

namespace kv_task_runner {

namespace {

// Top-level help, returned for no arguments or for 'help', '--help' or '-h'. The subcommand texts
// are followed by their option tables.
char const* const kIntro =
    "kv_task_runner: drives the PostgreSQL module by hand, the way the client daemon does.\n"
    "It writes each task's secret files, starts the module with its command line, relays\n"
    "SIGTSTP, SIGCONT, SIGTERM and SIGINT to it, shows its progress and keeps a catalog of\n"
    "the backups it made (archive and snapshot files, type, chain, module settings).\n"
    "\n"
    "Usage:\n"
    "  kv_task_runner backup  --resource R (--full | --incr) [--subtype archive_wal|delta|page|ptrack]\n"
    "                         [--fast-checkpoint] [--autonomous | --media M] [options]\n"
    "  kv_task_runner restore --resource R [--backup ID] [--data-directory DIR] [--no-deploy] [options]\n"
    "                         [--target-time T | --target-lsn L | --target-xid X | --target-name N |\n"
    "                          --target-immediate] [--target-action promote|pause|shutdown] [--target-exclusive]\n"
    "  kv_task_runner list    [--resource R] [--catalog DIR]\n"
    "  kv_task_runner SUBCOMMAND --help\n"
    "\n"
    "Exit status: 0 on success; the module's own exit code when a module run fails\n"
    "(6 backup failed, 7 restore failed, 17 stopped by a signal, 100 backup with a defect, ...;\n"
    "the failure message explains it); 64 for a wrong command line; 70 when the runner\n"
    "itself fails (catalog, task files).\n";

char const* const kBackupIntro =
    "kv_task_runner backup: makes one backup of a resource and records it in the catalog.\n"
    "An incremental backup is based on the latest backup of the resource in the catalog;\n"
    "the module receives a copy of that backup's snapshot file (-s).  If the module turns\n"
    "the request into a full backup (\"SET BACKUP TYPE TO FULL\"), it starts a new chain.\n";

char const* const kRestoreIntro =
    "kv_task_runner restore: restores the chain that ends with a backup: its full backup\n"
    "first, then each incremental onto it (archive to patch, -i), the last run with\n"
    "last:true.  Each run gets the settings recorded with its backup as module parameters\n"
    "(data_directory, pg_version, config_file, start/stop_wal_location, engine, ...).\n"
    "With deployment (the default) the module puts the files into the data directory and\n"
    "starts PostgreSQL; with --no-deploy the files stay in the restore directory under\n"
    "the work directory.\n"
    "With a --target-* option the restore recovers to that point: the runner picks the\n"
    "backups up to the last one that ended at or before it, plus the WAL of the next one.\n";

char const* const kListIntro = "kv_task_runner list: shows the backups in the catalog, oldest first.\n";

// The common options bind straight into c, secrets and secrets_file, so values land there when
// notify runs. list passes with_module false and gets only --help and --catalog.
po::options_description common_description(CommonOptions& c, std::vector<std::string>& secrets,
                                           std::string& secrets_file, bool with_module) {
    po::options_description d("Common options");
    // help takes no value and is tested with vm.count after parsing.
    d.add_options()("help,h", "show this help")(
        "catalog", po::value(&c.catalog),
        "catalog directory (default $KV_TASK_RUNNER_CATALOG or /opt/kelvara/var/task_runner)");
    if (with_module) {
        // secret is composing, so each repeated --secret adds one entry to the vector instead of
        // being refused as a duplicate.
        d.add_options()("module", po::value(&c.module)->default_value(kDefaultModule), "module binary")(
            "work", po::value(&c.work),
            "temporary operation directory (-d); default: a directory in the catalog")(
            "module-params,e", po::value(&c.module_params),
            "extra module parameters, key:value,key:value (values without \",\")")(
            "secret", po::value(&secrets)->composing(),
            "KEY=VALUE: a secret parameter for the module specials file (repeatable)")(
            "secrets-file", po::value(&secrets_file), "JSON object of secret parameters")(
            "tasks-dir", po::value(&c.tasks_dir)->default_value(TaskFiles::kDefaultTasksDir),
            "where task files are written")("verbose,v", po::bool_switch(&c.verbose),
                                           "echo the module's log lines and error output");
    }
    return d;
}

// The intro, then the subcommand's options, then the common ones, each formatted by
// options_description's stream operator.
std::string help_of(char const* intro, po::options_description const& specific,
                    po::options_description const& common) {
    std::ostringstream s;
    s << intro << "\n" << specific << "\n" << common;
    return s.str();
}

void finish_common(CommonOptions& c, std::vector<std::string> const& secrets, std::string const& secrets_file) {
    // An unset or empty KV_TASK_RUNNER_CATALOG falls back to kDefaultCatalog; --catalog given on
    // the command line skips the environment.
    if (c.catalog.empty()) {
        char const* env = std::getenv("KV_TASK_RUNNER_CATALOG");
        c.catalog = env && *env ? env : kDefaultCatalog;
    }
    try {
        // The secrets file is read first, and each --secret then sets its key on top, so a key
        // given in both places takes the option's value.
        if (!secrets_file.empty()) c.secrets = read_secrets_file(secrets_file);
        for (auto const& s : secrets) {
            auto kv = parse_secret_option(s);
            c.secrets[kv.first] = kv.second;
        }
    } catch (std::exception const& e) {
        throw UsageError(e.what());
    }
}

// store fills vm and notify writes the bound variables. Either can throw po::error (an unknown
// option, a missing or bad value), which is rethrown as UsageError.
void parse(po::options_description const& all, std::vector<std::string> const& args, po::variables_map& vm) {
    try {
        po::store(po::command_line_parser(args).options(all).run(), vm);
        po::notify(vm);
    } catch (po::error const& e) {
        throw UsageError(e.what());
    }
}

}  // namespace

RunnerCommand parse_runner_command(int argc, char const* const* argv) {
    RunnerCommand cmd;
    // The program name is dropped, so args[0] is the subcommand.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Returns with only help_text set.
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        cmd.help_text = kIntro;
        return cmd;
    }
    std::string const sub = args[0];
    // The subcommand is removed so the parser sees only options. No positional options are
    // declared, so a stray word is a parser error.
    args.erase(args.begin());
    std::vector<std::string> secrets;
    std::string secrets_file;
    po::variables_map vm;

    if (sub == "backup") {
        auto& o = cmd.backup;
        auto common = common_description(o.common, secrets, secrets_file, true);
        po::options_description d("Backup options");
        d.add_options()("resource,b", po::value(&o.resource), "resource to back up (required)")(
            "full", "full backup")("incr", "incremental backup of the latest backup's chain")(
            "subtype", po::value(&o.subtype),
            "incremental subtype: archive_wal, delta, page or ptrack; with --full too, as the first backup "
            "of a chain of that subtype")(
            "fast-checkpoint", po::bool_switch(&o.fast_checkpoint),
            "start the backup with an immediate checkpoint instead of the server's spread one")(
            "autonomous", po::bool_switch(&o.autonomous), "autonomous mode: the archive is a file in the work directory")(
            "media", po::value(&o.media), "media store name for server mode (default \"local\")")(
            "task-id", po::value(&o.task_id), "task id (default: a new one)")(
            "file-list", po::bool_switch(&o.file_list), "have the module list the archive; kept in the catalog");
        po::options_description all;
        all.add(d).add(common);
        parse(all, args, vm);
        // Help is checked before the checks below, so 'backup --help' works without --resource.
        if (vm.count("help")) {
            cmd.help_text = help_of(kBackupIntro, d, common);
            return cmd;
        }
        if (o.resource.empty()) throw UsageError("backup: --resource is required");
        // Equal counts cover both errors: neither option given (0 == 0) and both given (1 == 1).
        if (vm.count("full") == vm.count("incr")) throw UsageError("backup: give exactly one of --full and --incr");
        o.incremental = vm.count("incr") > 0;
        // An empty subtype is accepted; any other value must be in kSubtypes.
        if (!o.subtype.empty() && std::find(kSubtypes.begin(), kSubtypes.end(), o.subtype) == kSubtypes.end())
            throw UsageError("backup: --subtype \"" + o.subtype + "\" is not one of archive_wal, delta, page, ptrack");
        if (o.autonomous && !o.media.empty()) throw UsageError("backup: --media and --autonomous exclude each other");
        // Server mode without --media gets kDefaultMedia; autonomous mode keeps media empty.
        if (!o.autonomous && o.media.empty()) o.media = kDefaultMedia;
        // media must be a single path component, so '.' and '..' are refused too.
        if (o.media.find('/') != std::string::npos || o.media == "." || o.media == "..")
            throw UsageError("backup: --media must be a plain name");
        finish_common(o.common, secrets, secrets_file);
        cmd.kind = RunnerCommand::Kind::Backup;
        return cmd;
    }
    if (sub == "restore") {
        auto& o = cmd.restore;
        auto common = common_description(o.common, secrets, secrets_file, true);
        // --no-deploy is a switch, stored inverted into o.deploy below.
        bool no_deploy = false;
        po::options_description d("Restore options");
        d.add_options()("resource,b", po::value(&o.resource), "resource whose backup is restored (required)")(
            "backup", po::value(&o.backup_id), "id of the last backup to restore (default: the latest)")(
            "data-directory", po::value(&o.data_directory),
            "data directory to deploy into (default: the one recorded with the backup)")(
            "no-deploy", po::bool_switch(&no_deploy), "restore the files only (without_deployment_restore:yes)");
        // Target values are collected into locals, and at most one of them is copied into
        // o.target.
        std::string time, lsn, xid, name;
        bool immediate = false;
        d.add_options()("target-time", po::value(&time), "recover to this time (with a time zone, e.g. \"2026-12-13 14:32:00+01\")")(
            "target-lsn", po::value(&lsn), "recover to this WAL location (X/Y)")(
            "target-xid", po::value(&xid), "recover to the end of this transaction")(
            "target-name", po::value(&name), "recover to this restore point (pg_create_restore_point)")(
            "target-immediate", po::bool_switch(&immediate), "recover only to the end of the backup")(
            "target-action", po::value(&o.target.action), "at the target: promote (default), pause or shutdown")(
            "target-exclusive", po::bool_switch(&o.target.exclusive), "stop just before the target");
        po::options_description all;
        all.add(d).add(common);
        parse(all, args, vm);
        if (vm.count("help")) {
            cmd.help_text = help_of(kRestoreIntro, d, common);
            return cmd;
        }
        if (o.resource.empty()) throw UsageError("restore: --resource is required");
        o.deploy = !no_deploy;
        // Each tuple holds a copy of its value, and given comes from vm.count, so an empty
        // --target-time "" still counts as given. The options are taken in this fixed order, and
        // the named() check before each assignment refuses a second one. immediate carries an
        // empty value.
        for (auto const& [kind, value, given] :
             {std::tuple<char const*, std::string, bool>{"time", time, vm.count("target-time") > 0},
              {"lsn", lsn, vm.count("target-lsn") > 0},
              {"xid", xid, vm.count("target-xid") > 0},
              {"name", name, vm.count("target-name") > 0},
              {"immediate", "", immediate}}) {
            if (!given) continue;
            if (o.target.named()) throw UsageError("restore: give only one --target-* option");
            o.target.kind = kind;
            o.target.value = value;
        }
        // The action and exclusive settings apply only at a recovery target, so they are refused
        // without one.
        if (!o.target.named() && (!o.target.action.empty() || o.target.exclusive))
            throw UsageError("restore: --target-action and --target-exclusive need a --target-* option");
        // Secrets are read only after every restore check has passed.
        finish_common(o.common, secrets, secrets_file);
        cmd.kind = RunnerCommand::Kind::Restore;
        return cmd;
    }
    if (sub == "list") {
        auto& o = cmd.list;
        // list declares no module options, so --module, --secret and the like are unknown to it
        // and rejected by the parser.
        auto common = common_description(o.common, secrets, secrets_file, false);
        std::string resource;
        po::options_description d("List options");
        d.add_options()("resource,b", po::value(&resource), "only the backups of this resource");
        po::options_description all;
        all.add(d).add(common);
        parse(all, args, vm);
        if (vm.count("help")) {
            cmd.help_text = help_of(kListIntro, d, common);
            return cmd;
        }
        // o.resource stays as it is unless --resource was given.
        if (vm.count("resource")) o.resource = resource;
        finish_common(o.common, secrets, secrets_file);
        cmd.kind = RunnerCommand::Kind::List;
        return cmd;
    }
    // Anything else lands here, including an option placed before the subcommand: for
    // 'kv_task_runner --verbose backup' the subcommand is '--verbose'.
    throw UsageError("unknown subcommand \"" + sub + "\" (backup, restore, list; --help for help)");
}

}  // namespace kv_task_runner
