/*
 * Maps each action to its command word and each option kind to its prefix, and writes a
 * ProBackupArgs set as the option text that PgProbackup::commandLine puts after the command word.
 * Options are kept in a hash map keyed by kind, so adding a kind twice keeps the later value, and
 * each non-empty value goes through probackup_quoted so that /bin/sh hands it to the tool
 * unchanged.
 */
#include "postgresql/engine_probackup/pro_backup_args.h"

#include "postgresql/engine_probackup/pro_backup_exception.h"

// The version action's word is an option, not a command, so commandLine writes "--version" in the
// command-word place.
std::map<ProbackupAction, std::string> const PROBACKUP_ACTIONS = {
    {ProbackupAction::backup, "backup"},     {ProbackupAction::restore, "restore"},
    {ProbackupAction::add_instance, "add-instance"}, {ProbackupAction::validate, "validate"},
    {ProbackupAction::show, "show"},         {ProbackupAction::remove, "delete"},
    {ProbackupAction::version, "--version"},
};

// A prefix ending in a space takes the value as the next word, one ending in "=" joins it, and a
// flag kind such as ARG_STREAM is given an empty value so that only the prefix is written:
// {ARG_THREADS, "4"} gives `-j "4" ` and {ARG_STREAM, ""} gives `--stream `.
ProBackupArgs::ProBackupArgs()
    : prefixes_{
          {ARG_BACKUP_DIR, "-B "},
          {ARG_PGDATA, "-D "},
          {ARG_INSTANCE, "--instance="},
          {ARG_BACKUP_MODE, "--backup-mode="},
          {ARG_DBNAME, "-d "},
          {ARG_DBUSER, "-U "},
          {ARG_PROGRESS, "--progress"},
          {ARG_PASSWORD_PROMPT, "-W "},
          {ARG_S3, "--s3="},
          {ARG_INCREMENTAL_MODE, "-I "},
          {ARG_BACKUP_ID, "-i "},
          {ARG_RECOVERY_TARGET, "--recovery-target="},
          {ARG_RECOVERY_TARGET_ACTION, "--recovery-target-action="},
          {ARG_NO_PASSWORD, "--no-password"},
          {ARG_NO_VALIDATE, "--no-validate"},
          {ARG_STREAM, "--stream"},
          {ARG_THREADS, "-j "},
          {ARG_FORMAT, "--format="},
      } {}

void ProBackupArgs::addArgument(ProBackupArg const& arg) { args_[arg.getType()] = arg; }

void ProBackupArgs::addArgument(ProBackupArgType type, std::string value) {
    args_[type] = ProBackupArg(type, std::move(value));
}

ProBackupArg ProBackupArgs::getArg(ProBackupArgType type) const {
    auto const found = args_.find(type);
    if (found == args_.end()) throw ProBackupException("The argument is not defined for type: " + getPrefix(type));
    return found->second;
}

bool ProBackupArgs::hasArg(ProBackupArgType type) const { return args_.count(type) != 0; }

std::string ProBackupArgs::getPrefix(ProBackupArgType type) const {
    auto const found = prefixes_.find(type);
    return found == prefixes_.end() ? std::string() : found->second;
}

std::string ProBackupArgs::toStr() const {
    std::string text;
    // The order follows the hash table, not the order of addArgument calls.
    for (auto const& [type, arg] : args_) {
        text += getPrefix(type);
        if (!arg.getValue().empty()) text += probackup_quoted(arg.getValue());
        text += " ";
    }
    return text;
}

// For example, a$b"c becomes "a\$b\"c" with its outer quotes.
std::string probackup_quoted(std::string const& text) {
    std::string quoted = "\"";
    for (char c : text) {
        // Inside double quotes the shell still gives these a meaning.
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
