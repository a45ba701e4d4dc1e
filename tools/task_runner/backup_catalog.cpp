/*
 * Stores one JSON record per backup in the catalog directory and reads records back.
 * record_to_json and record_from_json map each field to a key of the same name; the get_ helpers
 * read a missing or null key as empty but throw on a wrong type. save() writes a hidden temporary
 * file and renames it into place. list() and find() parse records, and latest() and chain_up_to()
 * build on them. new_id() scans both backups/ and files/, so an id is not reused even for a run
 * whose record was never saved.
 */
#include "backup_catalog.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace kv_task_runner {

namespace {

// A missing or null key gives an empty string; any other non-string, such as "id": 5, throws.
std::string get_string(json::object const& o, char const* key) {
    auto const* v = o.if_contains(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) throw std::runtime_error(std::string("field \"") + key + "\" is not a string");
    return std::string(v->as_string());
}

// Every value must be a string; one non-string value rejects the whole map.
std::map<std::string, std::string> get_map(json::object const& o, char const* key) {
    std::map<std::string, std::string> out;
    auto const* v = o.if_contains(key);
    if (!v || v->is_null()) return out;
    if (!v->is_object()) throw std::runtime_error(std::string("field \"") + key + "\" is not an object");
    for (auto const& kv : v->as_object()) {
        if (!kv.value().is_string())
            throw std::runtime_error(std::string("field \"") + key + "\" holds a non-string value");
        out[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    return out;
}

std::vector<std::string> get_list(json::object const& o, char const* key) {
    std::vector<std::string> out;
    auto const* v = o.if_contains(key);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) throw std::runtime_error(std::string("field \"") + key + "\" is not an array");
    for (auto const& e : v->as_array()) {
        if (!e.is_string()) throw std::runtime_error(std::string("field \"") + key + "\" holds a non-string");
        out.emplace_back(e.as_string());
    }
    return out;
}

std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("can't open " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string record_to_json(BackupRecord const& r) {
    json::object o;
    o["id"] = r.id;
    o["resource"] = r.resource;
    o["requested_type"] = r.requested_type;
    o["type"] = r.type;
    o["subtype"] = r.subtype;
    o["chain"] = r.chain;
    o["parent"] = r.parent;
    o["autonomous"] = r.autonomous;
    o["media"] = r.media;
    o["task_id"] = r.task_id;
    o["archive_name"] = r.archive_name;
    o["archive_file"] = r.archive_file;
    o["snapshot_file"] = r.snapshot_file;
    o["sign_file"] = r.sign_file;
    json::object settings;
    for (auto const& [k, v] : r.settings) settings[k] = v;
    o["settings"] = std::move(settings);
    json::array storages;
    for (auto const& s : r.client_storages) storages.emplace_back(s);
    o["client_storages"] = std::move(storages);
    o["listing_file"] = r.listing_file;
    o["module_params"] = r.module_params;
    o["started"] = r.started;
    o["finished"] = r.finished;
    o["exit_code"] = r.exit_code;
    // Serialized compactly on one line, with a trailing newline.
    return json::serialize(o) + "\n";
}

BackupRecord record_from_json(std::string const& text) {
    json::value v;
    try {
        // Parse errors are rethrown as std::runtime_error, the same type the field errors use.
        v = json::parse(text);
    } catch (std::exception const& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!v.is_object()) throw std::runtime_error("not a JSON object");
    auto const& o = v.as_object();
    BackupRecord r;
    r.id = get_string(o, "id");
    // The id is the one field that must be present and non-empty.
    if (r.id.empty()) throw std::runtime_error("record without an id");
    r.resource = get_string(o, "resource");
    r.requested_type = get_string(o, "requested_type");
    r.type = get_string(o, "type");
    r.subtype = get_string(o, "subtype");
    r.chain = get_string(o, "chain");
    r.parent = get_string(o, "parent");
    // Unlike the string fields, a non-bool "autonomous" reads as false instead of throwing.
    if (auto const* a = o.if_contains("autonomous")) r.autonomous = a->is_bool() && a->as_bool();
    r.media = get_string(o, "media");
    r.task_id = get_string(o, "task_id");
    r.archive_name = get_string(o, "archive_name");
    r.archive_file = get_string(o, "archive_file");
    r.snapshot_file = get_string(o, "snapshot_file");
    r.sign_file = get_string(o, "sign_file");
    r.settings = get_map(o, "settings");
    r.client_storages = get_list(o, "client_storages");
    r.listing_file = get_string(o, "listing_file");
    r.module_params = get_string(o, "module_params");
    r.started = get_string(o, "started");
    r.finished = get_string(o, "finished");
    // A missing or non-integer exit_code leaves 0.
    if (auto const* c = o.if_contains("exit_code"); c && c->is_int64()) r.exit_code = static_cast<int>(c->as_int64());
    return r;
}

BackupCatalog::BackupCatalog(std::string dir) : dir_(std::move(dir)) {}

// Creates the directory as a side effect. new_id() counts it, so an id whose files exist is not
// handed out again.
std::string BackupCatalog::files_dir(std::string const& id) const {
    fs::path const p = fs::path(dir_) / "files" / id;
    fs::create_directories(p);
    return p.string();
}

std::string BackupCatalog::new_id() const {
    std::time_t const now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);

    std::string highest;
    std::error_code ec;
    // With ec, a missing directory ends the loop instead of throwing.
    for (auto const& e : fs::directory_iterator(fs::path(dir_) / "backups", ec)) {
        // Only "<id>.json" stems count; a temporary ".<id>.json.tmp" has the extension ".tmp" and
        // is ignored.
        if (e.path().extension() == ".json") highest = std::max(highest, e.path().stem().string());
    }
    for (auto const& e : fs::directory_iterator(fs::path(dir_) / "files", ec))
        highest = std::max(highest, e.path().filename().string());
    // Keep ids increasing even when the clock is behind the newest id.
    std::string base = stamp;
    // An id is 15 timestamp characters plus "-NN". With stamp S and highest id S-03, S-01 to S-03
    // are not greater, so S-04 is returned. When the clock is behind, the highest id's stamp is
    // reused as the base.
    if (highest.size() > 15 && highest.substr(0, 15) > base) base = highest.substr(0, 15);
    // Allows 99 ids per stamp before giving up.
    for (int seq = 1; seq < 100; ++seq) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "-%02d", seq);
        std::string const id = base + suffix;
        if (id > highest) return id;
    }
    throw std::runtime_error("too many backups within one second");
}

