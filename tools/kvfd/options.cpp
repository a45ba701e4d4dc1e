/*
 * Turns kvfd's argument list into Options. Each flag is applied through a table of setters. The
 * form is then chosen from which flags were seen, and that form's required flags are checked.
 * Flags or -e items the form will not use are recorded in Options::ignored rather than rejected.
 * The seen map filled during the loop is what both the form checks and note_ignored read, so it
 * must be complete before either runs. Every numeric value goes through parse_number, which bounds
 * it.
 */
#include "options.h"

#include <functional>
#include <map>

#include "errors.h"

namespace kvfd {

namespace {

// Accepts only plain decimal digits, with no sign or spaces. At most 19 digits keeps n below
// 10^19, inside the uint64_t range of about 1.8×10^19, so the accumulation cannot wrap before the
// range check. Example: -b 100 gives n 100, below lo 512, and the error names the range
// 512..67108864.
uint64_t parse_number(std::string const& flag, std::string const& v, uint64_t lo, uint64_t hi) {
    uint64_t n = 0;
    if (v.empty() || v.size() > 19) throw KvfdError("invalid value \"" + v + "\" for " + flag);
    for (char c : v) {
        if (c < '0' || c > '9') throw KvfdError("invalid value \"" + v + "\" for " + flag);
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < lo || n > hi)
        throw KvfdError("value " + v + " for " + flag + " is out of range " + std::to_string(lo) +
                        ".." + std::to_string(hi));
    return n;
}

// Returns every field, empty ones included: "a,,b" gives "a", "", "b", and an empty string gives
// one empty field, so callers drop empty items themselves.
std::vector<std::string> split(std::string const& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        // When no separator is left, at is npos and the count at - start is huge, so substr takes
        // the rest of the string.
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

void require(bool ok, std::string const& message) {
    if (!ok) throw KvfdError(message);
}

// Each form: what it does (for the diagnostics) and the flags it reads.
// Any other known flag is accepted (the module writes one head for several
// forms) and named as ignored.
struct FormUse {
    Mode mode;
    char const* doing;
    char const* flags;  // separated by spaces
};
// Per form, the flags it acts on; uses_flag reads these strings, and note_ignored names every
// given flag missing from its form's string.
constexpr FormUse kForms[] = {
    {Mode::Create, "creating",
     "-a -2 -5 -b -c -p -e -x -X --numeric-owner -S -z --memory-threshold -n -m -M -N -T -s -g "
     "--passin --sign -C -k"},
    {Mode::Add, "adding",
     "-a -2 -5 -b -u -U --add -M -T -s -m -p -e -x -X --numeric-owner -z --memory-threshold -g "
     "--passin --sign -C -k"},
    {Mode::Restore, "restoring", "-a -2 -5 -b -r -R -M -T -s -m -d -C -k -E -p -f -e"},
    {Mode::List, "listing", "-l -v -C -k"},
    {Mode::Verify, "verifying", "-n -g --verify --public-key"},
};

// All five Mode values have an entry, so the throw is reached only for a value outside the table.
FormUse const& form_use(Mode m) {
    for (auto const& f : kForms)
        if (f.mode == m) return f;
    throw KvfdError("unknown form");
}

bool uses_flag(Mode m, std::string const& flag) {
    // Both the list and the flag are padded with spaces so that only whole names match: " -n " is
    // not found in " --numeric-owner ".
    return (std::string(" ") + form_use(m).flags + " ").find(" " + flag + " ") != std::string::npos;
}

// The -e items kvfd reads: worker_parallelism (threads, when -p is absent)
// and memory_threshold (as --memory-threshold, when that is absent); a
// restore has no use for the memory bound.
bool parameter_used(Mode m, std::string const& key) {
    if (key == "worker_parallelism") return m != Mode::List && m != Mode::Verify;
    if (key == "memory_threshold") return m == Mode::Create || m == Mode::Add;
    return false;
}

// Names in o.ignored everything the command line gave that the run will
// not act on.
void note_ignored(Options& o, std::map<std::string, bool> const& seen) {
    // seen holds only flags that were given, each mapped to true.
    std::string const doing = form_use(o.mode).doing;
    for (auto const& [flag, given] : seen)
        if (given && !uses_flag(o.mode, flag))
            o.ignored.push_back(flag + " is not used when " + doing + "; ignored");
    if (uses_flag(o.mode, "-e")) {
        for (auto const& [key, value] : o.extra) {
            (void)value;
            if (parameter_used(o.mode, key)) continue;
            // Create reads both known items, so this tells an item kvfd knows but this form skips
            // from one kvfd never reads.
            bool known = parameter_used(Mode::Create, key);
            o.ignored.push_back("-e " + key + " is not used " +
                                (known ? "when " + doing : std::string("by kvfd")) + "; ignored");
        }
    }
    // Restore lists -E, so the loop above does not name it; this note tells the user it has no
    // effect there.
    if (seen.count("-E") && o.mode == Mode::Restore)
        o.ignored.push_back("-E changes nothing: a replica's archive is restored like any other");
    // -T is in the create, add and restore lists, so the loop never names it; this note says it is
    // accepted but unused.
    if (seen.count("-T") && uses_flag(o.mode, "-T"))
        o.ignored.push_back("-T " + o.task +
                            " and the task secret are not used: the local media store needs no "
                            "authentication");
    // -C nocrypt without -k passes the pairing check in parse_options; when -k is given as well,
    // it is named here.
    if (seen.count("-k") && seen.count("-C") && o.crypto == "nocrypt")
        o.ignored.push_back("-k is not used with -C nocrypt; ignored");
}

}  // namespace

// Example: 512 gives 512 << 20 = 536870912 bytes, while 2097152 (at least 1048576) is taken as
// bytes unchanged; 0 stays 0, the default.
uint64_t memory_threshold_bytes(uint64_t n) {
    return n >= (1u << 20) ? n : n << 20;
}

// Scans the raw arguments without parsing them, so a command line that parse_options later rejects
// still gets the PID line unless it holds -l or --verify.
bool prints_pid_line(std::vector<std::string> const& args) {
    for (auto const& a : args)
        if (a == "-l" || a == "--verify") return false;
    return true;
}

Options parse_options(std::vector<std::string> const& args) {
    Options o;
    std::map<std::string, bool> seen;
    using Setter = std::function<void(std::string const&)>;
    // Flags that take a value, each setter writing its Options field; a flag given twice keeps its
    // last value, except -x, which accumulates. The lambdas capture o by reference and are used
    // only within this call.
    std::map<std::string, Setter> valued = {
        {"-a", [&](auto const& v) { o.hash_family = v; }},
        {"-b",
         [&](auto const& v) {
             o.block_size = static_cast<uint32_t>(parse_number("-b", v, 512, 64u << 20));
         }},
        {"-c", [&](auto const& v) { o.source = v; }},
        {"-p",
         [&](auto const& v) {
             o.threads = static_cast<int>(parse_number("-p", v, 0, 1024));
             o.threads_given = true;
         }},
        {"-e",
         [&](auto const& v) {
             // -e takes a comma list of NAME:VALUE items split at the first colon, so a value may
             // itself hold colons; empty items are dropped.
             for (auto const& item : split(v, ',')) {
                 size_t colon = item.find(':');
                 if (item.empty()) continue;
                 if (colon == std::string::npos) {
                     // Pass-through parameters only tune the tool: a
                     // malformed one is not worth failing a backup for.
                     o.ignored.push_back("ignoring -e item \"" + item + "\" (expected NAME:VALUE)");
                     continue;
                 }
                 o.extra.emplace_back(item.substr(0, colon), item.substr(colon + 1));
             }
         }},
        {"-x",
         [&](auto const& v) {
             for (auto const& p : split(v, ','))
                 if (!p.empty()) o.excludes.push_back(p);
         }},
        {"-S", [&](auto const& v) { o.base_meta = v; }},
        {"-z", [&](auto const& v) { o.compression = v; }},
        {"--memory-threshold",
         [&](auto const& v) {
             o.memory_threshold =
                 memory_threshold_bytes(parse_number("--memory-threshold", v, 0, 1ull << 40));
         }},
        {"-n", [&](auto const& v) { o.archive = v; }},
        {"-m", [&](auto const& v) { o.meta = v; }},
        {"-M", [&](auto const& v) { o.media = v; }},
        {"-N", [&](auto const& v) { o.name = v; }},
        {"-T", [&](auto const& v) { o.task = v; }},
        {"-s", [&](auto const& v) { o.secret = v; }},
        {"-g", [&](auto const& v) { o.signature = v; }},
        {"--passin", [&](auto const& v) { o.passin = v; }},
        {"--sign", [&](auto const& v) { o.sign_key = v; }},
        {"-X", [&](auto const& v) { o.restriction_list = v; }},
        {"-C", [&](auto const& v) { o.crypto = v; }},
        {"-k", [&](auto const& v) { o.key_file = v; }},
        {"-u", [&](auto const& v) { o.update_archive = v; }},
        {"-U", [&](auto const& v) { o.update_name = v; }},
        {"--add", [&](auto const& v) { o.add_list = v; }},
        {"-R", [&](auto const& v) { o.record = v; }},
        {"-r", [&](auto const& v) { o.restore_archive = v; }},
        {"-d", [&](auto const& v) { o.destination = v; }},
        {"-f", [&](auto const& v) { o.granular = v; }},
        {"-l", [&](auto const& v) { o.list_path = v; }},
        {"-v", [&](auto const& v) { o.verbosity = static_cast<int>(parse_number("-v", v, 0, 9)); }},
        {"--public-key", [&](auto const& v) { o.public_key = v; }},
    };
    // Flags without a value; -2 and -5 both set long_digest, so the one given last wins.
    std::map<std::string, std::function<void()>> flags = {
        {"-2", [&] { o.long_digest = false; }},
        {"-5", [&] { o.long_digest = true; }},
        {"--numeric-owner", [&] { o.numeric_owner = true; }},
        {"-E", [&] { o.replica = true; }},
        {"--verify", [&] { o.verify = true; }},
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i], value;
        bool inline_value = false;
        // Only long options take the --flag=value form; the value is everything after the first
        // '='.
        if (flag.rfind("--", 0) == 0 && flag.find('=') != std::string::npos) {
            value = flag.substr(flag.find('=') + 1);
            flag = flag.substr(0, flag.find('='));
            inline_value = true;
        }
        // A valueless flag written with =value is not handled here and then fails the valued
        // lookup as an unknown option, as --verify=1 does.
        if (auto f = flags.find(flag); f != flags.end() && !inline_value) {
            f->second();
            seen[flag] = true;
            continue;
        }
        auto v = valued.find(flag);
        if (v == valued.end()) throw KvfdError("unknown option \"" + args[i] + "\"");
        if (!inline_value) {
            // Otherwise the value is the next argument whatever it looks like, so "-n -m" takes
            // "-m" as the archive name.
            if (i + 1 >= args.size()) throw KvfdError("option " + flag + " needs a value");
            value = args[++i];
        }
        v->second(value);
        seen[flag] = true;
    }

