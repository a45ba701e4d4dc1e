// Making a standby's files fit a backup that was started on its primary.
//
// A backup started on the primary while the files are read from one of its
// standbys is sound only when the standby's files hold every change before
// the backup's start: recovery from the start checkpoint never redoes an
// older change.  So the standby first replays the start checkpoint's record,
// then a CHECKPOINT on it makes a restartpoint there, which writes every
// change up to that point to its files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pqxx/connection>

namespace kv_postgresql_common {

// Whether the server is in recovery (a standby): false with an Error when
// the question fails.
bool query_in_recovery(std::shared_ptr<pqxx::connection> const& connection, bool& in_recovery);

// The location of the primary's latest checkpoint record (pg_control), or
// "" with an Error.
std::string query_checkpoint_location(std::shared_ptr<pqxx::connection> const& primary, int major);

// On `standby`: waits until it has replayed past `checkpoint_location`
// (looking every `check_period` seconds, at most `wait_timeout` seconds),
// runs CHECKPOINT, and checks that its restartpoint's redo location is at
// or after `start_lsn`.  True when it is; false with an Error otherwise
// ("The local replica has not replayed the WAL up to ... within N seconds"
// when the wait ran out).
bool catch_up_standby(std::shared_ptr<pqxx::connection> const& standby, int major,
                      std::string const& start_lsn, std::string const& checkpoint_location,
                      uint32_t wait_timeout, uint32_t check_period);

}  // namespace kv_postgresql_common
