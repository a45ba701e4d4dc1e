// Listing of the files of one directory whose names match a pattern.
#pragma once

#include <boost/regex.hpp>
#include <string>
#include <vector>

namespace KvDestination {

// The regular files directly inside `directory` whose whole file name
// matches `mask`, ordered by last modification time, oldest first (equal
// times by name).  Symbolic links are not followed.  Errors while reading
// the directory end the listing: what was found so far is returned; this
// routine never throws.
std::vector<std::string> get_files_by_mask(std::string const& directory, boost::regex const& mask);

// `text` with a backslash before every character other than a letter or a
// digit, so that as a (Perl syntax) regular expression it matches itself.
std::string regex_escape(std::string const& text);

}  // namespace KvDestination
