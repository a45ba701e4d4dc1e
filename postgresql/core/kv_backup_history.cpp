/*
 * Writes and reads the backup history file. backup_history_text renders a record as the fixed key
 * lines, and write_backup_history writes that text with C stdio so that both write and close
 * errors are reported. read_history_inc_mode scans a history file for its incremental mode line.
 */
#include "postgresql/core/kv_backup_history.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_constants.h"
#include "postgresql/toolkit/inc_mode_text.h"

namespace kv_postgresql_common {

std::string backup_history_text(BackupHistoryRecord const& r) {
    std::string text;
    text += std::string(HISTORY_LABEL) + r.label + "\n";
    // E.g. start_lsn "0/2000028" and start_wal "000000010000000000000002" give "START WAL
    // LOCATION: 0/2000028 (file 000000010000000000000002)".
    text += std::string(HISTORY_START_WAL) + r.start_lsn + " (file " + r.start_wal + ")\n";
    text += std::string(HISTORY_STOP_WAL) + r.stop_lsn + " (file " + r.stop_wal + ")\n";
    text += std::string(HISTORY_INC_MODE) + inc_mode_to_string(r.mode) + "\n";
    // The engine key comes from the module constants, not from the keys declared with this file's
    // header.
    text += std::string(kv_module_postgresql::KV_POSTGRESQL_HISTORY_ENGINE_TYPE) + r.engine_type + "\n";
    return text;
}

bool write_backup_history(std::string const& path, BackupHistoryRecord const& record, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    std::string const text = backup_history_text(record);
    // errno is saved at once because fclose may change it.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int write_error = ok ? 0 : errno;
    // fclose flushes buffered data, so a write error can first appear here; its errno is used only
    // when fwrite succeeded, so the first error is kept.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        write_error = errno;
    }
    if (!ok) {
        error = std::strerror(write_error);
        // Removing the file keeps a partial history from being read as valid later; the result of
        // remove is ignored.
        std::remove(path.c_str());
    }
    return ok;
}

inc_mode read_history_inc_mode(std::string const& path) {
    std::ifstream in(path);
    if (!in) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to open backup file: " << path << " : " << std::strerror(errno)
                                      << std::endl;
        return inc_mode::unknown;
    }
    std::string const key = HISTORY_INC_MODE;
    for (std::string line; std::getline(in, line);) {
        // The key may appear anywhere in the line, not only at its start.
        if (line.find(key) == std::string::npos) continue;
        boost::replace_all(line, "\t", " ");
        boost::trim_all(line);
        // After trimming, a line holding only "INC MODE:" is 9 characters long, shorter than the
        // 10-character key.
        if (line.size() < key.size()) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": the INC MODE line of " << path
                                          << " has no value" << std::endl;
            return inc_mode::unknown;
        }
        // The value starts after the 10 characters of the key: "INC MODE: delta" yields "delta".
        return string_to_inc_mode(line.substr(key.size()));
    }
    return inc_mode::unknown;
}

}  // namespace kv_postgresql_common
