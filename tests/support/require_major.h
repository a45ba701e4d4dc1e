// Tests that need the server programs of another PostgreSQL major:
//
//     TEST(Thing, OnFourteen) {
//         KV_REQUIRE_MAJOR(14);
//         ...
//
// skips the test (KV_ALLOW_MISSING_PG_MAJORS=1) or fails it when the
// programs of the major are not installed (kv_test::missing_major).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pg_cluster.h"

#define KV_REQUIRE_MAJOR(major)                                                 \
    do {                                                                        \
        std::string const kv_missing_ = kv_test::missing_major(major);          \
        if (!kv_missing_.empty()) {                                             \
            if (kv_test::missing_majors_allowed()) GTEST_SKIP() << kv_missing_; \
            FAIL() << kv_missing_;                                              \
        }                                                                       \
    } while (false)
