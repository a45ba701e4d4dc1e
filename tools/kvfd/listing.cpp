/*
 * Formats index entries as listing lines: the escaped name alone at verbosity 0 or below,
 * otherwise a tar-like line of mode letters, owner, size, local modification time and name, with
 * the link target for symbolic links. format_listing joins the lines of all entries in index
 * order, each ending in a newline.
 */
#include "listing.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "output.h"
#include "util/quoting.h"

namespace kvfd {

namespace {
std::string mode_string(Entry const& e) {
    std::string s = "----------";
    // Kinds other than directory and symbolic link print "-".
    s[0] = e.kind == EntryKind::Directory ? 'd' : e.kind == EntryKind::Symlink ? 'l' : '-';
    char const* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (e.mode & (0400u >> i)) s[1 + i] = rwx[i];
    if (e.mode & 04000) s[3] = (e.mode & 0100) ? 's' : 'S';
    if (e.mode & 02000) s[6] = (e.mode & 0010) ? 's' : 'S';
    if (e.mode & 01000) s[9] = (e.mode & 0001) ? 't' : 'T';
    return s;
}
}  // namespace

std::string format_entry(Entry const& e, int verbosity) {
    // Names, link targets and owner names may hold any byte but "/" and
    // NUL: escaped, none of them can split the line.
    std::string name = kelvara::escape_line(e.name);
    if (verbosity <= 0) return name;
    std::ostringstream out;
    // An owner or group stored without a name prints as its numeric id.
    std::string owner = (e.user.empty() ? std::to_string(e.uid) : kelvara::escape_line(e.user)) + "/" +
                        (e.group.empty() ? std::to_string(e.gid) : kelvara::escape_line(e.group));
    std::time_t t = static_cast<std::time_t>(e.mtime_sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    out << mode_string(e) << ' ' << owner << ' '
        << std::setw(std::max<int>(1, 25 - (int)owner.size()))
        << (e.kind == EntryKind::File ? e.size : 0) << ' ' << std::put_time(&tm, "%Y-%m-%d %H:%M")
        << ' ' << name;
    if (e.kind == EntryKind::Symlink) out << " -> " << kelvara::escape_line(e.link_target);
    return out.str();
}

std::string format_listing(Index const& index, int verbosity) {
    std::string out;
    for (auto const& e : index.entries) out += format_entry(e, verbosity) + "\n";
    return out;
}

}  // namespace kvfd