    // -e items that tune this tool; the others are accepted and ignored.
    for (auto const& [k, v] : o.extra) {
        // An -e worker_parallelism applies only when -p was not given, and memory_threshold only
        // while the threshold is still 0, so a nonzero --memory-threshold takes precedence.
        if (k == "worker_parallelism" && !o.threads_given && !v.empty())
            o.threads = static_cast<int>(parse_number("-e worker_parallelism", v, 0, 1024));
        if (k == "memory_threshold" && o.memory_threshold == 0 && !v.empty())
            o.memory_threshold =
                memory_threshold_bytes(parse_number("-e memory_threshold", v, 0, 1ull << 40));
    }

    auto has = [&](char const* f) { return seen.count(f) > 0; };
    // Server variants of restore, add and create need the media, task and secret flags plus -m.
    auto server_fields = [&](char const* form) {
        require(has("-M") && has("-T") && has("-s"),
                std::string(form) + " to a media server needs -M, -T and -s");
        require(has("-m"), std::string(form) + " to a media server needs -m META");
    };
    // The form is chosen in this order: --verify outranks -l, which outranks any restore flag,
    // then add, then -c. A restore flag together with -c or --add is therefore picked as a restore
    // and rejected by its check below.
    if (o.verify) {
        o.mode = Mode::Verify;
        require(has("-n") && has("-g") && has("--public-key"),
                "--verify needs -n ARCHIVE, -g SIG and --public-key KEY");
    } else if (has("-l")) {
        o.mode = Mode::List;
    } else if (has("-d") || has("-r") || has("-R")) {
        o.mode = Mode::Restore;
        require(has("-d"), "restore needs -d DIRECTORY");
        // has("-r") != has("-R") demands exactly one of the two.
        require(has("-r") != has("-R"), "restore needs exactly one of -r ARCHIVE and -R RECORD");
        if (has("-R")) server_fields("restore");
        require(!has("-c") && !has("--add"), "restore cannot be combined with -c or --add");
    } else if (has("--add") || has("-u") || has("-U")) {
        o.mode = Mode::Add;
        require(has("--add"), "adding needs --add LISTFILE");
        require(has("-u") != has("-U"), "adding needs exactly one of -u ARCHIVE and -U NAME");
        if (has("-U")) server_fields("adding");
        require(!has("-c"), "adding cannot be combined with -c");
    } else if (has("-c")) {
        o.mode = Mode::Create;
        require(has("-n") != has("-M"),
                "create needs exactly one destination: -n ARCHIVE or -M MEDIA");
        if (has("-n")) require(has("-m"), "create needs -m META");
        if (has("-M")) {
            server_fields("create");
            require(has("-N"), "create to a media server needs -N NAME");
        }
    } else {
        throw KvfdError(
            "nothing to do: give -c (create), --add (add), -d (restore), -l (list) or --verify");
    }
    // For list and verify, -g stands alone; in the forms that write an archive, -g names the
    // signature to produce and so needs --sign.
    if (has("-g") && o.mode != Mode::Verify && o.mode != Mode::List)
        require(has("--sign"), "-g SIG needs --sign PRIVATEKEY");
    if (has("--sign")) require(has("-g"), "--sign needs -g SIG");
    // -C and -k must come together, except that -C nocrypt may stand alone.
    require(has("-C") == has("-k") || (has("-C") && !o.crypto.empty() && o.crypto == "nocrypt"),
            "-C ALGORITHM and -k KEYFILE go together");
    // Runs last, once o.mode is known, because which flags count as ignored depends on the form.
    note_ignored(o, seen);
    return o;
}

}  // namespace kvfd
