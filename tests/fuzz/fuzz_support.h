// Shared pieces of the fuzz targets: quiet logging, an in-memory file for
// parsers that read a path, and cutting an input into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv_fuzz {

// Log statements of every level are built and formatted, then dropped.
// The logger's configuration file is never read or written.  Idempotent.
void quiet_logging();

// A file whose content is replaced by each input: an anonymous memory
// file reached through /proc/self/fd, so that parsers open it by path
// without touching the disk.  One per target, reused for every input.
class InputFile {
public:
    InputFile();
    ~InputFile();
    InputFile(InputFile const&) = delete;
    InputFile& operator=(InputFile const&) = delete;

    // Replaces the content and returns the path.
    std::string const& write(uint8_t const* data, size_t size);
    std::string const& write(std::string const& text) {
        return write(reinterpret_cast<uint8_t const*>(text.data()), text.size());
    }
    std::string const& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

inline std::string as_text(uint8_t const* data, size_t size) {
    return std::string(reinterpret_cast<char const*>(data), size);
}

// The text cut at every zero byte (an input without one is one part).
std::vector<std::string> split_at_nul(std::string const& text);

}  // namespace kv_fuzz

// A broken promise of a parser: the message on standard error, then abort,
// which libFuzzer reports as a crash and a unit test as a dead test.
#define KV_FUZZ_CHECK(cond)                                                              \
    do {                                                                                 \
        if (!(cond)) ::kv_fuzz::check_failed(#cond, __FILE__, __LINE__);                 \
    } while (0)

namespace kv_fuzz {
[[noreturn]] void check_failed(char const* what, char const* file, int line);
}  // namespace kv_fuzz
