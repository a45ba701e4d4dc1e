// kvfd's command line. Five forms, flags in any order:
//   create:  -a ALG -2|-5 -b SIZE -c SOURCE [-p N] [-e K:V,...] [-x PATHS]
//            [--numeric-owner] [-S BASEMETA] [-z LEVEL] [--memory-threshold N]
//            (-n ARCHIVE -m META | -M MEDIA -N NAME -T TASK -s SECRET -m META)
//            [-g SIG --passin PASSFILE --sign PRIVKEY] [-X LISTFILE] [-C ALG -k KEYFILE]
//   add:     -a ALG -2|-5 -b SIZE (-u ARCHIVE | -U NAME -M MEDIA -T TASK -s SECRET -m META)
//            --add LISTFILE [the optional create flags]
//   restore: -a ALG -2|-5 -b SIZE (-r ARCHIVE | -R RECORD -M MEDIA -T TASK -s SECRET -m META)
//            -d DIR [-C ALG -k KEYFILE] [-E] [-p N] [-f LIST] [-e K:V,...]
//   list:    -l META -v LEVEL
//   verify:  -n ARCHIVE -g SIG --verify --public-key KEY
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvfd {

enum class Mode { Create, Add, Restore, List, Verify };

struct Options {
    Mode mode = Mode::Create;
    std::string hash_family = "sha2";
    bool long_digest = false;
    uint32_t block_size = 16384;
    std::string source;  // -c
    int threads = 1;     // -p (0 = one per core)
    bool threads_given = false;
    std::vector<std::pair<std::string, std::string>> extra;  // -e
    std::vector<std::string> excludes;                       // -x, split at ","
    bool numeric_owner = false;
    std::string base_meta;                             // -S
    std::string compression = "fast";                  // -z
    uint64_t memory_threshold = 0;                     // bytes, 0 = default
    std::string archive;                               // -n
    std::string meta;                                  // -m
    std::string media, name, task, secret;             // -M -N -T -s
    std::string signature, passin, sign_key;           // -g --passin --sign
    std::string restriction_list;                      // -X
    std::string crypto, key_file;                      // -C -k
    std::string update_archive;                        // -u
    std::string update_name;                           // -U
    std::string add_list;                              // --add
    std::string record, restore_archive, destination;  // -R -r -d
    bool replica = false;                              // -E
    std::string granular;                              // -f
    std::string list_path;                             // -l
    int verbosity = 0;                                 // -v
    bool verify = false;
    std::string public_key;  // --public-key
    // Diagnostics about what the command line asked for and the run will not
    // do: flags the form has no use for, pass-through parameters kvfd does
    // not know, malformed -e items. main prints them before the run.
    std::vector<std::string> ignored;

    bool server_mode() const { return !media.empty(); }
};

// Parses argv (without argv[0]). Throws KvfdError with a message naming the
// offending flag for an unknown flag, a missing or invalid value, a missing
// required flag or flags of different forms mixed. A known flag the form
// does not use (-z given to a restore), -E, -T and -s, and -e items kvfd has
// no use for are accepted and each named in Options::ignored.
Options parse_options(std::vector<std::string> const& args);

// Whether the arguments ask for a form that prints the PID line (create,
// add, restore); decided before full parsing so that even a rejected
// command line of those forms starts with it.
bool prints_pid_line(std::vector<std::string> const& args);

// Memory threshold from "--memory-threshold N": N in MiB, or bytes when N is
// at least 1 MiB.
uint64_t memory_threshold_bytes(uint64_t n);

}  // namespace kvfd
