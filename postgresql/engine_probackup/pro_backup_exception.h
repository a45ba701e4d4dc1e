// The error of every pg_probackup driver call.
#pragma once

#include <stdexcept>
#include <string>

class ProBackupException : public std::runtime_error {
public:
    // what(): "Error when working with pg_probackup: " + text + "\n".
    explicit ProBackupException(std::string const& text)
        : std::runtime_error("Error when working with pg_probackup: " + text + "\n") {}
};
