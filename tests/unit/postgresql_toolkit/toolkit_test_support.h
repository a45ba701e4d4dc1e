// Helpers shared by the server toolkit tests: capturing log lines (Info and
// more important).
#pragma once

#include "tests/support/log_capture.h"

namespace kv_toolkit_test {

using LogCapture = kv_test::LogCapture;

}  // namespace kv_toolkit_test
