#include "restorer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "errors.h"
#include "thread_pool.h"

namespace kvfd {

namespace fs = std::filesystem;

namespace {

class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) close(fd_);
    }
    FdGuard(FdGuard const&) = delete;
    FdGuard& operator=(FdGuard const&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

void pwrite_all(int fd, uint8_t const* p, size_t len, uint64_t off, std::string const& path) {
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KvfdError("cannot write \"" + path + "\": " + errno_text(errno));
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
}

// Runs `jobs` on the pool and rethrows the first failure after all ended.
void run_all(ThreadPool& pool, std::vector<std::function<void()>> jobs) {
    std::vector<std::future<void>> futures;
    futures.reserve(jobs.size());
    for (auto& job : jobs) futures.push_back(pool.submit(std::move(job)));
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

struct WriteOp {
    uint32_t raw_offset;
    uint32_t length;
    uint32_t id;
    uint32_t entry;
    uint64_t file_offset;
};

class Restorer {
public:
    Restorer(ArchiveReader const& reader, RestoreSettings const& s, Progress& progress)
        : reader_(reader),
          ix_(reader.index()),
          s_(s),
          progress_(progress),
          hasher_(ix_.hash_alg, reader.digest_key()),
          pool_(s.threads) {
        dest_ = s.destination;
        while (dest_.size() > 1 && dest_.back() == '/') dest_.pop_back();
    }

    void run() {
        select_entries();
        check_names();
        verify_base();
        std::error_code ec;
        fs::create_directories(dest_, ec);
        if (!fs::is_directory(dest_))
            throw KvfdError("cannot create restore directory \"" + dest_ + "\"");
        if (ix_.has_base && !s_.granular) remove_unlisted();
        create_entries();
        write_data();
        finalize();
        sync_destination();
    }

private:
    std::string path_of(std::string const& name) const {
        return name == "." ? dest_ : dest_ + "/" + name;
    }

    void select_entries() {
        selected_.assign(ix_.entries.size(), !s_.granular);
        if (!s_.granular) return;
        for (auto const& want : s_.only) {
            bool found = false;
            for (size_t i = 0; i < ix_.entries.size(); ++i) {
                std::string const& n = ix_.entries[i].name;
                if (want == "." || n == want ||
                    (n.size() > want.size() && n.compare(0, want.size(), want) == 0 &&
                     n[want.size()] == '/')) {
                    selected_[i] = true;
                    found = true;
                }
            }
            if (!found)
                throw KvfdError("\"" + want + "\" is not in archive \"" + reader_.path() + "\"");
        }
    }

    void check_names() {
        std::unordered_set<std::string> links;
        for (auto const& e : ix_.entries)
            if (e.kind == EntryKind::Symlink) links.insert(e.name);
        if (links.empty()) return;
        for (auto const& e : ix_.entries) {
            for (size_t at = e.name.find('/'); at != std::string::npos;
                 at = e.name.find('/', at + 1))
                if (links.count(e.name.substr(0, at)))
                    throw FormatError("archive \"" + reader_.path() + "\" is unsafe: \"" + e.name +
                                      "\" lies below the symbolic link \"" + e.name.substr(0, at) +
                                      "\"");
        }
    }

    bool has_kept_blocks(Entry const& e) const {
        for (uint32_t id : e.blocks)
            if (ix_.blocks[id].pack == NO_PACK) return true;
        return false;
    }

    void verify_base() {
        std::vector<std::function<void()>> jobs;
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            Entry const& e = ix_.entries[i];
            if (!selected_[i] || e.kind != EntryKind::File || !has_kept_blocks(e)) continue;
            patched_.insert(i);
            jobs.push_back([this, &e] { verify_file(e); });
        }
        run_all(pool_, std::move(jobs));
    }

    void verify_file(Entry const& e) const {
        std::string path = path_of(e.name);
        std::string refusal =
            "\"" + path + "\" does not hold the base this incremental archive was made from";
        FdGuard fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw KvfdError(refusal + " (missing); restore the archives of the chain in order");
        BlockHasher::Context ctx(hasher_);
        std::vector<uint8_t> buf(ix_.block_size);
        uint8_t digest[MAX_DIGEST];
        for (size_t b = 0; b < e.blocks.size(); ++b) {
            if (ix_.blocks[e.blocks[b]].pack != NO_PACK) continue;
            uint32_t len = block_length(e.size, ix_.block_size, b);
            ssize_t n =
                pread(fd.get(), buf.data(), len, static_cast<off_t>(uint64_t(b) * ix_.block_size));
            if (n != static_cast<ssize_t>(len))
                throw KvfdError(refusal + " (block " + std::to_string(b) +
                                " is missing); restore the archives of the chain in order");
            ctx.digest(buf.data(), len, digest);
            if (std::memcmp(digest, ix_.digest(e.blocks[b]), hasher_.size()) != 0)
                throw KvfdError(refusal + " (block " + std::to_string(b) +
                                " differs); restore the archives of the chain in order");
        }
    }

    void remove_unlisted() {
        std::unordered_set<std::string> names;
        for (auto const& e : ix_.entries) names.insert(e.name);
        for (auto const& root : ix_.roots) {
            std::string path = path_of(root);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && names.count(root))
                prune(path, root, names);
        }
    }

    void prune(std::string const& dir, std::string const& name,
               std::unordered_set<std::string> const& names) {
        std::error_code ec;
        std::vector<std::pair<std::string, std::string>> children;
        for (auto const& d : fs::directory_iterator(dir, ec)) {
            std::string child = d.path().filename().string();
            children.emplace_back(dir + "/" + child, name == "." ? child : name + "/" + child);
        }
        if (ec) throw KvfdError("cannot read directory \"" + dir + "\": " + ec.message());
        for (auto const& [path, child_name] : children) {
            if (!names.count(child_name)) {
                fs::remove_all(path, ec);
                if (ec) throw KvfdError("cannot remove \"" + path + "\": " + ec.message());
                continue;
            }
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                prune(path, child_name, names);
        }
    }

    void ensure_parent(std::string const& path) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return;
        std::string parent = path.substr(0, slash);
        if (known_dirs_.count(parent)) return;
        // Never write through a symbolic link left in the directory by an
        // earlier restore: every existing component must be a directory.
        for (size_t at = parent.find('/', dest_.size() + 1);; at = parent.find('/', at + 1)) {
            if (at == std::string::npos) at = parent.size();
            std::string part = parent.substr(0, at);
            struct stat st;
            if (lstat(part.c_str(), &st) != 0) break;
            if (!S_ISDIR(st.st_mode))
                throw KvfdError("cannot restore below \"" + part + "\": it is not a directory");
            if (at == parent.size()) break;
        }
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw KvfdError("cannot create directory \"" + parent + "\": " + ec.message());
        known_dirs_.insert(parent);
    }

    void remove_path(std::string const& path) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) throw KvfdError("cannot remove \"" + path + "\": " + ec.message());
    }

    void create_entries() {
        known_dirs_.insert(dest_);
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            if (!selected_[i]) continue;
            Entry const& e = ix_.entries[i];
            std::string path = path_of(e.name);
            if (e.name != ".") ensure_parent(path);
            struct stat st;
            bool exists = lstat(path.c_str(), &st) == 0;
            switch (e.kind) {
                case EntryKind::Directory:
                    if (exists && !S_ISDIR(st.st_mode)) {
                        remove_path(path);
                        exists = false;
                    }
                    if (!exists && mkdir(path.c_str(), 0700) != 0)
                        throw KvfdError("cannot create directory \"" + path +
                                        "\": " + errno_text(errno));
                    known_dirs_.insert(path);
                    break;
                case EntryKind::Symlink:
                    if (exists) remove_path(path);
                    if (symlink(e.link_target.c_str(), path.c_str()) != 0)
                        throw KvfdError("cannot create symbolic link \"" + path +
                                        "\": " + errno_text(errno));
                    break;
                case EntryKind::File: {
                    if (patched_.count(i)) break;  // verified above, patched in place
                    if (exists && !S_ISREG(st.st_mode)) remove_path(path);
                    int fd = open(path.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
                    if (fd < 0)
                        throw KvfdError("cannot create \"" + path + "\": " + errno_text(errno));
                    close(fd);
                    break;
                }
            }
        }
    }

    void write_data() {
        std::vector<std::vector<WriteOp>> ops(ix_.packs.size());
        uint64_t total = 0;
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            Entry const& e = ix_.entries[i];
            if (!selected_[i] || e.kind != EntryKind::File) continue;
            for (size_t b = 0; b < e.blocks.size(); ++b) {
                BlockLocation const& loc = ix_.blocks[e.blocks[b]];
                if (loc.pack == NO_PACK) continue;
                ops[loc.pack].push_back({loc.offset, loc.length, e.blocks[b],
                                         static_cast<uint32_t>(i), uint64_t(b) * ix_.block_size});
                total += loc.length;
            }
        }
        progress_.set_total(total);
        std::vector<std::function<void()>> jobs;
        for (uint32_t p = 0; p < ops.size(); ++p) {
            if (ops[p].empty()) continue;
            jobs.push_back([this, p, list = std::move(ops[p])]() mutable { write_pack(p, list); });
        }
        run_all(pool_, std::move(jobs));
    }

    void write_pack(uint32_t pack, std::vector<WriteOp>& ops) {
        std::sort(ops.begin(), ops.end(), [](WriteOp const& a, WriteOp const& b) {
            return std::tie(a.raw_offset, a.entry, a.file_offset) <
                   std::tie(b.raw_offset, b.entry, b.file_offset);
        });
        std::vector<uint8_t> raw, frame, scratch;
        reader_.read_pack(pack, raw, frame, scratch);
        BlockHasher::Context ctx(hasher_);
        uint8_t digest[MAX_DIGEST];
        uint32_t verified = NO_PACK;
        FdGuard fd;
        uint32_t open_entry = NO_PACK;
        uint64_t bytes = 0;
        for (auto const& op : ops) {
            uint8_t const* data = raw.data() + op.raw_offset;
            if (op.id != verified) {
                ctx.digest(data, op.length, digest);
                if (std::memcmp(digest, ix_.digest(op.id), hasher_.size()) != 0)
                    throw FormatError("archive \"" + reader_.path() +
                                      "\" is damaged: a block of \"" + ix_.entries[op.entry].name +
                                      "\" fails its digest check");
                verified = op.id;
            }
            std::string path = path_of(ix_.entries[op.entry].name);
            if (op.entry != open_entry) {
                fd.reset(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
                if (fd.get() < 0)
                    throw KvfdError("cannot open \"" + path + "\": " + errno_text(errno));
                open_entry = op.entry;
            }
            pwrite_all(fd.get(), data, op.length, op.file_offset, path);
            bytes += op.length;
            if (bytes >= (4u << 20)) {
                progress_.add(bytes);
                bytes = 0;
            }
        }
        progress_.add(bytes);
    }

    uid_t resolve_uid(Entry const& e) {
        if (e.user.empty()) return e.uid;
        auto it = uids_.find(e.user);
        if (it != uids_.end()) return it->second;
        struct passwd pw, *res = nullptr;
        char buf[4096];
        uid_t uid = getpwnam_r(e.user.c_str(), &pw, buf, sizeof buf, &res) == 0 && res ? res->pw_uid
                                                                                       : e.uid;
        return uids_[e.user] = uid;
    }

    gid_t resolve_gid(Entry const& e) {
        if (e.group.empty()) return e.gid;
        auto it = gids_.find(e.group);
        if (it != gids_.end()) return it->second;
        struct group gr, *res = nullptr;
        char buf[4096];
        gid_t gid = getgrnam_r(e.group.c_str(), &gr, buf, sizeof buf, &res) == 0 && res
                        ? res->gr_gid
                        : e.gid;
        return gids_[e.group] = gid;
    }

    void owner_failed(std::string const& path, int err) {
        if (err == EPERM && !owner_warned_) {
            owner_warned_ = true;
            print_diagnostic("cannot set owners (not permitted), first at \"" + path +
                             "\"; owners left as they are");
        } else if (err != EPERM) {
            throw KvfdError("cannot set the owner of \"" + path + "\": " + errno_text(err));
        }
    }

    void apply(Entry const& e) {
        std::string path = path_of(e.name);
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = e.mtime_sec;
        times[0].tv_nsec = times[1].tv_nsec = e.mtime_nsec;
        if (e.kind == EntryKind::Symlink) {
            if (lchown(path.c_str(), resolve_uid(e), resolve_gid(e)) != 0)
                owner_failed(path, errno);
            utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return;
        }
        int flags = O_NOFOLLOW | O_CLOEXEC |
                    (e.kind == EntryKind::File ? O_WRONLY : O_RDONLY | O_DIRECTORY);
        FdGuard fd(open(path.c_str(), flags));
        if (fd.get() < 0) throw KvfdError("cannot open \"" + path + "\": " + errno_text(errno));
        if (e.kind == EntryKind::File && ftruncate(fd.get(), static_cast<off_t>(e.size)) != 0)
            throw KvfdError("cannot set the size of \"" + path + "\": " + errno_text(errno));
        if (fchown(fd.get(), resolve_uid(e), resolve_gid(e)) != 0) owner_failed(path, errno);
        if (fchmod(fd.get(), e.mode) != 0)
            throw KvfdError("cannot set the mode of \"" + path + "\": " + errno_text(errno));
        if (futimens(fd.get(), times) != 0)
            throw KvfdError("cannot set the time of \"" + path + "\": " + errno_text(errno));
    }

    void finalize() {
        std::vector<size_t> dirs;
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            if (!selected_[i]) continue;
            if (ix_.entries[i].kind == EntryKind::Directory)
                dirs.push_back(i);
            else
                apply(ix_.entries[i]);
        }
        // Deepest first, so that setting a directory's time is not undone by
        // work inside it and a read-only mode does not block its children.
        std::stable_sort(dirs.begin(), dirs.end(), [this](size_t a, size_t b) {
            auto depth = [](std::string const& n) {
                return n == "." ? -1 : (int)std::count(n.begin(), n.end(), '/');
            };
            return depth(ix_.entries[a].name) > depth(ix_.entries[b].name);
        });
        for (size_t i : dirs) apply(ix_.entries[i]);
    }

    void sync_destination() {
        FdGuard fd(open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0 || syncfs(fd.get()) != 0)
            throw KvfdError("cannot sync \"" + dest_ + "\": " + errno_text(errno));
    }

    ArchiveReader const& reader_;
    Index const& ix_;
    RestoreSettings const& s_;
    Progress& progress_;
    BlockHasher hasher_;
    std::string dest_;
    std::vector<bool> selected_;
    std::unordered_set<size_t> patched_;
    std::unordered_set<std::string> known_dirs_;
    std::unordered_map<std::string, uid_t> uids_;
    std::unordered_map<std::string, gid_t> gids_;
    bool owner_warned_ = false;
    ThreadPool pool_;
};

}  // namespace

void restore_archive(ArchiveReader const& reader, RestoreSettings const& settings,
                     Progress& progress) {
    Restorer restorer(reader, settings, progress);
    restorer.run();
}

}  // namespace kvfd
