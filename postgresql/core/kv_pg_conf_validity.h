// Checks that a module configuration is usable by an engine.
//
// Each check logs its reason and returns false on the first problem, true
// otherwise.  The record is only read.  Existence is checked on the local
// file system (a dangling symbolic link does not exist).
#pragma once

#include <string>

#include "postgresql/core/kv_pg_conf.h"

namespace kv_postgresql_common {

// Every engine: `pg_ctl` set (Error "Please define pg_ctl") and naming an
// existing file system entry (Errors "Wrong value pg_ctl" and
// "<pg_ctl> doesn't exist").  The SuperB engine uses it as is.
bool is_engine_base_conf_valid(kv_pg_conf const& conf);

// Default engine: `patroni_node_type_for_backup` empty, "leader", "async" or
// "sync" (otherwise a Warning naming the value), then the base check.
bool is_postgresql_engine_conf_valid(kv_pg_conf const& conf);

// Postgres Pro engine: `pg_probackup` set (Warning "Please define
// pg_probackup") and existing (Warnings "Wrong value pg_probackup in the
// conf file" and "<pg_probackup> doesn't exist"), then the base check.
bool is_pg_probackup_engine_conf_valid(kv_pg_conf const& conf);

// The check for an engine type name: "postgresql" and "default" → default
// engine, "pg_probackup" → Postgres Pro, anything else ("superb") → base.
bool is_pg_conf_valid(kv_pg_conf const& conf, std::string const& engine_type);

}  // namespace kv_postgresql_common
