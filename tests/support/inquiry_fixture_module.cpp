// Linked into the test build of the module beside main.cpp: before main
// runs, SCSI INQUIRY is answered from the page files of KV_TEST_INQUIRY_DIR
// (inquiry_pages.h) instead of SG_IO, so the Tatlin provider can identify
// loop devices.  Nothing else of the module differs.
#include "tests/support/inquiry_pages.h"

namespace {

bool const installed = (kv_test::install_inquiry_fixture_transport(), true);

}  // namespace
