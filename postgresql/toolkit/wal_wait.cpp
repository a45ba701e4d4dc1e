#include "postgresql/toolkit/wal_wait.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include "logging/kv_log.h"
#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/wal_archive.h"
#include "util/directory_watch.h"
#include "util/periodic_note.h"
#include "util/run_state.h"

namespace kv_postgresql_common {

namespace {

namespace fs = std::filesystem;

// True when the archive holds the file itself or a copy of it with one
// extension added.  Reads the directory afresh; false with `ec` set when it
// cannot.
bool archive_holds(std::string const& archive_directory, std::string const& file_name,
                   std::error_code& ec) {
    for (fs::directory_iterator it(archive_directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().stem().string() == file_name) return true;
    }
    return false;
}

// The same; throws when the directory cannot be read.
bool archive_holds(std::string const& archive_directory, std::string const& file_name) {
    std::error_code ec;
    bool held = archive_holds(archive_directory, file_name, ec);
    if (ec) throw fs::filesystem_error("cannot read the archive directory", archive_directory, ec);
    return held;
}

// 9.6 keeps its WAL in pg_xlog; every later version in pg_wal.
std::string wal_directory_of(std::string const& data_directory) {
    std::error_code ec;
    std::string wal_directory = data_directory + "/pg_wal";
    if (!fs::exists(wal_directory, ec) && fs::exists(data_directory + "/pg_xlog", ec))
        wal_directory = data_directory + "/pg_xlog";
    return wal_directory;
}

}  // namespace

bool is_wal_archiving_done(std::string const& data_directory, std::string const& file_name) {
    std::error_code ec;
    std::string const wal_directory = wal_directory_of(data_directory);
    if (fs::exists(wal_directory + "/archive_status/" + file_name + ".done", ec)) return true;
    // A checkpoint may recycle a segment, and drop its .done mark with it, as
    // soon as it has been archived: a segment that is gone and not waiting to
    // be archived has been archived.
    return !fs::exists(wal_directory + "/archive_status/" + file_name + ".ready", ec) &&
           !fs::exists(wal_directory + "/" + file_name, ec);
}

bool is_wal_gone_from_archive(std::string const& archive_directory, std::string const& file_name,
                              std::string const& data_directory) {
    std::error_code ec;
    return is_wal_archiving_done(data_directory, file_name) && !archive_holds(archive_directory, file_name, ec) &&
           !ec;
}

namespace {

// A sleep of up to `seconds` that ends early once `ready` holds after a
// change in one of the watched directories.
ArchiveWaitSleep watched_sleep(kelvara::DirectoryWatch& watch, std::function<bool()> ready) {
    return [&watch, ready = std::move(ready)](uint32_t seconds) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (watch.wait_for(left) && ready()) return;
        }
    };
}

// Looks wait_timeout / check_period times (at least once; a period of 0
// counts as 1) whether `ready` holds, logging `waiting` and sleeping one
// period after each failed look.  The run's pause is held between looks.
bool wait_looks(uint32_t wait_timeout, uint32_t check_period, std::function<bool()> const& ready,
                std::string const& waiting, ArchiveWaitSleep const& sleep) {
    uint32_t const period = std::max<uint32_t>(check_period, 1);
    // A timeout shorter than one period still gets one look: the file may
    // well be archived already.
    uint32_t const attempts = std::max<uint32_t>(wait_timeout / period, 1);
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        kelvara::run_state::step_boundary();  // the wait holds while the run is paused
        if (ready()) return true;
        KvLogWrapper(KvLogLvl::Info) << waiting << std::endl;
        sleep(period);
    }
    return false;
}

// The history file "<start>.<offset>.backup" (or a copy of it with one
// extension added) in the archive directory, once the server has marked it
// archived, so that it is known to be complete.
bool find_backup_history_file(std::string const& archive_directory, std::string const& data_directory,
                              std::string const& start, std::string& path) {
    std::error_code ec;
    for (fs::directory_iterator it(archive_directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(start + ".", 0) != 0) continue;
        std::size_t const suffix = name.find(".backup", start.size());
        if (suffix == std::string::npos) continue;
        name.resize(suffix + 7);
        if (!is_wal_archiving_done(data_directory, name)) continue;
        path = it->path().string();
        return true;
    }
    return false;
}

// Every 10 s of a wait, a line naming what is awaited, where, and for how
// long it has been.
kelvara::PeriodicNote waiting_note(std::string const& what, std::string const& archive_directory,
                                   uint32_t wait_timeout) {
    return kelvara::PeriodicNote(std::chrono::seconds(10), [=](long long seconds) {
        KvLogWrapper(KvLogLvl::Info) << "Waiting for " << what << " in archive_catalog " << archive_directory << ": "
                                     << seconds << " s of wal_wait_timeout " << wait_timeout << " s" << std::endl;
    });
}

}  // namespace

int wait_until_file_archiving_finished(std::string const& archive_directory,
                                       std::string const& file_name,
                                       std::string const& data_directory, uint32_t wait_timeout,
                                       uint32_t check_period) {
    // The archiver copies the segment into the archive, then the server
    // renames its .ready mark to .done: a period ends early when the
    // segment is archived, so the wait costs no more than the archiving.
    std::string const wal_directory = wal_directory_of(data_directory);
    kelvara::DirectoryWatch watch({archive_directory, wal_directory + "/archive_status", wal_directory});
    auto archived = [&] {
        std::error_code ec;
        return archive_holds(archive_directory, file_name, ec) &&
               is_wal_archiving_done(data_directory, file_name);
    };
    kelvara::PeriodicNote const note =
        waiting_note("the WAL file \"" + file_name + "\"", archive_directory, wait_timeout);
    return wait_until_file_archiving_finished(archive_directory, file_name, data_directory, wait_timeout,
                                              check_period, watched_sleep(watch, archived));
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
    auto const archived = [&] {
        return archive_holds(archive_directory, file_name) && is_wal_archiving_done(data_directory, file_name);
    };
    return wait_looks(wait_timeout, check_period, archived,
                      "The file with name \"" + file_name + "\" is not yet available. Keep waiting...", sleep)
               ? 0
               : 6;
}

int wait_for_backup_history_file(std::string const& archive_directory, std::string const& backup_label_file,
                                 std::string const& data_directory, uint32_t wait_timeout, uint32_t check_period,
                                 std::string& path) {
    std::string start;
    if (get_start_wal_file(backup_label_file, start) != 0) return 1;
    std::string const wal_directory = wal_directory_of(data_directory);
    kelvara::DirectoryWatch watch({archive_directory, wal_directory + "/archive_status"});
    auto const found = [&] { return find_backup_history_file(archive_directory, data_directory, start, path); };
    kelvara::PeriodicNote const note =
        waiting_note("the backup history file \"" + start + ".*.backup\"", archive_directory, wait_timeout);
    return wait_looks(wait_timeout, check_period, found,
                      "The backup history file \"" + start + ".*.backup\" is not yet available. Keep waiting...",
                      watched_sleep(watch, found))
               ? 0
               : 6;
}

}  // namespace kv_postgresql_common
