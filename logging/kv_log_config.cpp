// Reading and writing of the logging configuration file.
#include <cctype>
#include <limits>

#include "config/config_file.h"
#include "logging/kv_log.h"

namespace {

// The same names serve both reading and writing, so a file written by set_properties is read back
// by load_properties.
char const kLogLevel[] = "log_level";
char const kMaxSize[] = "log_file_max_size";
char const kMaxRotate[] = "log_file_max_rotate";

// Leading decimal digits of `text` as a number; 0 when it does not start
// with a digit, the largest value when it does not fit.
uint64_t parse_unsigned(std::string const& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        uint64_t const digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying: value*10+digit overflows exactly when value > (max-digit)/10.
        // Twenty nines get nineteen digits in, then return the maximum on the last digit.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<uint64_t>::max();
        }
        value = value * 10 + digit;
    }
    return value;
}

// Trims `text` and folds inner runs of white space to one space.
std::string normalize_space(std::string const& text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A space is only recorded after some text and written only before the next character,
            // so "  Debug  " becomes "Debug".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

}  // namespace

bool KvLogStream::load_properties() {
    kv_config::ConfigFile config;
    try {
        // Only WrongConfigException is handled here; other exception types reach the catch in
        // read_config_once.
        config.load(config_path);
    } catch (kv_config::WrongConfigException const& e) {
        kv_unicerr() << "Warning: KvLogStream config file is absent: " << e.what() << std::endl;
        return false;
    }

    std::string level_text;
    std::string size_text;
    std::string rotate_text;
    try {
        // All three variables are read before any is applied, so a missing one changes no setting.
        level_text = config[kLogLevel];
        size_text = config[kMaxSize];
        rotate_text = config[kMaxRotate];
    } catch (kv_config::VariableAbsentException const& e) {
        kv_unicerr() << "Warning: KvLogStream config variable is absent: " << e.what() << std::endl;
        return false;
    }

    KvLogLvl::Level level = KvLogLvl::Info;
    // Mask names such as "DebugMask" are accepted too; a failed lookup leaves the Info default.
    if (!KvLogLvl::from_string(normalize_space(level_text), level)) level = KvLogLvl::Info;
    // A single level is widened to its mask: "Debug" becomes 0xF, enabling Error through Debug.
    global_log_level_ = static_cast<int>(KvLogLvl::get_mask(level));
    // "abc" gives 0, and a number too large gives the maximum, as parse_unsigned does.
    KvDestination::FileLogger::set_max_size(parse_unsigned(size_text));
    KvDestination::FileLogger::set_max_rotate(parse_unsigned(rotate_text));
    return true;
}

void KvLogStream::set_properties(KvLogLvl::Level level, uint64_t max_size_mb, uint64_t max_rotate) {
    // The settings are applied before the file is built and saved, so they hold whether or not the
    // save succeeds.
    global_log_level_ = static_cast<int>(KvLogLvl::get_mask(level));
    KvDestination::FileLogger::set_max_size(max_size_mb);
    KvDestination::FileLogger::set_max_rotate(max_rotate);

    kv_config::ConfigFile config;
    config.addComment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
    config.addVariable(kLogLevel, KvLogLvl::to_string(level));
    config.addComment("Maximum size of log file in Mb");
    config.addVariable(kMaxSize, std::to_string(max_size_mb));
    config.addComment("Number of stored log file rotations, log file itself is not included");
    config.addVariable(kMaxRotate, std::to_string(max_rotate));
    config.save(config_path);
}

void KvLogStream::read_config_once() {
    // Cleared before reading, so that a statement made meanwhile (by this
    // thread or another) goes on with the current settings.
    if (!read_config_.load(std::memory_order_acquire)) return;
    // exchange lets exactly one caller turn true into false and read the file; the acquire load is
    // a cheap exit once that is done.
    if (!read_config_.exchange(false)) return;
    try {
        // The defaults are also written to the file, so the next process finds a complete
        // configuration.
        if (!load_properties()) set_properties(KvLogLvl::Info, 1, 10);
    } catch (...) {
        // Keep the built-in defaults.
    }
}

void KvLogStream::reset_to_initial_state() {
    // These match the static initializers in kv_log.cpp and the fallback values used by
    // read_config_once.
    global_log_level_ = KvLogLvl::InfoMask;
    m_logging_enabled = true;
    read_config_ = true;
    default_loggers_.clear();
    log_level_mask_default_loggers_.clear();
    KvDestination::FileLogger::set_max_size(1);
    KvDestination::FileLogger::set_max_rotate(10);
}
