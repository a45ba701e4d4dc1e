// The start and stop WAL positions of the backup that is running, as the
// default engine keeps them.  Positions are text in PostgreSQL's X/Y
// notation; "None" means not known.  Not persisted; not thread-safe.
#pragma once

#include <string>

namespace kv_module_postgresql {

class WalInfo {
public:
    static constexpr char const* kUnknown = "None";

    // Both positions back to "None".  Called when a new backup is prepared.
    void Reset();

    // Stores `lsn` as the start position and returns true; an empty value
    // changes nothing and returns false.
    bool SetStartLsn(std::string const& lsn);

    std::string GetStartLsn() const { return start_lsn_; }
    std::string GetStopLsn() const { return stop_lsn_; }

    // Direct access for the engine, which writes the positions in place.
    std::string& GetStartLsnRef() { return start_lsn_; }
    std::string& GetStopLsnRef() { return stop_lsn_; }

private:
    std::string start_lsn_ = kUnknown;
    std::string stop_lsn_ = kUnknown;
};

}  // namespace kv_module_postgresql
