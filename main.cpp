// kv_module_postgresql: the PostgreSQL module of the Kelvara backup system.
// The client daemon starts it once per task; it runs one operation and ends
// with that operation's exit code.

#include <boost/filesystem.hpp>

#include "logging/kv_log.h"
#include "postgresql/core/kv_postgresql_universal.h"

int main(int argc, char** argv) {
    std::string const program = argc > 0 && argv[0] != nullptr ? argv[0] : "kv_module_postgresql";
    std::string const log_path =
        "/opt/kelvara/log/" + boost::filesystem::path(program).filename().string() + ".log";

    // Every message goes to the log file; errors to standard error, the
    // others to standard output.
    KvLogStream::set_default_loggers(KvDestination::File(log_path), KvDestination::Stdout());
    KvLogStream::set_log_level_logger(KvLogLvl::Error, KvDestination::File(log_path), KvDestination::Stderr());

    KvModuleOptions options;
    options.supports_incremental = true;
    options.supports_differential = false;
    options.supports_deduplication = true;
    options.supports_archiving = false;
    options.supports_autonomous = true;
    options.single_operation_per_resource = true;
    options.restriction_list_path = "/opt/kelvara/etc/kelvara_restriction.list.postgresql";

    // Nothing escapes: an exception ends the run with 13 after the module
    // object (its lock, its signal handling) has been cleaned up.
    try {
        KvPostgresqlUniversal module(options);
        if (!module.Init(argc, argv)) {
            KvLogWrapper(KvLogLvl::Error) << "Wrong combination of options" << std::endl;
            return 14;
        }
        return module.Run();
    } catch (...) {
        return static_cast<int>(KvModuleUniversal::unexpected_exception(__PRETTY_FUNCTION__));
    }
}
