/*
 * Test helpers for the kvfd end-to-end tests. `run` executes shell commands and captures their
 * combined output, exit status and peak memory. `rewrite_index` produces an altered archive whose
 * index frame and footer still match each other. `describe_tree` reduces a directory tree to a map
 * of comparable strings. The small file, time and temp-directory helpers build the fixtures these
 * tests compare.
 */
#include "kvfd_harness.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "archive_format.h"
#include "archive_reader.h"

namespace fs = std::filesystem;

namespace kvfd_test {

std::vector<std::string> CommandResult::lines() const {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The child sends both stdout and stderr into one pipe and then runs the line through /bin/sh. If
// exec fails, the child exits with 127.
CommandResult run(std::string const& command) {
    CommandResult r;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("cannot make a pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot run " + command);
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must close its copy of the write end, or read would never see end-of-file and the
    // loop would block after the command exits.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    struct rusage ru {};
    // wait4 is used instead of waitpid because it also fills `ru`, which supplies ru_maxrss for
    // peak_rss_kib.
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.peak_rss_kib = ru.ru_maxrss;
    return r;
}

void rewrite_index(std::string const& archive, std::function<void(kvfd::Index&)> const& change) {
    // The index is read through the normal reader with no key, so only unencrypted archives work
    // here.
    kvfd::Index ix = kvfd::ArchiveReader(archive, std::nullopt).index();
    std::string bytes = read_file(archive);
    // The footer occupies the last FOOTER_SIZE bytes. Its index_offset marks where the old index
    // frame starts.
    kvfd::Footer old = kvfd::decode_footer(reinterpret_cast<uint8_t const*>(bytes.data()) +
                                           bytes.size() - kvfd::FOOTER_SIZE);
    change(ix);
    auto raw = kvfd::serialize_index(ix);
    auto frame =
        kvfd::seal_frame(kvfd::FrameKind::Index, raw.data(), raw.size(), 3, nullptr, ix.id);
    kvfd::Footer footer;
    footer.index_offset = old.index_offset;
    footer.index_sha256 = kvfd::sha256(frame.data(), frame.size());
    auto end = kvfd::encode_footer(footer);
    // Every byte before index_offset (the packs) is kept. The old index frame and footer are
    // dropped and replaced by the resealed frame and a footer holding its SHA-256.
    bytes.resize(old.index_offset);
    bytes.append(frame.begin(), frame.end());
    bytes.append(end.begin(), end.end());
    write_file(archive, bytes);
}

namespace {
std::string sha256_hex(std::string const& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    char hex[65];
    // Each step writes two hex digits plus a NUL (size 3). The last NUL lands at hex[64], so the
    // result is exactly 64 characters.
    for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}
}  // namespace

std::map<std::string, std::string> describe_tree(std::string const& root) {
    std::map<std::string, std::string> out;
    // Traversal is an explicit stack of paths relative to root. The empty string stands for root
    // itself and is stored under the key ".".
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::string path = rel.empty() ? root : root + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
        std::ostringstream d;
        // The mode is printed in octal with permission, setuid, setgid and sticky bits. For
        // example, a 0644 file owned by 1000:1000 starts with "644 1000:1000".
        d << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid;
        if (S_ISDIR(st.st_mode)) {
            d << " dir";
            // The root directory's mtime is left out, so the description does not depend on it.
            // Every subdirectory's mtime is included with nanoseconds.
            if (!rel.empty()) d << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
            for (auto const& e : fs::directory_iterator(path))
                pending.push_back(rel.empty() ? e.path().filename().string()
                                              : rel + "/" + e.path().filename().string());
        } else if (S_ISLNK(st.st_mode)) {
            // lstat does not follow the link, so the link itself is described. Its mtime is given
            // in whole seconds only.
            d << " link -> " << fs::read_symlink(path).string() << " mtime " << st.st_mtim.tv_sec;
        } else {
            d << " file " << st.st_size << " " << sha256_hex(read_file(path)) << " mtime "
              << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        }
        out[rel.empty() ? "." : rel] = d.str();
    }
    return out;
}

void write_file(std::string const& path, std::string const& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string rather than an error.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // Only the low byte of each 32-bit Mersenne Twister output is kept, so the same n and seed
    // always give the same bytes.
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

void set_mtime(std::string const& path, int64_t sec, long nsec) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = sec;
    t[0].tv_nsec = t[1].tv_nsec = nsec;
    // Access and modification times are both set. AT_SYMLINK_NOFOLLOW applies the times to a link
    // itself, not to its target.
    utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

bool exists(std::string const& path) {
    struct stat st;
    // lstat is used, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

uint64_t file_size(std::string const& path) {
    struct stat st;
    // Unlike `exists`, stat follows links. A missing path reports 0, the same as an empty file.
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<std::string> files_containing(std::string const& dir, std::string const& part) {
    std::vector<std::string> out;
    // Only the directory's own entries are scanned, not subdirectories. Names are matched by
    // substring and returned as full paths, in whatever order the directory yields them.
    for (auto const& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(part) != std::string::npos)
            out.push_back(e.path().string());
    return out;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/kvfd-test.XXXXXX";
    // mkdtemp replaces the XXXXXX in `tmpl` in place, and that buffer becomes path_.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

}  // namespace kvfd_test
