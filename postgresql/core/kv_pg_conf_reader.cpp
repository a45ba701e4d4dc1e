#include "postgresql/core/kv_pg_conf_reader.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "logging/kv_log.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace {

enum class KeyKind {
    text,           // stored as is, also when empty
    non_empty_text, // an empty value is ignored
    flag,           // "yes" or "true"
    number,         // unsigned 32-bit
};

struct KeyRule {
    KeyKind kind;
    std::string kv_pg_conf::*text = nullptr;
    bool kv_pg_conf::*flag = nullptr;
    uint32_t kv_pg_conf::*number = nullptr;
    // Name of the field in the "Using default ..." Warning.
    char const* default_name = nullptr;
    // Smallest accepted number.
    uint32_t minimum = 0;
};

KeyRule text(std::string kv_pg_conf::*field) { return {KeyKind::text, field}; }
KeyRule non_empty_text(std::string kv_pg_conf::*field) { return {KeyKind::non_empty_text, field}; }
KeyRule flag(bool kv_pg_conf::*field) { return {KeyKind::flag, nullptr, field}; }
KeyRule number(uint32_t kv_pg_conf::*field, char const* default_name, uint32_t minimum = 0) {
    return {KeyKind::number, nullptr, nullptr, field, default_name, minimum};
}

std::unordered_map<std::string, KeyRule> const& key_rules() {
    static std::unordered_map<std::string, KeyRule> const rules = {
        {"dbname", text(&kv_pg_conf::dbname)},
        {"username", text(&kv_pg_conf::username)},
        {"password", text(&kv_pg_conf::password)},
        {"port", text(&kv_pg_conf::port)},
        {"sslmode", text(&kv_pg_conf::sslmode)},
        {"sslrootcert", text(&kv_pg_conf::sslrootcert)},
        {"sslcert", text(&kv_pg_conf::sslcert)},
        {"sslkey", text(&kv_pg_conf::sslkey)},
        {"archive_catalog", text(&kv_pg_conf::archive_catalog)},
        {"pg_ctl", text(&kv_pg_conf::pg_ctl)},
        {"pg_waldump", text(&kv_pg_conf::pg_waldump)},
        {"patroni_host", text(&kv_pg_conf::patroni_host)},
        {"patroni_port", text(&kv_pg_conf::patroni_port)},
        {"patroni_node_type_for_backup", text(&kv_pg_conf::patroni_node_type_for_backup)},
        {"pg_probackup", text(&kv_pg_conf::pg_probackup)},
        {"restore_target", text(&kv_pg_conf::restore_target)},
        {"restore_target_action", text(&kv_pg_conf::restore_target_action)},
        {"s3_interface", text(&kv_pg_conf::s3_interface)},
        {"pg_log", text(&kv_pg_conf::pg_log)},
        {"pg_binary", text(&kv_pg_conf::pg_binary)},
        {"host", non_empty_text(&kv_pg_conf::host)},
        {"postgresql_admin", non_empty_text(&kv_pg_conf::postgresql_admin)},
        {"use_secret_storage", flag(&kv_pg_conf::use_secret_storage)},
        {"auto_remove_wal", flag(&kv_pg_conf::auto_remove_wal)},
        {"store_wal", flag(&kv_pg_conf::store_wal)},
        {"direct_restore", flag(&kv_pg_conf::direct_restore)},
        {"patroni_switchover_timeout", number(&kv_pg_conf::patroni_switchover_timeout, "timeout")},
        {"wal_wait_timeout", number(&kv_pg_conf::wal_wait_timeout, "wal_wait_timeout")},
        // Waiting for a WAL file divides the timeout by the period.
        {"wal_check_period", number(&kv_pg_conf::wal_check_period, "wal_check_period", 1)},
    };
    return rules;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// TABs become spaces, the ends are trimmed and every inner run of white
// space is folded to its first character.
std::string normalize_line(std::string const& line) {
    std::string out;
    out.reserve(line.size());
    bool in_space = false;
    for (char c : line) {
        if (c == '\t') c = ' ';
        if (is_space(c)) {
            if (!in_space && !out.empty()) out += c;
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    if (!out.empty() && is_space(out.back())) out.pop_back();
    return out;
}

enum class NumberResult { ok, incompatible, out_of_range };

// The leading decimal number of `text` (leading white space and a sign
// allowed, trailing characters ignored).  A number that does not fit 32 bits
// or is negative is out of range rather than wrapped.
NumberResult parse_number(std::string const& text, uint32_t& out) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool too_big = false;
    size_t const first_digit = i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (value > (std::numeric_limits<uint32_t>::max() - (text[i] - '0')) / 10) too_big = true;
        if (!too_big) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == first_digit) return NumberResult::incompatible;
    if (too_big || (negative && value != 0)) return NumberResult::out_of_range;
    out = static_cast<uint32_t>(value);
    return NumberResult::ok;
}

void store_number(std::string const& key, KeyRule const& rule, std::string const& value, kv_pg_conf& conf) {
    uint32_t parsed = 0;
    NumberResult result = parse_number(value, parsed);
    if (result == NumberResult::ok && parsed < rule.minimum) result = NumberResult::out_of_range;
    if (result == NumberResult::ok) {
        conf.*rule.number = parsed;
        return;
    }
    KvLogWrapper(KvLogLvl::Warning) << "Configuration file error: \"" << key << "\" parameter "
                                    << (result == NumberResult::incompatible ? "has incompatible value."
                                                                             : "is out of range.")
                                    << " Using default " << rule.default_name << " " << conf.*rule.number
                                    << std::endl;
}

// Unknown keys are usually misspelt known ones, and a misspelt key may hold
// a password: only the key is logged, never the value.
void warn_unknown_key(std::string const& path, std::string const& key) {
    KvLogWrapper(KvLogLvl::Warning) << path << ": unable to load parameter at the line: " << kelvara::as_quoted(key)
                                    << " (unknown key; its value is not shown)" << std::endl;
}

// A "#" anywhere makes the reader skip the line as a comment.  In a password
// that is easy to miss and ends in a failed login, so it is pointed out
// (without the value).
void warn_cut_password(std::string const& path, std::string const& line) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string key;
    words >> key;
    if (key != "password") return;
    KvLogWrapper(KvLogLvl::Warning) << path << ": the value of \"password\" was cut at \"#\", which starts a "
                                    << "comment: the line is ignored and the password is not set from it"
                                    << std::endl;
}

