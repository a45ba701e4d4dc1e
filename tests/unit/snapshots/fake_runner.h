// A command runner that answers in the operating system's place: it records
// every command and answers the first rule whose prefix the command has.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "snapshots/snapshot.h"

namespace kv_test {

struct FakeRunner {
    struct Rule {
        std::string prefix;
        unsigned code;
        std::string output;
    };
    std::vector<Rule> rules;
    std::vector<std::string> commands;
    unsigned unmatched_code = 127;

    void answer(std::string prefix, unsigned code, std::string output = "") {
        rules.push_back(Rule{std::move(prefix), code, std::move(output)});
    }
    // The runner to give a provider; the fake must outlive it.
    SnapshotCommandRunner runner() {
        return [this](std::string const& command, std::string& output) {
            commands.push_back(command);
            for (Rule const& r : rules) {
                if (command.compare(0, r.prefix.size(), r.prefix) == 0) {
                    output += r.output;
                    return r.code;
                }
            }
            return unmatched_code;
        };
    }
};

}  // namespace kv_test
