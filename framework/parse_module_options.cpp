// The command line of a module run: the option table, its validity rules,
// the usage text and the module properties.

#include <boost/program_options.hpp>
#include <algorithm>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "framework/module_universal.h"
#include "logging/kv_log.h"

namespace po = boost::program_options;

namespace {

// Used as the routine name in the log lines of the list_operation lambda and of both catch blocks,
// so every message from this parse names the same function.
char const* const kParseSignature =
    "bool KvModuleUniversal::parse_module_options(int, char**, KvModuleOptions&)";

// An unsigned option value.  The library's own conversion accepts "-1" and
// wraps it to 4294967295; here a sign or anything but decimal digits is an
// invalid value.
struct StrictUnsigned {
    // Holds the checked value; it stays 0 only until validate stores a result.
    unsigned value = 0;
};

// Boost.Program_options finds this overload through argument-dependent lookup on StrictUnsigned*,
// so it replaces the library's own conversion for each option declared as
// po::value<StrictUnsigned>(). For example, "-p 8" gives 8, while "-p -1", "-p +3", "-p 0x10" and
// an empty value are all refused by the digit check.
void validate(boost::any& v, std::vector<std::string> const& values, StrictUnsigned*, int) {
    // Throws if the option was already given, so "-p 2 -p 3" is an error instead of the last value
    // winning.
    po::validators::check_first_occurrence(v);
    // Takes the single token of the option and throws if there is not exactly one.
    std::string const& s = po::validators::get_single_string(values);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        throw po::invalid_option_value(s);
    // A string of digits can still be too long for unsigned long long (25 digits, say); stoull
    // then throws out_of_range, which becomes the same invalid-value error below.
    unsigned long long n = 0;
    try {
        n = std::stoull(s);
    } catch (std::exception const&) {
        throw po::invalid_option_value(s);
    }
    // Covers digit strings that fit in unsigned long long but not in unsigned; with a 32-bit
    // unsigned, "4294967296" is refused here.
    if (n > std::numeric_limits<unsigned>::max()) throw po::invalid_option_value(s);
    // Stored as StrictUnsigned, so that parse_module_options reads it back with
    // as<StrictUnsigned>().
    v = boost::any(StrictUnsigned{static_cast<unsigned>(n)});
}

// The string options write straight into fields of `o` when po::notify runs; parallelism,
// memory-threshold and compress have no target and are read from the variables map instead.
// Several options share a field: create-replica, backup, backup-list and create-replica-list all
// write o.resource; restore and apply-replica write o.record_id; archive-name and client-archive
// write o.archive_name.
po::options_description make_option_table(KvModuleOptions& o) {
    // The last two arguments are the line length and the minimum description width used when the
    // table is printed for --help.
    po::options_description d("Options description", 80, 40);
    // clang-format off
    d.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("update-config,u", po::value<std::string>(&o.update_config), "Update configuration file. Format: '<old config>:<new config>:<update config>' (Old config and/or update config may be empty. New config must be)")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("diff,3", "Define diff backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", po::value<std::string>(&o.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", po::value<std::string>(&o.resource), "Backup a resource")
        ("backup-list,B", po::value<std::string>(&o.resource), "Path to a json file containing list of resources to backup")
        ("crypto,C", po::value<std::string>(&o.crypto_algorithm), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", po::value<std::string>(&o.tmp_operation_directory), "Temporary operation directory")
        ("create-replica-list,E", po::value<std::string>(&o.resource), "Path to a json file containing list of resources to replicate")
        ("module-params,e", po::value<std::string>(&o.module_params), "Module parameters")
        ("archive-to-patch,i", po::value<std::string>(&o.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", po::value<std::string>(&o.key_file), "Crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
        ("media-server,m", po::value<std::string>(&o.media_server), "Define media server")
        ("archive-name,n", po::value<std::string>(&o.archive_name), "Define created archive name")
        ("meta-file,M", po::value<std::string>(&o.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<StrictUnsigned>(), "Parallelism")
        ("apply-replica,R", po::value<std::string>(&o.record_id), "Apply replica record ID")
        ("restore,r", po::value<std::string>(&o.record_id), "Restore record ID")
        ("reference-snapshot,s", po::value<std::string>(&o.reference_snapshot), "Reference snapshot")
        ("task-id,T", po::value<std::string>(&o.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<int>(), "Compress")
        ("granular-list,f", po::value<std::string>(&o.granular_list), "List of files for granular restore")
        ("granular-entities,g", po::value<std::string>(&o.granular_entities), "List of entities for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", "List restore parameters")
        ("memory-threshold,G", po::value<StrictUnsigned>(), "Allowed amount of memory")
        ("delete_from_client_defined_storage", po::value<std::string>(&o.client_defined_storage_json), "Delete the backup according to the json content from client defined storage")
        ("verify_in_client_defined_storage", "Verify the backup according to the json content in client defined storage")
        ("need_esign", "Check if esign info is needed for operation")
        ("sign_hash", po::value<std::string>(&o.sign_hash), "Signature hash")
        ("esign", po::value<std::string>(&o.esign_json), "Signature json")
        ("client-archive", po::value<std::string>(&o.archive_name), "Archive name for client restore.")
        ("part-filename,F", po::value<std::string>(&o.part_filename), "Part of the file name with secret.")
        ("SECRET_IDS,S", po::value<std::string>(&o.secret_ids), "List of secret methods.");
    // clang-format on
    return d;
}

// A linear search; an empty list gives false.
bool one_of(unsigned op, std::initializer_list<unsigned> ops) {
    for (unsigned o : ops)
        if (o == op) return true;
    return false;
}

// The text of a command-line error.  The library fills in its message by
// replacing each "%name%" token until none is left, so a word that holds the
// token it replaces ("-p %value%") would never finish.  The message is
// therefore made again from the command line with every "%" swapped for a
// byte that no token holds, and swapped back.
std::string option_error_text(int argc, char** argv) {
    // A control byte stands in for '%' while the library builds its message.
    char const kPercent = '\x1f';
    // The words are copied so that argv itself is left unchanged; safe_argv points into `words`,
    // so `words` must outlive the parse.
    std::vector<std::string> words(argv, argv + argc);
    for (auto& w : words) std::replace(w.begin(), w.end(), '%', kPercent);
    std::vector<char*> safe_argv;
    for (auto& w : words) safe_argv.push_back(w.data());
    // Ends the array with a null entry, as argv itself ends.
    safe_argv.push_back(nullptr);
    // The second parse writes its bound values into a throwaway object, so the caller's options
    // are not written a second time.
    KvModuleOptions scratch;
    try {
        po::variables_map vm;
        // Uses the same table and the same empty positional description as the first parse, so the
        // same error is thrown again, now over the swapped words.
        po::store(po::command_line_parser(argc, safe_argv.data())
                      .options(make_option_table(scratch))
                      .positional(po::positional_options_description())
                      .run(),
                  vm);
        po::notify(vm);
    } catch (std::exception const& e) {
        std::string text = e.what();
        // Restores every '%', so that the message shows the words as the user typed them.
        std::replace(text.begin(), text.end(), kPercent, '%');
        return text;
    }
    // Reached only if the second parse throws nothing.
    return "invalid command line";
}

}  // namespace

// Parses argv into the variables map and into `o`, then settles the operation in a fixed order:
// help first, then the exclusive table, then backup, lists, restore and replicas, and finally the
// modifier options, each checked against the operation chosen so far. Returns true after help or a
// valid combination. Many of the conflicts return false without logging anything.
bool KvModuleUniversal::parse_module_options(int argc, char** argv, KvModuleOptions& o) {
    // argv[0] can be null when argc is 0, so the program name falls back to "".
    o.program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    // With no options at all, only the usage text is printed and false is returned.
    if (argc <= 1) {
        usage(o.program_name);
        return false;
    }

    try {
        po::options_description table = make_option_table(o);
        po::variables_map vm;
        // No positional arguments: a stray word (an unquoted path with a
        // space, say) is an error rather than silently dropped.
        po::positional_options_description no_positionals;
        // store throws on an unknown option, a missing value or a bad StrictUnsigned; notify then
        // fills the bound fields. Because notify runs before any of the checks, the fields of `o`
        // hold their values even when false is returned later.
        po::store(po::command_line_parser(argc, argv).options(table).positional(no_positionals).run(), vm);
        po::notify(vm);
        // Present only when validate accepted the value; otherwise o.parallelism keeps its prior
        // value.
        if (vm.count("parallelism")) o.parallelism = vm["parallelism"].as<StrictUnsigned>().value;
        if (vm.count("memory-threshold"))
            o.memory_threshold = vm["memory-threshold"].as<StrictUnsigned>().value;

        auto has = [&vm](char const* name) { return vm.count(name) > 0; };
        // The operation is worked on as a number and stored back whatever
        // the outcome, as later steps and callers look at it.
        unsigned op = o.operation;
        // Declared inside the try block, so its destructor writes `op` back on every return and
        // also while an exception unwinds to the catch blocks.
        struct StoreBack {
            unsigned& op;
            KvModuleOptions& o;
            ~StoreBack() { o.operation = static_cast<KvModuleOperations>(op); }
        } store_back{op, o};
        // Overwrites unconditionally; it is used where an earlier backup-type query may be
        // replaced.
        auto set_op = [&op](unsigned value) { op = value; };
        // An exclusive operation option: only one of them may select the operation.
        auto exclusive = [&op](unsigned value) {
            // Refuses whenever any operation is already set, including a value that was in
            // o.operation before the parse. For example, "-V -t" sets version first, so
            // check-client fails.
            if (op != OP_NONE) return false;
            op = value;
            return true;
        };

        // Help is honoured before any conflict check; help_requested_ lets the caller tell this
        // true apart from a parsed operation.
        if (has("help")) {
            help_requested_ = true;
            usage(o.program_name);
            std::cout << table << std::endl;
            return true;
        }

        // Operations that exclude every other.
        struct Exclusive {
            char const* option;
            unsigned operation;
            // Only full, incr and diff set a backup type.
            unsigned backup_type;  // 0: leave unchanged
        };
        // The table order decides which option claims the operation; the next one that is present
        // fails exclusive().
        static Exclusive const exclusives[] = {
            {"version", OP_VERSION, 0},
            {"update-config", OP_UPDATE_CONFIG, 0},
            {"list-headers", OP_LIST_HEADERS, 0},
            {"list-all-resource--with-headers", OP_LIST_ALL_RESOURCES_WITH_HEADERS, 0},
            {"delete_from_client_defined_storage", OP_DELETE_FROM_CLIENT_DEFINED_STORAGE, 0},
            {"verify_in_client_defined_storage", OP_VERIFY_IN_CLIENT_DEFINED_STORAGE, 0},
            {"show-backup-options", OP_SHOW_BACKUP_OPTIONS, 0},
            {"show-module-properties", OP_SHOW_MODULE_PROPERTIES, 0},
            {"check-client", OP_CHECK_CLIENT, 0},
            {"list-all-resource", OP_LIST_ALL_RESOURCES, 0},
            {"full", OP_BACKUP_TYPE_QUERY, KV_BACKUP_FULL},
            {"incr", OP_BACKUP_TYPE_QUERY, KV_BACKUP_INCREMENTAL},
            {"diff", OP_BACKUP_TYPE_QUERY, KV_BACKUP_DIFFERENTIAL},
            {"is-dedup-supported", OP_IS_DEDUP_SUPPORTED, 0},
        };
        // For example, "-1 -b res" first sets OP_BACKUP_TYPE_QUERY and the full backup type here;
        // the backup check below then replaces the query with OP_BACKUP. "-1 -2" fails on the
        // second entry.
        for (auto const& e : exclusives) {
            if (!has(e.option)) continue;
            if (!exclusive(e.operation)) return false;
            if (e.backup_type != 0) o.backup_type = e.backup_type;
        }

        // Computed once, after the exclusive table and before any operation below can change op.
        bool const query_or_none = op == OP_NONE || op == OP_BACKUP_TYPE_QUERY;
        if (has("backup")) {
            if (!query_or_none) return false;
            set_op(OP_BACKUP);
            if (o.resource.empty()) {
                KvLogWrapper(KvLogLvl::Error) << "Resource is empty" << std::endl;
                return false;
            }
        }
        // Uses o.resource as the path of a JSON file and parses it into o.resource_list; it fails
        // when another operation, other than a backup-type query, was already chosen.
        auto list_operation = [&](unsigned value) {
            if (op != OP_NONE && op != OP_BACKUP_TYPE_QUERY) return false;
            set_op(value);
            if (o.resource.empty()) {
                KvLogWrapper(KvLogLvl::Error) << kParseSignature << ": resource is empty" << std::endl;
                return false;
            }
            if (!o.resource_list.parse_json_file(o.resource)) {
                KvLogWrapper(KvLogLvl::Error)
                    << kParseSignature << ": can't parse json file: " << o.resource << std::endl;
                return false;
            }
            return true;
        };
        // If -b is also given, op is already OP_BACKUP here, so list_operation refuses.
        if (has("backup-list") && !list_operation(OP_BACKUP_LIST)) return false;
        if (has("restore")) {
            // A backup-type query is not accepted before restore either: "-1 -r id" fails.
            if (!exclusive(OP_RESTORE)) return false;
            if (o.record_id.empty()) {
                KvLogWrapper(KvLogLvl::Error) << "You must define restore object, record ID in server "
                                                 "mode or archive file for authonomous mode"
                                              << std::endl;
                return false;
            }
        }
        if (has("apply-replica")) {
            if (!exclusive(OP_APPLY_REPLICA)) return false;
            if (o.record_id.empty()) {
                KvLogWrapper(KvLogLvl::Error) << "Record ID is empty" << std::endl;
                return false;
            }
        }
        if (has("create-replica")) {
            // The same rule as list_operation, without the JSON file.
            if (op != OP_NONE && op != OP_BACKUP_TYPE_QUERY) return false;
            set_op(OP_CREATE_REPLICA);
            if (o.resource.empty()) {
                KvLogWrapper(KvLogLvl::Error) << "Resource is empty" << std::endl;
                return false;
            }
        }
        if (has("create-replica-list") && !list_operation(OP_CREATE_REPLICA_LIST)) return false;

        // Given alone, it selects OP_AUTONOMOUS. Given with another operation, it only sets a
        // flag, and only for backup, backup list or restore without a media server.
        if (has("autonomous")) {
            if (op == OP_NONE) {
                set_op(OP_AUTONOMOUS);
            } else {
                if (!one_of(op, {OP_BACKUP, OP_BACKUP_LIST, OP_RESTORE})) return false;
                // The media-server block below checks the same pair; when both options are given,
                // this check is the one that fires.
                if (!o.media_server.empty()) {
                    KvLogWrapper(KvLogLvl::Error)
                        << "Can't use media server with autonomous mode" << std::endl;
                    return false;
                }
                o.autonomous = true;
            }
        }
        if (has("tmp-operation-directory")) {
            // These lists compare op with raw operation numbers, so they must be kept in step with
            // the operation enumeration. For apply-replica, the -d directory also becomes the
            // replica destination.
            if (!one_of(op, {9, 10, 11, 12, 13, 20, 14})) return false;
            if (op == OP_APPLY_REPLICA) o.replica_destination = o.tmp_operation_directory;
        }
        if (has("module-params") && !one_of(op, {9, 10, 11, 14, 12, 13, 21, 20})) return false;
        if (has("compress")) {
            if (!one_of(op, {9, 10, 11, 14, 12, 13})) return false;
            int const z = vm["compress"].as<int>();
            // A value outside 1..4 silently becomes 1: "-z 7" gives 1, "-z 3" gives 3. A value
            // that is not an integer, such as "-z abc", throws from the library and reaches the
            // catch below.
            o.compress = (z < 1 || z > 4) ? 1 : static_cast<unsigned>(z);
        }
        if (has("local-restrictions")) {
            if (!one_of(op, {9, 10, 12, 13})) return false;
            o.local_restrictions = true;
        }
        if (has("archive-name") && !one_of(op, {9, 10, 12, 13})) return false;
        if (has("is-archiving-supported")) {
            if (op == OP_NONE) {
                set_op(OP_IS_ARCHIVING_SUPPORTED);
            } else {
                // Archiving needs the full backup type: "-1 -b r -a" passes, "-2 -b r -a" fails.
                // backup_type comes from the exclusive table or from its prior value in `o`.
                if (!one_of(op, {OP_BACKUP, OP_BACKUP_LIST}) || o.backup_type != KV_BACKUP_FULL)
                    return false;
                o.archiving_mode = true;
                std::cout << "Archiving mode: the module '" << o.program_name
                          << "' will delete the resource after the task is completed" << std::endl;
            }
        }
        if (has("reference-snapshot")) {
            if (!one_of(op, {OP_BACKUP, OP_BACKUP_LIST})) return false;
            // backup_type here is already final, since full, incr and diff were all handled in the
            // exclusive table.
            if (o.backup_type == KV_BACKUP_FULL) {
                KvLogWrapper(KvLogLvl::Error)
                    << "Reference snapshot cannot be defined for full backup." << std::endl;
                return false;
            }
        }
        if (has("media-server")) {
            if (!one_of(op, {9, 10, 11, 14, 12, 13})) return false;
            if (o.autonomous) {
                KvLogWrapper(KvLogLvl::Error)
                    << "Can't use a media server with autonomous mode" << std::endl;
                return false;
            }
        }
        if (has("task-id")) {
            // Since notify has already filled o.media_server, the order on the command line does
            // not matter: "-T 5 -m host" is accepted. Operations 20 and 21 and autonomous runs
            // need no media server.
            if (!one_of(op, {9, 10, 11, 14, 12, 13, 20, 21})) {
                KvLogWrapper(KvLogLvl::Error)
                    << "Operation " << op << " incompatible with task ID" << std::endl;
                return false;
            }
            if (o.media_server.empty() && !one_of(op, {20, 21}) && !o.autonomous) {
                KvLogWrapper(KvLogLvl::Error)
                    << "You must define media-server before task ID" << std::endl;
                return false;
            }
        }
        // A granular list without restore is refused even when no operation was chosen.
        if (has("granular-list") && op != OP_RESTORE) {
            KvLogWrapper(KvLogLvl::Error)
                << "The '-r' option must also be specified for granular restore" << '\n'
                << std::endl;
            return false;
        }
        // Outside these operations --dgst is silently ignored rather than refused.
        if (has("dgst") && one_of(op, {9, 10, 12, 13})) o.generate_signature = true;
        // Checked last, so any operation chosen above makes -o fail.
        if (has("restore-parameters") && !exclusive(OP_RESTORE_PARAMETERS)) return false;
        if (has("need_esign")) o.need_esign = true;

        // Runs only on the success path, after every check has passed.
        parce_param_string();
        return true;
    } catch (po::error_with_option_name const&) {
        // Only errors that carry an option name have their message rebuilt through
        // option_error_text; any other exception is logged with its own what() text.
        KvLogWrapper(KvLogLvl::Error) << kParseSignature << ": " << option_error_text(argc, argv) << std::endl;
        return false;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << kParseSignature << ": " << e.what() << std::endl;
        return false;
    }
}

// Prints the fixed lines first and then the module's own usage_custom() text, flushing once at the
// end.
void KvModuleUniversal::usage(std::string const& program_name) {
    static char const* const lines[] = {
        "       -V (show version)",
        "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)",
        "       -1 (Full backup supported? It returns 0 if yes)",
        "       -2 (Incremental backup supported? It returns 0 if yes)",
        "       -3 (Differential backup supported? It returns 0 if yes)",
        "       -D (Is client-side deduplication supported? It returns 0 if yes",
        "       -a (Does module support archiving? It returns 0 if yes",
        "       -h (this message)",
        "       -c (list header labels if module is not browsable)",
        "       -l (list all resources at this client without headers if module is not browsable)",
        "       -L (list all resources at this client with headers if module is not browsable)",
        "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m "
        "media_server -T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p "
        "parallelism ] [ -a ] (create full backup or make archiving with -a option )",
        "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m "
        "media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z "
        "compress_type ] [ -j ] [ -p parallelism ] (create incremental backup)",
        "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m "
        "media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z "
        "compress_type ] [ -j ] [ -p parallelism ] (create differential backup)",
        "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p "
        "parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)",
        "       -t (check the ability to run the module on this client)",
        "       --show-backup-options (show supported module special backup options)",
        "       --show-module-properties",
        "       -o (List restore options)",
        "       --autonomous (Autonomous mode supported? It returns 0 if yes)",
        "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best",
        "       Remote replication: ",
        "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d "
        "tmp_operation_directory -m media_server -T task_id -n archive_name [ -p parallelism ] "
        "(create replica) ",
        "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d "
        "destination_resource -m media_server [ -p parallelism ] (apply remote replica)",
    };
    std::cout << "This utility is a part of Kelvara project\n";
    std::cout << "Version: " << get_full_module_version() << "\n";
    std::cout << "Usage: " << program_name << "\n";
    for (char const* line : lines) std::cout << line << "\n";
    usage_custom();
    std::cout.flush();
}

// Reads the stored options_, not the options object passed to parse_module_options; the last line
// is printed without a trailing newline, and the output is flushed.
void KvModuleUniversal::module_properties() {
    auto yes_no = [](bool b) { return b ? "true" : "false"; };
    KvModuleOptions const& o = options_;
    std::cout << "Module properties:\n\n"
              << "Only one data source backup operation is allowed at one time       : "
              << yes_no(o.single_operation_per_resource) << "\n"
              << "Does the module support working in the client's autonomous mode    : "
              << yes_no(o.supports_autonomous) << "\n"
              << "Does the module support incremental backup                         : "
              << yes_no(o.supports_incremental) << "\n"
              << "Does the module support differential backup                        : "
              << yes_no(o.supports_differential) << "\n"
              << "Does this module support deduplication                             : "
              << yes_no(o.supports_deduplication) << "\n"
              << "Does this module support archiving                                 : "
              << yes_no(o.supports_archiving) << "\n"
              << "Location of the restriction list                                   : "
              << o.restriction_list_path;
    std::cout.flush();
}
