// The fuzz targets: one entry function per parser of outside input.  Each
// takes one input, runs the parser over it (and checks what the parser
// promises about its result), returns 0, and aborts on a broken promise.
// libFuzzer drives them through libfuzzer_main.cpp; the unit test
// fuzz_regressions replays the stored inputs of tests/fuzz/regressions.
#pragma once

#include <cstddef>
#include <cstdint>

int fuzz_config_file(uint8_t const* data, size_t size);
int fuzz_pg_conf(uint8_t const* data, size_t size);
int fuzz_module_params(uint8_t const* data, size_t size);
int fuzz_module_options(uint8_t const* data, size_t size);
int fuzz_resource_list(uint8_t const* data, size_t size);
int fuzz_task_json(uint8_t const* data, size_t size);
int fuzz_task_specials(uint8_t const* data, size_t size);
int fuzz_stop_backup_result(uint8_t const* data, size_t size);
int fuzz_backup_label(uint8_t const* data, size_t size);
int fuzz_tablespace_map(uint8_t const* data, size_t size);
int fuzz_wal_name(uint8_t const* data, size_t size);
int fuzz_kvfd_archive(uint8_t const* data, size_t size);
int fuzz_kvfd_meta(uint8_t const* data, size_t size);
int fuzz_kvfd_list(uint8_t const* data, size_t size);

namespace kv_fuzz {

struct Target {
    char const* name;  // folder name under seeds/ and regressions/
    int (*run)(uint8_t const* data, size_t size);
};

inline constexpr Target kTargets[] = {
    {"config_file", fuzz_config_file},
    {"pg_conf", fuzz_pg_conf},
    {"module_params", fuzz_module_params},
    {"module_options", fuzz_module_options},
    {"resource_list", fuzz_resource_list},
    {"task_json", fuzz_task_json},
    {"task_specials", fuzz_task_specials},
    {"stop_backup_result", fuzz_stop_backup_result},
    {"backup_label", fuzz_backup_label},
    {"tablespace_map", fuzz_tablespace_map},
    {"wal_name", fuzz_wal_name},
    {"kvfd_archive", fuzz_kvfd_archive},
    {"kvfd_meta", fuzz_kvfd_meta},
    {"kvfd_list", fuzz_kvfd_list},
};

}  // namespace kv_fuzz
