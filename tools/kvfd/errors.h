// Failure type of kvfd: every fatal condition is raised as KvfdError and
// turned into exit status 1 by main(); the message names what is wrong.
#pragma once

#include <stdexcept>
#include <string>

namespace kvfd {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_DEFECT = 100;

class KvfdError : public std::runtime_error {
public:
    explicit KvfdError(std::string const& message) : std::runtime_error(message) {}
};

// The archive or meta file is damaged or not what it claims to be.
class FormatError : public KvfdError {
public:
    explicit FormatError(std::string const& message) : KvfdError(message) {}
};

// Text of errno for messages: "No such file or directory".
std::string errno_text(int err);

}  // namespace kvfd
