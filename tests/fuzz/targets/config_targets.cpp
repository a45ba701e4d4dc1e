// The configuration reader and the module configuration file.

#include <string>
#include <vector>

#include "config/config_file.h"
#include "postgresql/core/kv_pg_conf_reader.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/targets.h"

namespace {

// Collects each entry's get() text in file order, so two files compare by their entries' text.
std::vector<std::string> lines_of(kv_config::ConfigFile const& file) {
    std::vector<std::string> lines;
    for (auto const& entry : file) lines.push_back(entry->get());
    return lines;
}

}  // namespace

// Loading, saving and loading again gives the same entries: what the reader
// keeps of a file survives a load-modify-save cycle.
int fuzz_config_file(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    // Both files are static: each call rewrites input, and saved only supplies a path for save to
    // write to.
    static kv_fuzz::InputFile input;
    static kv_fuzz::InputFile saved;
    kv_config::ConfigFile file;
    try {
        file.load(input.write(data, size));
    } catch (kv_config::WrongConfigException const&) {
        return 0;
    }
    for (auto const& entry : file) {
        // Only Variable entries have a name and value to look up; other entry types are skipped.
        if (entry->getType() != kv_config::ConfigEntityType::Variable) continue;
        auto const& name = static_cast<kv_config::Variable const&>(*entry).getName();
        KV_FUZZ_CHECK(file.variableExists(name));
        KV_FUZZ_CHECK(file[name] == static_cast<kv_config::Variable const&>(*entry).getValue());
    }
    // The copy constructor must keep the same entries in the same order.
    kv_config::ConfigFile copy(file);
    KV_FUZZ_CHECK(lines_of(copy) == lines_of(file));

    // save must succeed for any file that load accepted, and loading what it wrote must give the
    // same lines.
    KV_FUZZ_CHECK(file.save(saved.path()));
    kv_config::ConfigFile again(saved.path());
    KV_FUZZ_CHECK(lines_of(again) == lines_of(file));
    return 0;
}

int fuzz_pg_conf(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    static kv_fuzz::InputFile input;
    kv_pg_conf conf;
    // load_kv_pg_config must report success for any content, so a false return aborts as a crash.
    KV_FUZZ_CHECK(kv_postgresql_common::load_kv_pg_config(input.write(data, size), conf));
    return 0;
}
