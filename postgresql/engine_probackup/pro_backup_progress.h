// Turns pg_probackup's "Progress: (i/N)" lines into the progress lines of
// the client daemon's protocol:
//
//     ADD DATA TO ARCHIVE:0                      at the first progress line
//     SEND TASK PROGRESS FROM CLIENT:<percent>   at most every 3 seconds
//
// The first progress line gives the total N (the number after its first
// "/").  Later lines are looked at only when 3 seconds have passed since the
// last one looked at (or since the start); the count i between "(" and "/"
// then gives percent = i / N * 100, held within 0..100 (a later phase of
// the tool may count further than the first total), written in fixed
// notation with 2 significant digits below 10 and 3 from 10 on, at most two
// decimals and no trailing zeros ("0.33", "5.7", "66.7", "100"), and only
// when it differs from the last percentage written by more than 0.001.
// Not thread-safe.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

class ProBackupProgress {
public:
    using Clock = std::chrono::steady_clock;

    // `start`: when the command started; the lines go to `out`.
    ProBackupProgress(std::ostream& out, Clock::time_point start);

    // False when `line` is no progress line (it holds no "Progress:"), true
    // when it was taken as one.  Throws ProBackupException for a first
    // progress line whose total is 0 or missing, std::invalid_argument or
    // std::out_of_range for a count that is no number.
    bool take(std::string const& line, Clock::time_point now);

    // `percent` as written in a progress line (see above).
    static std::string percentText(double percent);

    // The total of the first progress line; 0 before it.
    long long total() const { return total_; }

private:
    std::ostream& out_;
    Clock::time_point last_;
    long long total_ = 0;
    double last_percent_ = 0;
};
