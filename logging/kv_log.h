// One log statement:
//
//     KvLogWrapper(KvLogLvl::Error) << "Can't open " << path << std::endl;
//
// The statement collects its text by stream insertion and emits it to the
// destinations when it ends.  A statement whose level is disabled builds
// nothing, so inserting into it costs nothing.  Logging never throws and
// never stops the program.
//
// Routing, with the wiring done by main
//     set_default_loggers(File(log), Stdout());
//     set_log_level_logger(KvLogLvl::Error, File(log), Stderr());
// sends an Error line to the log file and standard error and every other
// enabled line to the log file and standard output.  In general a line goes
// to every non-empty mask entry whose key shares a bit with its level if the
// first such entry is non-empty, else to the default destinations; a
// statement's own destinations are added (STRATEGY_ALL) or used instead
// (STRATEGY_OWN_FIRST).  With nowhere to go, a line goes to standard output.
//
// Error, Warning and Debug lines are coloured: surrounding white space is
// trimmed and inner runs of white space folded to their first character.
// Lines of other levels are written as inserted.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logging/kv_destination.h"
#include "logging/kv_log_level.h"

namespace KvDestinationStrategy {
enum destinationStrategy { STRATEGY_ALL = 0, STRATEGY_OWN_FIRST = 1 };
}

using KvLoggerPtr = std::unique_ptr<KvDestination::KvLogger>;

class KvLogStream {
public:
    explicit KvLogStream(KvLogLvl::Level level);
    KvLogStream(KvLogLvl::Level level, KvDestinationStrategy::destinationStrategy strategy,
                std::vector<KvLoggerPtr> destinations);
    KvLogStream(KvLogStream const&) = delete;
    KvLogStream& operator=(KvLogStream const&) = delete;
    // Emits the message (when its level is still enabled).
    ~KvLogStream();

    std::stringstream& stream() { return text_; }

    // Process-wide wiring, done at start-up before other threads exist; the
    // destination tables are read without locking afterwards.
    template <typename... D>
    static void set_default_loggers(D&&... destinations) {
        std::vector<KvLoggerPtr> v;
        (v.push_back(std::forward<D>(destinations)), ...);
        default_loggers_ = std::move(v);
    }
    template <typename... D>
    static void set_log_level_logger(unsigned mask, D&&... destinations) {
        std::vector<KvLoggerPtr> v;
        (v.push_back(std::forward<D>(destinations)), ...);
        log_level_mask_default_loggers_[mask] = std::move(v);
    }

    // Reads log_level, log_file_max_size and log_file_max_rotate from
    // /opt/kelvara/etc/kv_logger.config and applies them.  When the file or
    // one of the variables is missing, prints a Warning on standard error,
    // changes nothing and returns false.  An unknown level name means Info;
    // a number that does not start with a digit means 0.
    static bool load_properties();
    // Applies the settings and writes them as the configuration file; a
    // failure to write is ignored.
    static void set_properties(KvLogLvl::Level level, uint64_t max_size_mb, uint64_t max_rotate);

    static void disable_logging() { m_logging_enabled = false; }
    static void enable_logging() { m_logging_enabled = true; }

    // The configuration is read at the first statement of the process:
    // load_properties, and set_properties(Info, 1, 10) if that fails.  A
    // statement made while it is being read does not read it again.
    static void read_config_once();

    // Restores the state of a fresh process (level InfoMask, logging
    // enabled, configuration not read, no destinations, file size and
    // rotation defaults).  For tests.
    static void reset_to_initial_state();

    // Atomic so that a switch made while other threads log is well defined.
    static std::atomic<int> global_log_level_;
    static std::atomic<bool> m_logging_enabled;
    // True until the configuration has been read.
    static std::atomic<bool> read_config_;
    static std::vector<KvLoggerPtr> default_loggers_;
    static std::map<unsigned, std::vector<KvLoggerPtr>> log_level_mask_default_loggers_;

    static constexpr char const* config_path = "/opt/kelvara/etc/kv_logger.config";

private:
    // The line written to the destinations: colour and white-space folding
    // for coloured levels, the text unchanged otherwise.
    std::string format() const;
    void emit();

    std::stringstream text_;
    KvLogLvl::Level level_;
    std::vector<KvLoggerPtr> own_;
    KvDestinationStrategy::destinationStrategy strategy_;
};

class KvLogWrapper {
public:
    explicit KvLogWrapper(KvLogLvl::Level level);
    template <typename... D>
    KvLogWrapper(KvLogLvl::Level level, KvDestinationStrategy::destinationStrategy strategy,
                 D&&... destinations) {
        try {
            KvLogStream::read_config_once();
            if (checkLevel(level)) {
                std::vector<KvLoggerPtr> v;
                (v.push_back(std::forward<D>(destinations)), ...);
                stream_ = std::make_unique<KvLogStream>(level, strategy, std::move(v));
            }
        } catch (...) {
            stream_.reset();
        }
    }
    KvLogWrapper(KvLogWrapper const&) = delete;
    KvLogWrapper& operator=(KvLogWrapper const&) = delete;
    ~KvLogWrapper() = default;

    // An exception thrown by a value's own insertion is swallowed.
    template <typename T>
    KvLogWrapper& operator<<(T const& value) {
        if (stream_) {
            try {
                stream_->stream() << value;
            } catch (...) {
            }
        }
        return *this;
    }
    KvLogWrapper& operator<<(std::ostream& (*manip)(std::ostream&)) {
        if (stream_) stream_->stream() << manip;
        return *this;
    }
    KvLogWrapper& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
        if (stream_) stream_->stream() << manip;
        return *this;
    }

    // True when `level` is enabled and logging is on.
    static bool checkLevel(KvLogLvl::Level level);

private:
    std::unique_ptr<KvLogStream> stream_;
};
