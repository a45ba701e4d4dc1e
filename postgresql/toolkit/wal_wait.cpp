#include "postgresql/toolkit/wal_wait.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "logging/kv_log.h"
#include "util/run_state.h"

namespace kv_postgresql_common {

namespace {

namespace fs = std::filesystem;

// True when the archive holds the file itself or a copy of it with one
// extension added.  Reads the directory afresh; throws when it cannot.
bool archive_holds(std::string const& archive_directory, std::string const& file_name) {
    for (auto const& entry : fs::directory_iterator(archive_directory)) {
        if (entry.path().filename().stem().string() == file_name) return true;
    }
    return false;
}

}  // namespace

bool is_wal_archiving_done(std::string const& data_directory, std::string const& file_name) {
    std::error_code ec;
    // 9.6 keeps its WAL in pg_xlog; every later version in pg_wal.
    std::string wal_directory = data_directory + "/pg_wal";
    if (!fs::exists(wal_directory, ec) && fs::exists(data_directory + "/pg_xlog", ec))
        wal_directory = data_directory + "/pg_xlog";
    if (fs::exists(wal_directory + "/archive_status/" + file_name + ".done", ec)) return true;
    // A checkpoint may recycle a segment, and drop its .done mark with it, as
    // soon as it has been archived: a segment that is gone and not waiting to
    // be archived has been archived.
    return !fs::exists(wal_directory + "/archive_status/" + file_name + ".ready", ec) &&
           !fs::exists(wal_directory + "/" + file_name, ec);
}

int wait_until_file_archiving_finished(std::string const& archive_directory,
                                       std::string const& file_name,
                                       std::string const& data_directory, uint32_t wait_timeout,
                                       uint32_t check_period) {
    return wait_until_file_archiving_finished(
        archive_directory, file_name, data_directory, wait_timeout, check_period,
        [](uint32_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
}

int wait_until_file_archiving_finished(std::string const& archive_directory,
                                       std::string const& file_name,
                                       std::string const& data_directory, uint32_t wait_timeout,
                                       uint32_t check_period, ArchiveWaitSleep const& sleep) {
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << " : data directory: " << data_directory
                                  << " : archive_directory: " << archive_directory
                                  << " : wal_file_name: " << file_name
                                  << " : wait_timeout: " << wait_timeout
                                  << " : attempt_timeout: " << check_period << std::endl;
    uint32_t const period = std::max<uint32_t>(check_period, 1);
    // A timeout shorter than one period still gets one look: the file may
    // well be archived already.
    uint32_t const attempts = std::max<uint32_t>(wait_timeout / period, 1);
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        kelvara::run_state::step_boundary();  // the wait holds while the run is paused
        if (archive_holds(archive_directory, file_name) &&
            is_wal_archiving_done(data_directory, file_name))
            return 0;
        KvLogWrapper(KvLogLvl::Info) << "The file with name \"" << file_name
                                     << "\" is not yet available. Keep waiting..." << std::endl;
        sleep(period);
    }
    return 6;
}

}  // namespace kv_postgresql_common
