// The command words and options of pg_probackup, and the option list of one
// call, written as command-line text.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

enum class ProbackupAction { backup = 0, restore = 1, add_instance = 2, validate = 3, show = 4, remove = 5, version = 6 };

// Command word of each action ("backup", ..., "delete", "--version").
extern std::map<ProbackupAction, std::string> const PROBACKUP_ACTIONS;

// Kinds of options, each with its command-line prefix (see ProBackupArgs).
enum ProBackupArgType {
    ARG_BACKUP_DIR = 0,            // "-B "
    ARG_PGDATA = 1,                // "-D "
    ARG_INSTANCE = 2,              // "--instance="
    ARG_BACKUP_MODE = 3,           // "--backup-mode="
    ARG_DBNAME = 4,                // "-d "
    ARG_DBUSER = 5,                // "-U "
    ARG_PROGRESS = 6,              // "--progress"
    ARG_PASSWORD_PROMPT = 7,       // "-W "
    ARG_S3 = 8,                    // "--s3="
    ARG_INCREMENTAL_MODE = 9,      // "-I "
    ARG_BACKUP_ID = 10,            // "-i "
    ARG_RECOVERY_TARGET = 11,      // "--recovery-target="
    ARG_RECOVERY_TARGET_ACTION = 12,  // "--recovery-target-action="
    ARG_NO_PASSWORD = 13,          // "--no-password"
    ARG_NO_VALIDATE = 14,          // "--no-validate"
    ARG_STREAM = 15,               // "--stream"
    ARG_THREADS = 16,              // "-j "
    ARG_FORMAT = 17,               // "--format="
};

class ProBackupArg {
public:
    ProBackupArg() = default;
    ProBackupArg(ProBackupArgType type, std::string value) : value_(std::move(value)), type_(type) {}

    ProBackupArgType getType() const { return type_; }
    std::string const& getValue() const { return value_; }

private:
    std::string value_;
    ProBackupArgType type_ = ARG_BACKUP_DIR;
};

// At most one option of each kind.  A plain copyable value.
class ProBackupArgs {
public:
    ProBackupArgs();

    // Sets the option of that kind, replacing an earlier one.
    void addArgument(ProBackupArg const& arg);
    void addArgument(ProBackupArgType type, std::string value);
    // The option of that kind; ProBackupException ("The argument is not
    // defined for type: " and the prefix) when there is none.
    ProBackupArg getArg(ProBackupArgType type) const;
    bool hasArg(ProBackupArgType type) const;
    // The prefix of a kind; "" for a kind without one.
    std::string getPrefix(ProBackupArgType type) const;
    // Every option as its prefix, then (unless the value is empty) the value
    // in double quotes, then one space; in no particular order.  Inside the
    // quotes a double quote, backslash, dollar sign or backquote is preceded
    // by a backslash, so that /bin/sh passes the value on unchanged.
    std::string toStr() const;
    // Values of the options: for a caller that must refuse characters the
    // next shell would not pass on.
    std::unordered_map<ProBackupArgType, ProBackupArg> const& arguments() const { return args_; }

private:
    std::unordered_map<ProBackupArgType, ProBackupArg> args_;
    std::unordered_map<ProBackupArgType, std::string> prefixes_;
};

// `text` in double quotes for /bin/sh: a double quote, backslash, dollar
// sign or backquote inside is preceded by a backslash.
std::string probackup_quoted(std::string const& text);
