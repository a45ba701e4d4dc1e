// Framework steps whose implementation is not part of this build yet.  Each
// one fails with an Error naming itself, so that no operation reports a
// success it has not earned.

#include "framework/module_universal.h"
#include "logging/kv_log.h"

namespace {

bool not_available(char const* routine) {
    KvLogWrapper(KvLogLvl::Error) << routine << ": not available in this build of the module" << std::endl;
    return false;
}

}  // namespace

bool KvModuleUniversal::upgrade_config() { return not_available(__PRETTY_FUNCTION__); }

