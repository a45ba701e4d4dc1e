// Helpers shared by the server toolkit tests: capturing log lines.
#pragma once

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "logging/kv_log.h"

namespace kv_toolkit_test {

// While it lives, every log line of the process (Info and more important)
// is recorded instead of written, without timestamp and colour.
class LogCapture {
public:
    LogCapture() : lines_(std::make_shared<Lines>()) {
        KvLogStream::reset_to_initial_state();
        KvLogStream::read_config_ = false;  // no configuration file is read
        KvLogStream::set_default_loggers(std::make_unique<Recorder>(lines_));
    }
    ~LogCapture() { KvLogStream::reset_to_initial_state(); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // The recorded lines, e.g. "Info: text\n" or "Error: text\n".
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        return lines_->lines;
    }
    // All lines in one text.
    std::string text() const {
        std::string all;
        for (auto const& line : lines()) all += line;
        return all;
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
        explicit Recorder(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {
            set_timestamp(false);
        }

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

}  // namespace kv_toolkit_test
