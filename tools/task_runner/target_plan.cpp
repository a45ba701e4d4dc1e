/*
 * Turns a restore target into module parameters and chooses which backups a point-in-time restore
 * runs. Each target first goes through parsed(), which hands a map of recovery_target parameters
 * to the shared recovery-target parser and turns its refusal into TargetRefused. backup_end works
 * out where a backup stops from its finished time and from the STOP WAL LOCATION line of the
 * history file inside its snapshot. plan_target_restore compares those ends with the parsed target
 * and asks the caller's chain_up_to for the backups to restore.
 */
#include "target_plan.h"

#include <map>
#include <optional>

#include "postgresql/toolkit/recovery_target.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_position.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace kv_task_runner {

namespace {

using kv_postgresql_common::RecoveryTarget;

// The target read the way the module reads it (the same refusals).
RecoveryTarget parsed(std::map<std::string, std::string> const& params) {
    // The lookup the parser expects: it returns true and fills the value when the parameter is
    // present, and returns false otherwise.
    auto lookup = [&params](char const* name, std::string& value) {
        auto const it = params.find(name);
        if (it == params.end()) return false;
        value = it->second;
        return true;
    };
    RecoveryTarget target;
    std::string problem;
    if (!kv_postgresql_common::parse_recovery_target(lookup, target, problem)) throw TargetRefused(problem);
    return target;
}

std::map<std::string, std::string> params_of(TargetRequest const& t) {
    std::map<std::string, std::string> p;
    // "immediate" has no value of its own. Any other kind names the parameter, so kind "time"
    // gives recovery_target_time.
    if (t.kind == "immediate")
        p["recovery_target"] = "immediate";
    else
        p["recovery_target_" + t.kind] = t.value;
    if (!t.action.empty()) p["recovery_target_action"] = t.action;
    if (t.exclusive) p["recovery_target_inclusive"] = "false";
    return p;
}

std::string end_text(BackupRecord const& r, BackupEnd const& e) {
    return r.id + " (ended " + e.time + (e.stop_lsn.empty() ? "" : ", LSN " + e.stop_lsn) + ")";
}

}  // namespace

BackupEnd backup_end(BackupRecord const& r) {
    BackupEnd end;
    // The finished text goes through the same parser as a time target, so it lands on the same
    // microsecond scale as wanted.time_micros.
    RecoveryTarget const finished = parsed({{"recovery_target_time", r.finished}});
    end.time_micros = finished.time_micros + 1000000;
    // The first 19 characters keep the date and time to the second, with any fraction dropped.
    end.time = kv_postgresql_common::time_text(end.time_micros).substr(0, 19) + "+00";

    std::string history;
    if (kv_utils_common::execute_command("tar -xzOf " + kelvara_common::shell_single_quoted(r.snapshot_file) + " ./pg_backup_file.backup",
                                         history) != 0)
        return end;
    std::size_t const at = history.find("STOP WAL LOCATION: ");
    if (at == std::string::npos) return end;
    // The text after the 19-character label, up to the end of its line. Its first word is the LSN
    // when the backup recorded one.
    std::string const line = history.substr(at + 19, history.find('\n', at) - at - 19);
    std::string const none = "None (file ";
    if (std::optional<std::uint64_t> const position = kv_postgresql_common::parse_wal_position(
            line.substr(0, line.find(' ')))) {
        end.lsn = *position;
    } else if (line.rfind(none, 0) == 0) {
        // An archive-WAL backup carries its WAL to the end of its last segment.
        std::optional<kv_postgresql_common::wal_name> const last =
            kv_postgresql_common::parse_wal_name(line.substr(none.size(), 24));
        if (!last) return end;
        end.lsn = kv_postgresql_common::segment_end_lsn(*last);
    } else {
        return end;
    }
    end.stop_lsn = kv_postgresql_common::lsn_text(end.lsn);
    return end;
}

