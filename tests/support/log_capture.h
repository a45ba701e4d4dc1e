// Recording the log lines of a test process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "logging/kv_log.h"

namespace kv_test {

// While it lives, every log line of the process whose level is in `mask`
// is recorded instead of written, without timestamp and colour
// ("Warning: text\n").
class LogCapture {
public:
    explicit LogCapture(unsigned mask = KvLogLvl::InfoMask) : lines_(std::make_shared<Lines>()) {
        KvLogStream::reset_to_initial_state();
        KvLogStream::read_config_ = false;  // no configuration file is read
        KvLogStream::global_log_level_ = static_cast<int>(mask);
        KvLogStream::set_default_loggers(std::make_unique<Recorder>(lines_));
    }
    ~LogCapture() { KvLogStream::reset_to_initial_state(); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        return lines_->lines;
    }
    std::string text() const {
        std::string all;
        for (auto const& line : lines()) all += line;
        return all;
    }
    // Lines that begin with `prefix` (e.g. "Warning: ") and contain `part`.
    std::size_t count(std::string const& prefix, std::string const& part) const {
        auto const all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](std::string const& l) {
            return l.compare(0, prefix.size(), prefix) == 0 && l.find(part) != std::string::npos;
        }));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        lines_->lines.clear();
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    class Recorder : public KvDestination::KvLogger {
    public:
        explicit Recorder(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) { set_timestamp(false); }

    protected:
        int write_log_impl(std::string const& line) override {
            static std::regex const colour("\033\\[[0-9;]*m");
            std::lock_guard<std::mutex> lock(lines_->mutex);
            lines_->lines.push_back(std::regex_replace(line, colour, ""));
            return 0;
        }

    private:
        std::shared_ptr<Lines> lines_;
    };

    std::shared_ptr<Lines> lines_;
};

}  // namespace kv_test
