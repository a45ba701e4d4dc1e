#include "logging/kv_destination.h"

#include <ctime>
#include <iostream>

std::ostream& kv_unicout() {
    return std::cout;
}
std::ostream& kv_unicerr() {
    return std::cerr;
}

namespace KvDestination {

namespace {

// "[" + local time as "%Y-%m-%d %X" + "] ".
std::string timestamp_prefix() {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return "[] ";
    char text[64];
    std::size_t const length = std::strftime(text, sizeof text, "%Y-%m-%d %X", &local);
    return "[" + std::string(text, length) + "] ";
}

int write_to_stream(std::ostream& out, std::string const& line, bool flush) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (flush) out.flush();
    if (!out) {
        out.clear();  // a closed pipe must not silence later lines
        return 1;
    }
    return 0;
}

}  // namespace

int KvLogger::write_log(std::string const& line) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!timestamp_) return write_log_impl(line);
        return write_log_impl(timestamp_prefix() + line);
    } catch (...) {
        return 1;
    }
}

// Standard output is also the channel of the lines the client daemon reads:
// one statement stays one line there, so that a name holding a line break
// (a file name, a path from a configuration) cannot start a line of its own.
int StdoutLogger::write_log_impl(std::string const& line) {
    std::string one_line;
    one_line.reserve(line.size());
    std::size_t const last = line.empty() ? 0 : line.size() - 1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char const c = line[i];
        if (c == '\n' && i != last)
            one_line += "\\n";
        else if (c == '\r')
            one_line += "\\r";
        else
            one_line += c;
    }
    return write_to_stream(kv_unicout(), one_line, true);
}

int StderrLogger::write_log_impl(std::string const& line) {
    return write_to_stream(kv_unicerr(), line, false);
}

std::unique_ptr<KvLogger> Stdout() {
    return std::make_unique<StdoutLogger>();
}
std::unique_ptr<KvLogger> Stderr() {
    return std::make_unique<StderrLogger>();
}
std::unique_ptr<KvLogger> File(std::string const& path) {
    return std::make_unique<FileLogger>(path);
}

}  // namespace KvDestination
