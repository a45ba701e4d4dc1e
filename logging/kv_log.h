// One log statement:
//
//     KvLogWrapper(KvLogLvl::Error) << "Can't open " << path << std::endl;
//
// The statement collects its text by stream insertion and emits it to the
// destinations when it ends.  A statement whose level is disabled builds
// nothing, so inserting into it costs nothing.  Logging never throws and
// never stops the program.
#pragma once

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

    // Process-wide wiring, done at start-up before other threads exist.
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

    // Reads /opt/kelvara/etc/kv_logger.config; false (with a Warning on
    // standard error) when the file or one of its variables is missing.
    static bool load_properties();
    // Applies the settings and writes them as the configuration file.
    static void set_properties(KvLogLvl::Level level, uint64_t max_size_mb, uint64_t max_rotate);

    static void disable_logging() { m_logging_enabled = false; }
    static void enable_logging() { m_logging_enabled = true; }

    // The configuration is read at the first statement of the process.
    static void read_config_once();

    static int global_log_level_;
    static bool m_logging_enabled;
    static bool read_config_;
    static std::vector<KvLoggerPtr> default_loggers_;
    static std::map<unsigned, std::vector<KvLoggerPtr>> log_level_mask_default_loggers_;

    static constexpr char const* config_path = "/opt/kelvara/etc/kv_logger.config";

private:
    // The line written to one destination: colour and white-space folding for
    // coloured levels, the text unchanged otherwise.
    std::string format() const;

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
        KvLogStream::read_config_once();
        if (checkLevel(level)) {
            std::vector<KvLoggerPtr> v;
            (v.push_back(std::forward<D>(destinations)), ...);
            stream_ = std::make_unique<KvLogStream>(level, strategy, std::move(v));
        }
    }
    KvLogWrapper(KvLogWrapper const&) = delete;
    KvLogWrapper& operator=(KvLogWrapper const&) = delete;
    ~KvLogWrapper() = default;

    template <typename T>
    KvLogWrapper& operator<<(T const& value) {
        if (stream_) stream_->stream() << value;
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

    static bool checkLevel(KvLogLvl::Level level);

private:
    std::unique_ptr<KvLogStream> stream_;
};
