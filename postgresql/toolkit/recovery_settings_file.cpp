/*
 * Edits the server's postgresql.auto.conf in a data directory to add or retire the recovery target
 * block of a restore. without_recovery_target and with_recovery_target are pure text edits.
 * rewrite_auto_conf reads the current file without following links, applies one of them through
 * the edit callback and writes the result to a temporary file in the same directory. The temporary
 * is then renamed over the old file, so readers see either the old or the new content.
 */
#include "postgresql/toolkit/recovery_settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "postgresql/toolkit/no_follow.h"
#include "util/fd_write.h"

namespace kv_postgresql_common {

char const* const kRecoveryTargetMarker = "# Recovery target of a point-in-time restore by kv_module_postgresql";

namespace {

char const* const kAutoConf = "postgresql.auto.conf";

bool is_target_setting(std::string const& line) {
    std::size_t const at = line.find_first_not_of(" \t");
    // Leading blanks are skipped; the 15-character prefix matches every recovery_target* name,
    // while a line already starting with "#" does not match, so a second pass leaves commented
    // lines alone.
    return at != std::string::npos && line.compare(at, 15, "recovery_target") == 0;
}

bool read_at(int dir_fd, std::string& content, std::string& problem) {
    // O_NOFOLLOW makes a link at the name fail to open, and O_NONBLOCK keeps a FIFO at the name
    // from blocking the open before fstat rejects it.
    int const fd = ::openat(dir_fd, kAutoConf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is not an error: content stays empty and the edit builds the file from
        // nothing.
        if (errno == ENOENT) return true;
        problem = std::string("can't open ") + kAutoConf + ": " + std::strerror(errno);
        return false;
    }
    UniqueFd const held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = std::string(kAutoConf) + " is not a regular file";
        return false;
    }
    char buffer[8192];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of being reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::string("can't read ") + kAutoConf + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string without_recovery_target(std::string const& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out += (is_target_setting(line) ? "#" + line : line) + "\n";
    return out;
}

std::string with_recovery_target(std::string const& text, std::string const& settings) {
    return without_recovery_target(text) + kRecoveryTargetMarker + "\n" + settings;
}

bool rewrite_auto_conf(std::string const& data_directory, std::string (*edit)(std::string const&, std::string const&),
                       std::string const& settings, unsigned uid, unsigned gid, std::string& problem) {
    UniqueFd const dir = open_directory_no_follow(data_directory);
    if (!dir.valid()) {
        problem = "can't open the data directory: " + std::string(std::strerror(errno));
        return false;
    }
    std::string content;
    if (!read_at(dir.get(), content, problem)) return false;
    // The temporary sits in the same directory so that renameat below replaces the file in one
    // step.
    std::string const temporary = std::string(kAutoConf) + ".kv_new";
    {
        UniqueFd const out = replace_with_new_file(dir.get(), temporary, 0600, problem);
        if (!out.valid()) return false;
        // fsync runs before the rename so that the new name never points at content that is not
        // yet on disk.
        if (!kelvara::write_all(out.get(), edit(content, settings)) || ::fsync(out.get()) != 0) {
            problem = std::string("can't write ") + temporary + ": " + std::strerror(errno);
            ::unlinkat(dir.get(), temporary.c_str(), 0);
            return false;
        }
        // The ownership is handed over while the file still has its temporary name, so the mode
        // 0600 file is already readable by its owner when it appears under the real name.
        if (::fchown(out.get(), uid, gid) != 0) {
            problem = std::string("can't give ") + temporary + " to the administrator: " + std::strerror(errno);
            ::unlinkat(dir.get(), temporary.c_str(), 0);
            return false;
        }
    }
    // The inner scope has closed the temporary's descriptor by now; on failure it is removed and
    // the old file is untouched.
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), kAutoConf) != 0) {
        problem = std::string("can't replace ") + kAutoConf + ": " + std::strerror(errno);
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace kv_postgresql_common
