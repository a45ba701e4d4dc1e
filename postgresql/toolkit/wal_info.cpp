/*
 * Keeps the running backup's two positions: Reset returns both to "None", and SetStartLsn refuses
 * an empty value.
 */
#include "postgresql/toolkit/wal_info.h"

namespace kv_module_postgresql {

void WalInfo::Reset() {
    start_lsn_ = kUnknown;
    stop_lsn_ = kUnknown;
}

bool WalInfo::SetStartLsn(std::string const& lsn) {
    if (lsn.empty()) return false;
    start_lsn_ = lsn;
    return true;
}

}  // namespace kv_module_postgresql
