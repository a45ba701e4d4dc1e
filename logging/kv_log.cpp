/*
 * Implements one log statement: KvLogWrapper reads the configuration once and checks the level;
 * when the level is enabled it owns a KvLogStream that gathers the text. The stream's destructor
 * calls emit. emit checks the level again, picks destinations from the static tables, the
 * statement's own list and its strategy, and writes the line built by format. The level mask, the
 * on/off flag and the destination tables are static members shared by every statement.
 */
#include "logging/kv_log.h"

#include <cctype>

namespace {

char const kColorReset[] = "\033[0m";

// Colour of a level, or nullptr for a level written without colour.
char const* level_color(KvLogLvl::Level level) {
    // Keyed by level bit; levels with no entry, such as Info or Debug1, get nullptr and are
    // written uncoloured.
    static std::map<unsigned, char const*> const level_to_color = {
        {KvLogLvl::Error, "\033[1;31m"},
        {KvLogLvl::Warning, "\033[1;33m"},
        {KvLogLvl::Debug, "\033[1;97m"},
    };
    auto const found = level_to_color.find(level);
    return found == level_to_color.end() ? nullptr : found->second;
}

bool is_white(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Trims `text` and folds every inner run of white space to its first
// character.
std::string fold_white_space(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (char c : text) {
        if (is_white(c)) {
            // Only the first white-space character of a run is kept, and none while out is empty:
            // "  a \t b\n" gives "a b" once the trailing newline is removed below.
            if (!in_run && !out.empty()) out += c;
            in_run = true;
        } else {
            out += c;
            in_run = false;
        }
    }
    // The trailing run left one character behind; removing it trims the end, including a newline
    // from std::endl, which format then adds back itself.
    if (in_run && !out.empty()) out.pop_back();
    return out;
}

bool level_enabled(KvLogLvl::Level level) {
    // A level is one bit tested against the mask: Debug (0x8) against InfoMask (0x7) gives 0, so
    // it is disabled.
    return (level & KvLogStream::global_log_level_) != 0 && KvLogStream::m_logging_enabled;
}

int write_all(std::vector<KvLoggerPtr> const& destinations, std::string const& line) {
    int result = 0;
    for (auto const& destination : destinations) {
        // Every destination is tried even after one fails, and null entries are skipped; callers
        // in this file ignore the result.
        if (destination && destination->write_log(line) != 0) result = 1;
    }
    return result;
}

}  // namespace

std::atomic<int> KvLogStream::global_log_level_{KvLogLvl::InfoMask};
std::atomic<bool> KvLogStream::m_logging_enabled{true};
std::atomic<bool> KvLogStream::read_config_{true};
std::vector<KvLoggerPtr> KvLogStream::default_loggers_;
std::map<unsigned, std::vector<KvLoggerPtr>> KvLogStream::log_level_mask_default_loggers_;

KvLogStream::KvLogStream(KvLogLvl::Level level)
    : KvLogStream(level, KvDestinationStrategy::STRATEGY_OWN_FIRST, {}) {}

KvLogStream::KvLogStream(KvLogLvl::Level level, KvDestinationStrategy::destinationStrategy strategy,
                         std::vector<KvLoggerPtr> destinations)
    : level_(level), own_(std::move(destinations)), strategy_(strategy) {
    // The level name and ": " come before any inserted text, e.g. "Error: ".
    text_ << KvLogLvl::to_string(level) << ": ";
}

KvLogStream::~KvLogStream() {
    try {
        emit();
    } catch (...) {
        // A log line is never worth more than the program.
    }
}

std::string KvLogStream::format() const {
    std::string const text = text_.str();
    char const* color = level_color(level_);
    // Uncoloured lines keep exactly what was inserted, so a missing or extra newline is written as
    // is.
    if (color == nullptr) return text;

    std::string const folded = fold_white_space(text);
    std::string line = color;
    for (char c : folded) {
        // Each inner newline closes the colour and opens it again, so every terminal line is
        // coloured separately.
        if (c == '\n') {
            line += kColorReset;
            line += '\n';
            line += color;
        } else {
            line += c;
        }
    }
    line += kColorReset;
    line += '\n';
    return line;
}

void KvLogStream::emit() {
    if (!level_enabled(level_)) return;

    // Mask routing is decided by the first entry that shares a bit with the
    // level.
    bool mask_routed = false;
    // The map is ordered by key, so the first entry found is the smallest key sharing a bit with
    // the level.
    for (auto const& [mask, destinations] : log_level_mask_default_loggers_) {
        if ((mask & level_) != 0) {
            mask_routed = !destinations.empty();
            break;
        }
    }

    // The fallback is put into own_, so the own-destinations branch below writes it under either
    // strategy.
    if (own_.empty() && default_loggers_.empty() && !mask_routed) {
        own_.push_back(KvDestination::Stdout());
    }

    std::string const line = format();
    // With own destinations, STRATEGY_OWN_FIRST ignores the shared tables completely.
    if (strategy_ == KvDestinationStrategy::STRATEGY_OWN_FIRST && !own_.empty()) {
        write_all(own_, line);
        return;
    }
    if (mask_routed) {
        for (auto const& [mask, destinations] : log_level_mask_default_loggers_) {
            // Every matching key gets the line, not only the first: with keys 0x1 and 0x3, an
            // Error line goes to both.
            if ((mask & level_) != 0) write_all(destinations, line);
        }
    } else {
        write_all(default_loggers_, line);
    }
    // Under STRATEGY_ALL, the statement's own destinations are written after the shared ones.
    if (strategy_ == KvDestinationStrategy::STRATEGY_ALL) write_all(own_, line);
}

KvLogWrapper::KvLogWrapper(KvLogLvl::Level level) {
    try {
        KvLogStream::read_config_once();
        // When the level is disabled, stream_ stays null and every insertion does nothing; emit
        // tests the level again at the end of the statement.
        if (checkLevel(level)) stream_ = std::make_unique<KvLogStream>(level);
    } catch (...) {
        stream_.reset();
    }
}

bool KvLogWrapper::checkLevel(KvLogLvl::Level level) {
    return level_enabled(level);
}
