/*
 * Helpers shared by the fuzz targets: a one-time switch that sends every log line to a logger that
 * drops it, an anonymous memory file whose content each input replaces while its /proc/self/fd
 * path stays the same, cutting text at zero bytes, and the failure report behind KV_FUZZ_CHECK.
 */
#include "tests/fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "logging/kv_log.h"

namespace kv_fuzz {

namespace {

class Discard : public KvDestination::KvLogger {
protected:
    // Drops each line and returns 0 without writing anything.
    int write_log_impl(std::string const&) override { return 0; }
};

}  // namespace

void quiet_logging() {
    static bool done = false;
    if (done) return;
    done = true;
    KvLogStream::read_config_ = false;
    KvLogStream::global_log_level_ = static_cast<int>(KvLogLvl::Debug4Mask);
    KvLogStream::set_default_loggers(std::make_unique<Discard>());
}

InputFile::InputFile() {
    fd_ = memfd_create("kv-fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

std::string const& InputFile::write(uint8_t const* data, size_t size) {
    // Truncating first keeps a shorter input from leaving the tail of the previous one behind.
    if (ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    size_t done = 0;
    while (done < size) {
        // pwrite may write less than asked, so the loop writes the rest at offset done; a zero or
        // negative count throws instead of looping forever.
        ssize_t const n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) throw std::runtime_error("pwrite failed");
        done += static_cast<size_t>(n);
    }
    return path_;
}

std::vector<std::string> split_at_nul(std::string const& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        // For "a\0\0b" the parts are "a", "" and "b"; a trailing zero byte gives an empty last
        // part, and empty text gives one empty part.
        size_t const nul = text.find('\0', start);
        if (nul == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, nul - start));
        start = nul + 1;
    }
}

}  // namespace kv_fuzz

namespace kv_fuzz {

void check_failed(char const* what, char const* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace kv_fuzz
