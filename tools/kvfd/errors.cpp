/*
 * Turns an errno value into the C library's message text.
 */
#include "errors.h"

#include <cstring>

namespace kvfd {

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace kvfd
