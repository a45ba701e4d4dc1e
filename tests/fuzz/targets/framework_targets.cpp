// The framework's readers of outside input: the -e string, the command line,
// the resource list, the task's JSON documents and the module specials.

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/resource_list.h"
#include "framework/task_cipher.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/targets.h"
#include "tests/unit/framework/recording_module.h"
#include "util/json_map.h"

int fuzz_module_params(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    kv_test::RecordingModule module;
    module.options_.module_params = kv_fuzz::as_text(data, size);
    try {
        module.parce_param_string();
    } catch (std::invalid_argument const&) {
        // kvd_hash_length and kvd_block_size that are not whole numbers
        // reject the command line on purpose.
    }
    return 0;
}

// The input is the command line after the program name, its words
// separated by zero bytes.  Inputs naming a path with "/" are skipped: the
// list options read the file they name, and the fuzzer must not read
// devices or the host's files.
int fuzz_module_options(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    std::string const text = kv_fuzz::as_text(data, size);
    if (text.find('/') != std::string::npos) return 0;
    std::vector<std::string> words = kv_fuzz::split_at_nul(text);
    words.insert(words.begin(), "kv_module_fuzz");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    kv_test::RecordingModule module;
    module.parse_module_options(static_cast<int>(words.size()), argv.data(), module.options_);
    return 0;
}

int fuzz_resource_list(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    static kv_fuzz::InputFile input;
    ResourceList list;
    if (list.parse_json_file(input.write(data, size))) {
        KV_FUZZ_CHECK(!list.is_empty());
        KV_FUZZ_CHECK(!list.check_local_restrictions(list.resources()));
    }
    return 0;
}

// The client-defined storage document and the signature document.
int fuzz_task_json(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    std::string const text = kv_fuzz::as_text(data, size);
    kv_test::RecordingModule module;
    std::vector<std::pair<int, std::string>> storages;
    if (module.parse_json_of_client_defined_storage(text, storages)) {
        for (auto const& [type, name] : storages) {
            KV_FUZZ_CHECK(type >= 1 && type <= 3);
            KV_FUZZ_CHECK(!name.empty());
        }
    }
    std::string archive_name, archive_sign, snapshot_sign;
    module.parse_esign_json(text, archive_name, archive_sign, snapshot_sign);
    // The same text as a record of the storages file and as a reference.
    KvModuleUniversal::ClientDefinedStorageInfo storage;
    if (kv_test::RecordingModule::split_client_defined_storage_record(text, 1, storage)) {
        KV_FUZZ_CHECK(storage.type >= 1 && storage.type <= 3);
        KV_FUZZ_CHECK(storage.type != 3 || storage.parameters.empty());
    }
    KvModuleUniversal::ClientDefinedArchiveInfo reference;
    if (kv_test::RecordingModule::split_client_defined_archive_name(text, reference))
        KV_FUZZ_CHECK(!reference.name.empty() && reference.id >= 0);
    return 0;
}

// The input is a task secret, a newline and the plain specials: they are
// enciphered as the client daemon does, deciphered as the module does and
// read as the module's string map.
int fuzz_task_specials(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    std::string const text = kv_fuzz::as_text(data, size);
    size_t const newline = text.find('\n');
    std::string const secret = newline == std::string::npos ? "secret" : text.substr(0, newline);
    std::string const plain = newline == std::string::npos ? text : text.substr(newline + 1);
    // Counter mode: the same key stream enciphers and deciphers.
    std::string const file = kv_task_cipher::decipher_module_specials(secret, plain);
    KV_FUZZ_CHECK(file.size() == plain.size());
    std::string const deciphered = kv_task_cipher::decipher_module_specials(secret, file);
    KV_FUZZ_CHECK(deciphered == plain);
    std::string const json = kv_task_cipher::text_up_to_nul(deciphered);
    KV_FUZZ_CHECK(json.find('\0') == std::string::npos);
    kelvara_common::parse_json_string_map(json);
    return 0;
}
