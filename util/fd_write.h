// Writing a whole buffer to a file descriptor.
#pragma once

#include <string>

namespace kelvara {

// Writes all of `content` to `fd`, again after a short write or an
// interrupted one; false (errno set) when a write fails.
bool write_all(int fd, std::string const& content);

}  // namespace kelvara
