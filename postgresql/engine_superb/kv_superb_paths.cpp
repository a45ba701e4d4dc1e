/*
 * Maps cluster paths onto a mounted snapshot, resolves real paths, lists PostgreSQL run-time files
 * a backup leaves out, and writes that list as a newline-separated restriction file. Both snapshot
 * helpers share one prefix rewrite and differ only in their debug line. The restriction file is
 * opened only after every entry has passed the line-break check, so a rejected list leaves any
 * existing file untouched.
 */
#include "postgresql/engine_superb/kv_superb_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logging/kv_log.h"
#include "util/quoting.h"

namespace kv_module_postgresql {

namespace {

// Drops as many leading characters as the mountpoint has and grafts the rest onto mount_path.
// Example: path /srv/pg/data, mountpoint /srv, mount_path /mnt/snap gives /mnt/snap/pg/data. With
// mountpoint / the whole path is kept, giving /mnt/snap/srv/pg/data. A path equal to the
// mountpoint maps to mount_path itself. Nothing checks that path actually starts with mountpoint.
std::string view_through_snapshot(std::string const& path, std::string const& mountpoint,
                                  std::string const& mount_path) {
    std::string relative;
    if (path != mountpoint) relative = mountpoint == "/" ? path : path.substr(mountpoint.size());
    return mount_path + relative;
}

}  // namespace

std::string get_snapshot_pg_data_dir_path(std::string const& path, std::string const& mountpoint,
                                          std::string const& mount_path) {
    std::string const view = view_through_snapshot(path, mountpoint, mount_path);
    KvLogWrapper(KvLogLvl::Debug) << "pg_data_dir_path_on_snapshot: " << view << std::endl;
    return view;
}

std::string get_snapshot_tablespace_path(std::string const& path, std::string const& mountpoint,
                                         std::string const& mount_path) {
    std::string const view = view_through_snapshot(path, mountpoint, mount_path);
    KvLogWrapper(KvLogLvl::Debug) << "snapshot_tablespace_path: " << view << std::endl;
    return view;
}

bool real_location(std::string const& path, std::string& real) {
    // With a null buffer, realpath allocates the result, which is copied and then released with
    // free.
    char* const resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        // errno is saved before logging, since the stream output may overwrite it.
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << "Can't resolve the real path of " << path << ": " << std::strerror(error)
                                      << std::endl;
        return false;
    }
    real = resolved;
    std::free(resolved);
    if (real != path) KvLogWrapper(KvLogLvl::Info) << "The real path of " << path << " is " << real << std::endl;
    return true;
}

void add_some_pg_files_to_excluded_files_list(std::string const& directory, std::vector<std::string>& list) {
    // Each name begins with a slash, so directory should carry no trailing one. Entries are
    // appended without checking for duplicates, so a second call repeats them.
    for (char const* name : {"/postmaster.pid", "/postmaster.opts", "/pg_replslot", "/pg_dynshmem", "/pg_notify",
                             "/pg_serial", "/pg_snapshots", "/pg_stat_tmp", "/pg_subtrans", "/pg_internal.init"})
        list.push_back(directory + name);
}

bool create_restriction_file(std::string const& path, std::vector<std::string> const& list) {
    std::string text;
    for (std::string const& entry : list) {
        // A line break would split one entry across two lines of the file, so the whole list is
        // refused before anything is opened.
        if (kelvara::has_line_break(entry)) {
            KvLogWrapper(KvLogLvl::Error) << "Can't create restriction file for PostgreSQL backup: " << path
                                          << ": a path holds a line break: " << kelvara::escape_line(entry)
                                          << std::endl;
            return false;
        }
        text += entry + "\n";
    }
    // O_NOFOLLOW refuses a symbolic link as the last component. Mode 0600 applies only on
    // creation: an existing file keeps its mode and is truncated.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    // Each write may be partial, so the loop advances by what was taken, retries on EINTR, and
    // stops at an error or a zero-byte write. An empty list leaves an empty file.
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    int const error = errno;
    // A failing close makes the call fail even when every byte was written.
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        KvLogWrapper(KvLogLvl::Error) << "Can't create restriction file for PostgreSQL backup: " << path << ": "
                                      << std::strerror(error) << std::endl;
        return false;
    }
    return true;
}

}  // namespace kv_module_postgresql
