/*
 * Checks that the segment files of a WAL archive share one extension, so that one restore command
 * can read them all. A single pass over the directory takes the extension of the first entry that
 * counts as the expected one, and stops at the first entry that differs.
 */
#include "postgresql/toolkit/wal_archive_check.h"

#include <filesystem>

#include "logging/kv_log.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace fs = std::filesystem;

bool check_archive_wal_files(std::string const& archive_directory) {
    try {
        // "unknown" cannot equal a real extension, which is either empty or begins with a dot, so
        // it marks that nothing has been seen yet; plain segments have the empty extension.
        std::string expected = "unknown";
        // Directory order is unspecified, so the file system decides which entry sets the
        // expectation.
        for (fs::directory_entry const& entry : fs::directory_iterator(archive_directory)) {
            std::string const extension = entry.path().extension().string();
            if (extension == ".backup" || extension == ".history") continue;
            if (expected == "unknown") {
                expected = extension;
                continue;
            }
            if (extension == expected) continue;
            std::string const directory = kelvara::as_quoted(archive_directory, '"', '&');
            KvLogWrapper(KvLogLvl::Error)
                << "Deployment will not be fully completed!\n"
                << "Some archived WAL files have a different extension: \"" << extension << "\"\n"
                << "All WAL files seems to have such extension: \"" << expected << "\"\n"
                << "It's calculated based on first WAL file in " << directory << " directory\n"
                << "It's recommended to fix WAL files names in " << directory
                << " directory according to restore_command and then restart postgresql." << std::endl;
            return false;
        }
        return true;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    return false;
}

}  // namespace kv_postgresql_common
