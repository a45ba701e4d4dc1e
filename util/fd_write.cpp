/*
 * Loops write(2) until every byte of the string has reached the descriptor.
 */
#include "fd_write.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace kelvara {

bool write_all(int fd, std::string const& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t const n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte write would repeat forever, so it is reported as an EIO failure.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kelvara