void apply_line(std::string const& path, std::string const& line, kv_pg_conf& conf) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    words >> key >> value;

    auto const& rules = key_rules();
    auto it = rules.find(key);
    if (it == rules.end()) {
        warn_unknown_key(path, key);
        return;
    }
    KeyRule const& rule = it->second;
    switch (rule.kind) {
        case KeyKind::text:
            conf.*rule.text = value;
            break;
        case KeyKind::non_empty_text:
            if (!value.empty()) conf.*rule.text = value;
            break;
        case KeyKind::flag:
            conf.*rule.flag = value == "yes" || value == "true";
            break;
        case KeyKind::number:
            store_number(key, rule, value, conf);
            break;
    }
}

}  // namespace

std::string kv_pg_config_path(std::string const& program_path) {
    return std::string(KV_PG_CONFIG_DIR) + std::filesystem::path(program_path).filename().string() + ".conf";
}

bool load_kv_pg_config(std::string const& path, kv_pg_conf& conf) {
    errno = 0;
    std::ifstream in(path);
    if (!in.is_open()) {
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Can't open: " << path
                                      << "; error: " << std::strerror(error) << std::endl;
        return false;
    }
    std::string raw;
    while (std::getline(in, raw)) {
        std::string const line = normalize_line(raw);
        if (line.empty()) continue;
        if (line.find('#') != std::string::npos) {
            warn_cut_password(path, line);
            continue;
        }
        apply_line(path, line, conf);
    }
    // A directory opens but cannot be read: that is no configuration.
    if (in.bad()) {
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": Can't read: " << path
                                      << "; error: " << std::strerror(error) << std::endl;
        return false;
    }
    return true;
}

}  // namespace kv_postgresql_common