void BackupCatalog::save(BackupRecord const& r) const {
    fs::path const dir = fs::path(dir_) / "backups";
    fs::create_directories(dir);
    fs::path const target = dir / (r.id + ".json");
    // The leading dot keeps list() from reading a half-written temporary file.
    fs::path const tmp = dir / ("." + r.id + ".json.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << record_to_json(r);
        out.flush();
        // Checked after the flush, so a failed write throws before the rename and leaves any
        // earlier record in place.
        if (!out) throw std::runtime_error("can't write " + tmp.string());
    }
    // The rename replaces an existing record in one step, so readers see either the old file or
    // the new one.
    fs::rename(tmp, target);
}

std::vector<BackupRecord> BackupCatalog::list(std::optional<std::string> const& resource) const {
    std::vector<BackupRecord> out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto const& e : fs::directory_iterator(fs::path(dir_) / "backups", ec))
        if (e.path().extension() == ".json" && e.path().filename().string()[0] != '.') files.push_back(e.path());
    // Sorting the paths puts records in id order, which latest() relies on.
    std::sort(files.begin(), files.end());
    for (auto const& f : files) {
        // A record that fails to read or parse is warned about and skipped rather than failing the
        // whole listing.
        try {
            BackupRecord r = record_from_json(read_file(f));
            // The resource filter runs after parsing, so every record file is read.
            if (!resource || r.resource == *resource) out.push_back(std::move(r));
        } catch (std::exception const& e) {
            std::cerr << "warning: skipping catalog record " << f.string() << ": " << e.what() << "\n";
        }
    }
    return out;
}

std::optional<BackupRecord> BackupCatalog::find(std::string const& id) const {
    fs::path const p = fs::path(dir_) / "backups" / (id + ".json");
    // Rejects empty ids and ids containing '/', keeping the lookup inside backups/; unlike in
    // list(), a bad record here throws.
    if (id.empty() || id.find('/') != std::string::npos || !fs::exists(p)) return std::nullopt;
    return record_from_json(read_file(p));
}

std::optional<BackupRecord> BackupCatalog::latest(std::string const& resource) const {
    auto all = list(resource);
    if (all.empty()) return std::nullopt;
    // The last record has the greatest id, the newest backup.
    return all.back();
}

// Follows parent links from id until a record typed "full". seen catches loops: A with parent B
// and B with parent A throws "loops at A". The list is built newest first and reversed at the end.
std::vector<BackupRecord> BackupCatalog::chain_up_to(std::string const& id) const {
    std::vector<BackupRecord> chain;
    std::set<std::string> seen;
    std::string next = id;
    while (true) {
        if (!seen.insert(next).second) throw std::runtime_error("the chain of backup " + id + " loops at " + next);
        auto r = find(next);
        if (!r) {
            if (next == id) throw std::runtime_error("no backup " + id + " in the catalog");
            throw std::runtime_error("backup " + next + ", needed by the chain of " + id +
                                     ", is missing from the catalog");
        }
        chain.push_back(*r);
        // Any type other than "full" must name a parent for the walk to continue.
        if (r->type == "full") break;
        if (r->parent.empty()) throw std::runtime_error("incremental backup " + r->id + " has no parent");
        next = r->parent;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

}  // namespace kv_task_runner
