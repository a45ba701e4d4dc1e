/*
 * Turns the configured incremental subtype text into an inc_mode, stores it in the engine's
 * configuration, and decides whether an incremental backup may continue the reference chain.
 * setCurrentIncrementalSubtype must run first, because compareIncrementalSubtypeCurrentAndPrevious
 * reads the stored mode. It then passes that mode, together with the mode recorded in the
 * reference snapshot's history file, to mayContinue. A false result there makes the engine's
 * prepareStrategy fall back to a full backup.
 */
#include "postgresql/engine_default/kv_inc_subtypes.h"

#include <utility>

#include "logging/kv_log.h"
#include "postgresql/core/kv_backup_history.h"
#include "postgresql/core/kv_engine_base.h"
#include "postgresql/core/kv_postgresql_universal.h"
#include "postgresql/toolkit/inc_mode_text.h"
#include "util/quoting.h"

using kv_postgresql_common::inc_mode_to_string;

// Matches by substring in table order, and the first hit wins, so "page_x" gives page. The text
// "unknown" is accepted as inc_mode::unknown, which mayContinue later rejects. Text with no listed
// name returns false and leaves mode untouched.
bool KvIncSubtypes::subtypeFromText(std::string const& text, inc_mode& mode) {
    static std::pair<char const*, inc_mode> const names[] = {
        {"archive_wal", inc_mode::archive_wal}, {"delta", inc_mode::delta},
        {"page", inc_mode::page},               {"ptrack", inc_mode::ptrack},
        {"unknown", inc_mode::unknown},
    };
    for (auto const& [name, value] : names) {
        if (text.find(name) != std::string::npos) {
            mode = value;
            return true;
        }
    }
    return false;
}

bool KvIncSubtypes::setCurrentIncrementalSubtype(KvEngineBase* base) {
    if (base == nullptr || base->getUniversal() == nullptr) {
        KvLogWrapper(KvLogLvl::Error) << " base == nullptr " << std::endl;
        return false;
    }
    std::string const& text = base->getUniversal()->incremental_subtype();
    KvLogWrapper(KvLogLvl::Debug) << "incremental_backup_subtype: " << text << std::endl;
    inc_mode mode = inc_mode::unknown;
    if (!subtypeFromText(text, mode)) {
        KvLogWrapper(KvLogLvl::Error) << kv_module_postgresql::KV_PG_SETTING_INC_SUBTYPE << " has wrong value: " << kelvara::as_quoted(text)
                                      << "; valid values: archive_wal, delta, page, ptrack" << std::endl;
        return false;
    }
    KvLogWrapper(KvLogLvl::Info) << "Set incremental subtype to " << inc_mode_to_string(mode) << std::endl;
    base->getConf().incremental_subtype = mode;
    return true;
}

// A full previous backup lets any known current subtype continue; otherwise both must be known and
// equal, so a previous page with a current delta gives false.
bool KvIncSubtypes::mayContinue(inc_mode previous, inc_mode current) {
    if (current == inc_mode::unknown) {
        KvLogWrapper(KvLogLvl::Warning) << "Current incremental subtype is unknown!" << std::endl;
        return false;
    }
    if (previous == inc_mode::full) {
        KvLogWrapper(KvLogLvl::Debug) << "Previous snapshot subtype is full" << std::endl;
        return true;
    }
    if (previous == inc_mode::unknown) {
        KvLogWrapper(KvLogLvl::Warning) << "Previous snapshot subtype is unknown" << std::endl;
        return false;
    }
    if (previous == current) {
        KvLogWrapper(KvLogLvl::Debug) << "Incremental subtype of previous backup and current == "
                                      << inc_mode_to_string(current) << std::endl;
        return true;
    }
    KvLogWrapper(KvLogLvl::Warning) << "Incremental subtype of previous backup " << inc_mode_to_string(previous)
                                  << " != current subtype " << inc_mode_to_string(current) << std::endl;
    return false;
}

// True for delta, page and ptrack; archive_wal and every other mode give false.
bool KvIncSubtypes::comparesWithReference(inc_mode mode) {
    return mode == inc_mode::delta || mode == inc_mode::page || mode == inc_mode::ptrack;
}

bool KvIncSubtypes::compareIncrementalSubtypeCurrentAndPrevious(KvEngineBase* base) {
    if (base == nullptr) {
        KvLogWrapper(KvLogLvl::Error) << " base == nullptr " << std::endl;
        return false;
    }
    inc_mode const current = base->getConf().incremental_subtype;
    // An unknown current mode returns false at once, without reading the reference's history file.
    if (current == inc_mode::unknown) return mayContinue(inc_mode::unknown, current);
    return mayContinue(getPrevIncrementalSubtypeFromBackup(base->getPgBackupFileFromRefSnapshot()), current);
}

inc_mode KvIncSubtypes::getPrevIncrementalSubtypeFromBackup(std::string const& path) {
    return kv_postgresql_common::read_history_inc_mode(path);
}