std::string target_module_params(TargetRequest const& target) {
    std::map<std::string, std::string> const params = params_of(target);
    // Called only for its refusals; the result is discarded.
    parsed(params);
    std::string text;
    for (auto const& [k, v] : params) {
        // The module's text separates parameters with commas, so a value holding one can't be told
        // apart from the next parameter.
        if (v.find(',') != std::string::npos) throw TargetRefused("a target holding \",\" can't be passed to the module");
        // std::map orders the keys, so action pause with time T gives
        // "recovery_target_action:pause,recovery_target_time:T".
        text += (text.empty() ? "" : ",") + k + ":" + v;
    }
    return text;
}

std::vector<PlannedRun> plan_target_restore(
    std::vector<BackupRecord> const& backups, TargetRequest const& target, std::string const& backup_id,
    std::function<BackupEnd(BackupRecord const&)> const& end_of,
    std::function<std::vector<BackupRecord>(std::string const&)> const& chain_up_to) {
    if (backups.empty()) throw TargetRefused("there is no backup to restore");
    RecoveryTarget const wanted = parsed(params_of(target));
    std::vector<PlannedRun> runs;

    if (wanted.kind != RecoveryTarget::Kind::time && wanted.kind != RecoveryTarget::Kind::lsn) {
        std::string const last = backup_id.empty() ? backups.back().id : backup_id;
        std::vector<BackupRecord> const chain = chain_up_to(last);
        bool const whole_wal = wanted.kind != RecoveryTarget::Kind::immediate;
        // For xid or name, every backup after the first of the chain is wal_only. For immediate,
        // no backup is.
        for (std::size_t i = 0; i < chain.size(); ++i) runs.push_back({chain[i], whole_wal && i > 0});
        return runs;
    }

    // The ends of the backups, in order; a backup whose end is unknown
    // cannot be placed against a location.
    std::vector<BackupEnd> ends;
    // end_of runs once per backup, in id order, before any comparison.
    for (BackupRecord const& r : backups) ends.push_back(end_of(r));
    auto at_or_before = [&](BackupEnd const& e) {
        if (wanted.kind == RecoveryTarget::Kind::time) return e.time_micros <= wanted.time_micros;
        return !e.stop_lsn.empty() && e.lsn <= wanted.lsn;
    };
    std::optional<std::size_t> base;
    for (std::size_t i = 0; i < backups.size(); ++i)
        if (at_or_before(ends[i]) && (backups[i].type == "full" || base)) base = i;
    if (!base) {
        // Finds the first full backup only to name it in the message.
        std::size_t first = 0;
        while (first < backups.size() && backups[first].type != "full") ++first;
        if (first == backups.size()) throw TargetRefused("there is no full backup to start from");
        throw TargetRefused("the target is before the end of the first full backup " +
                            end_text(backups[first], ends[first]) + "; nothing earlier can be restored");
    }
    BackupRecord const& b = backups[*base];
    for (BackupRecord const& r : chain_up_to(b.id)) runs.push_back({r, false});
    // An LSN target equal to the base's end needs no WAL from a later backup.
    bool const exactly_at_end = wanted.kind == RecoveryTarget::Kind::lsn && ends[*base].lsn == wanted.lsn;
    if (exactly_at_end) return runs;

    // The next backup of the same chain carries the WAL after B's end.
    for (std::size_t i = *base + 1; i < backups.size(); ++i) {
        if (backups[i].parent != b.id) continue;
        if (wanted.kind == RecoveryTarget::Kind::lsn && !ends[i].stop_lsn.empty() && ends[i].lsn < wanted.lsn)
            break;
        if (wanted.kind == RecoveryTarget::Kind::time && ends[i].time_micros < wanted.time_micros) break;
        runs.push_back({backups[i], true});
        return runs;
    }
    // The message names the backup right after the base in id order, whatever its chain.
    std::string const after = *base + 1 < backups.size() ? "; the next backup is " +
                                                               end_text(backups[*base + 1], ends[*base + 1])
                                                         : std::string("; it is the last backup");
    throw TargetRefused("the target is after the end of backup " + end_text(b, ends[*base]) +
                        " and no later backup of its chain carries the WAL up to it" + after);
}

}  // namespace kv_task_runner
