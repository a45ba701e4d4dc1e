// Runs the page incremental's WAL analysis alone over a range of archived
// WAL, so that its time and peak memory can be measured beside pg_waldump's
// (bench/page/run_analysis_bench.sh).
//
//     waldump_analysis_bench PG_WALDUMP ARCHIVE_DIR START_SEGMENT END_SEGMENT DATA_DIR MAJOR

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

#include "postgresql/engine_default/kv_waldump_analysis.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: " << argv[0] << " PG_WALDUMP ARCHIVE_DIR START_SEGMENT END_SEGMENT DATA_DIR MAJOR\n";
        return 2;
    }
    namespace page = kv_postgresql_common::page;
    std::string const data = argv[5];
    page::waldump_params const params{argv[1], argv[2], argv[3], argv[4], {std::atoi(argv[6]), 0}};
    auto const started = std::chrono::steady_clock::now();
    std::set<std::string> changed;
    bool const ok =
        page::analyse_waldump_output(params, {{"1663", data + "/base/"}, {"1664", data + "/global/"}}, changed);
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << (ok ? "ok" : "failed") << " paths=" << changed.size() << " seconds=" << seconds << std::endl;
    return ok ? 0 : 1;
}
