/*
 * Reads pg_probackup's progress lines and writes the client protocol lines described in the
 * header. take keeps three pieces of state between calls: the first line's total, the time of the
 * last line it sampled, and the last percentage it wrote. Lines must therefore come in order from
 * a single run of the tool.
 */
#include "postgresql/engine_probackup/pro_backup_progress.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include "postgresql/engine_probackup/pro_backup_exception.h"

namespace {

// The decimal digits of `text` from `pos` on, as a number; 0 without any.
long long leading_number(std::string const& text, size_t pos) {
    long long value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        // The bound (max - 9) / 10 guarantees that value * 10 + 9 still fits, so a too-long number
        // throws instead of wrapping around.
        if (value > (std::numeric_limits<long long>::max() - 9) / 10) throw std::out_of_range("progress total is too large");
        value = value * 10 + (text[pos] - '0');
    }
    return value;
}

}  // namespace

ProBackupProgress::ProBackupProgress(std::ostream& out, Clock::time_point start) : out_(out), last_(start) {}

bool ProBackupProgress::take(std::string const& line, Clock::time_point now) {
    if (line.find("Progress:") == std::string::npos) return false;
    // Only the first progress line sets the total: "Progress: (1/2000)" gives 2000 and writes the
    // "0" start line, with no percentage.
    if (total_ == 0) {
        size_t const slash = line.find('/');
        if (slash != std::string::npos) total_ = leading_number(line, slash + 1);
        if (total_ == 0)
            throw ProBackupException("The progress in the pg_probackup utility could not be calculated correctly");
        out_ << "ADD DATA TO ARCHIVE:" << "0" << std::endl;
        return true;
    }
    // A line within 3 seconds of the last sampled one still returns true, so the caller keeps it
    // out of the captured output.
    if (now - last_ < std::chrono::seconds(3)) return true;
    last_ = now;
    size_t const open = line.find('(');
    size_t const slash = line.find('/');
    if (open == std::string::npos || slash == std::string::npos || open > slash) return true;
    // "(500/2000)" gives 500 / 2000 * 100 = 25; a later phase counting to 2500 is clamped to 100.
    double const current = std::stod(line.substr(open + 1, slash - open - 1));
    double const percent = std::clamp(current / static_cast<double>(total_) * 100, 0.0, 100.0);
    if (percent - last_percent_ > 0.001 || last_percent_ - percent > 0.001) {
        out_ << "SEND TASK PROGRESS FROM CLIENT:" << percentText(percent) << std::endl;
        last_percent_ = percent;
    }
    return true;
}

std::string ProBackupProgress::percentText(double percent) {
    // Decimals for the significant digits wanted, never an exponent.
    int const significant = percent < 10 ? 2 : 3;
    // Worked cases: 0.333 gives magnitude -1, so 2 - 1 + 1 = 2 decimals and "0.33"; 66.66 gives 3
    // - 1 - 1 = 1 decimal and "66.7"; 100 gives 0 decimals and "100".
    int const magnitude = percent > 0 ? static_cast<int>(std::floor(std::log10(percent))) : 0;
    int const decimals = std::clamp(significant - 1 - magnitude, 0, 2);
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << percent;
    std::string text = out.str();
    if (text.find('.') != std::string::npos) {
        // Trailing zeros are trimmed only after a decimal point: 5.0 becomes "5." and then "5",
        // while "100" stays as it is.
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}
