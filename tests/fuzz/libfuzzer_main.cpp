// libFuzzer's entry point over one target's entry function, chosen at
// compile time with -DKV_FUZZ_ENTRY=fuzz_<name>.
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kv_fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return KV_FUZZ_ENTRY(data, size); }
