#include "postgresql/core/kv_pg_conf.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <unordered_map>

#include "util/quoting.h"

namespace {

std::string without_nul(std::string value) {
    value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
    return value;
}

// libpq's quoting of a keyword value: '…' with \ before ' and \.
std::string quoted_value(std::string const& value) {
    return kelvara::as_quoted_single(without_nul(value));
}

// A value libpq reads back unchanged without quotes: non-empty, no white
// space, no quote, no backslash.  Anything else is quoted, so that a host or
// port taken from secret data or a Patroni answer cannot smuggle in another
// keyword (e.g. "5432 sslmode=disable") or swallow the next one (empty).
std::string bare_or_quoted_value(std::string const& value) {
    std::string const clean = without_nul(value);
    bool plain = !clean.empty() && std::none_of(clean.begin(), clean.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\';
    });
    return plain ? clean : quoted_value(clean);
}

using FieldSetter = std::function<void(kv_pg_conf&, std::string const&)>;

// Fields that may be set by name from the task's secret parameters.
std::unordered_map<std::string, FieldSetter> const& config_field_map() {
    static std::unordered_map<std::string, FieldSetter> const kConfigFieldMap = {
        {"username", [](kv_pg_conf& c, std::string const& v) { c.username = v; }},
        {"password", [](kv_pg_conf& c, std::string const& v) { c.password = v; }},
        {"port", [](kv_pg_conf& c, std::string const& v) { c.port = v; }},
    };
    return kConfigFieldMap;
}

}  // namespace

std::string kv_pg_conf::getConnectionString() const {
    return getConnectionString(host, port);
}

std::string kv_pg_conf::getConnectionString(std::string const& host, std::string const& port) const {
    std::string text = "dbname=" + quoted_value(dbname) + " user=" + quoted_value(username) +
                       " password=" + quoted_value(password) + " host=" + bare_or_quoted_value(host) +
                       " port=" + bare_or_quoted_value(port);
    if (!sslmode.empty()) {
        text += " sslmode=" + quoted_value(sslmode);
        if (!sslrootcert.empty()) text += " sslrootcert=" + quoted_value(sslrootcert);
        if (!sslcert.empty()) text += " sslcert=" + quoted_value(sslcert);
        if (!sslkey.empty()) text += " sslkey=" + quoted_value(sslkey);
    }
    return text;
}

bool kv_pg_conf::hasPatroniEndpoint() const {
    return !patroni_host.empty() && !patroni_port.empty();
}

void kv_pg_conf::getPatroniEndpoint(std::string& host, std::string& port) const {
    host = patroni_host;
    port = patroni_port;
}

bool kv_pg_conf::setConfField(std::string const& name, std::string const& value) {
    auto const& fields = config_field_map();
    auto it = fields.find(name);
    if (it == fields.end()) return false;
    it->second(*this, value);
    return true;
}

void kv_pg_conf::updateParamsByNames(std::map<std::string, std::string> const& params) {
    for (auto const& [name, value] : params) setConfField(name, value);
}
