/*
 * Formats a Version as dotted decimal text and defines the current version, whose string form is
 * built once during static initialization.
 */
#include "util/version.h"

namespace kelvara {

std::string Version::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::ostream& operator<<(std::ostream& os, Version const& v) { return os << v.to_string(); }

Version const version_current{2, 2, 0};
// Defined after version_current in the same file, so it is built from the already set value.
std::string const version_current_string = version_current.to_string();

}  // namespace kelvara
