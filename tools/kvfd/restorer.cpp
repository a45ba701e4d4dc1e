/*
 * Restores an archive into a destination directory through one Restorer, whose run() sets the
 * order of phases. First it selects entries, checks names and verifies the blocks an incremental
 * keeps from its base. Then it prunes, creates entries, writes pack data, applies metadata and
 * syncs. selected_ marks the entries to restore. patched_ marks files whose kept blocks were
 * verified, so they are later written in place instead of truncated. Block copies are grouped by
 * pack and carried out on the thread pool in bounded windows. Metadata work is single-threaded and
 * reuses a cached parent directory descriptor.
 */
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
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "dest_tree.h"
#include "errors.h"
#include "thread_pool.h"

namespace kvfd {

namespace {

// Planned block writes held at once: the plan is built and carried out in
// windows of this many writes, so that an archive whose few blocks expand
// by deduplication into huge files needs no more memory than a small one.
constexpr size_t kWriteWindow = 1u << 20;

// pwrite may write fewer bytes than asked, so this loops until all are written. For example, a
// 10-byte write that first writes 6 goes on with the last 4 at off+6. EINTR retries at the same
// position; any other error throws with the path shown.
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
    // Every future is waited for even after one fails, so no job still runs on captured references
    // or buffers when the exception leaves. Only the first exception is kept; later ones are
    // dropped.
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

// Gives the wording for error messages. File falls through to the final return, so it and any
// value not listed read "a file".
char const* kind_word(EntryKind kind) {
    switch (kind) {
        case EntryKind::Directory:
            return "a directory";
        case EntryKind::Symlink:
            return "a symbolic link";
        case EntryKind::File:
            break;
    }
    return "a file";
}

// One planned copy of a block. raw_offset and length locate it in the decoded pack, and id is its
// block index for the digest check. entry is its index in ix_.entries, and file_offset is block
// number × block size in that file.
struct WriteOp {
    uint32_t raw_offset;
    uint32_t length;
    uint32_t id;
    uint32_t entry;
    uint64_t file_offset;
};

class Restorer {
public:
    // The reader, its index and the settings are held by reference, so they must outlive the
    // Restorer. The pool gets s.threads workers.
    Restorer(ArchiveReader const& reader, RestoreSettings const& s, Progress& progress)
        : reader_(reader),
          ix_(reader.index()),
          s_(s),
          progress_(progress),
          hasher_(ix_.hash_alg, reader.digest_key()),
          tree_(s.destination),
          pool_(s.threads) {}

    // Everything before create_and_open only reads or refuses, so a refused archive leaves the
    // destination untouched. Pruning happens only for an incremental restored whole, because a
    // granular restore sees just part of the listing.
    void run() {
        select_entries();
        check_names();
        verify_base();
        tree_.create_and_open();
        if (ix_.has_base && !s_.granular) remove_unlisted();
        create_entries();
        write_data();
        finalize();
        sync_destination();
    }

private:
    std::string unsafe(std::string const& why) const {
        return "archive \"" + reader_.path() + "\" is unsafe: " + why;
    }

    void select_entries() {
        // Without granular, every entry is selected. With granular, all start unselected and each
        // wanted name marks itself and its subtree. "a/b" selects "a/b" and "a/b/c" but not
        // "a/bc", and "." selects everything. A wanted name that matches no entry throws.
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

    // Refuses, before anything is written, an archive whose names could
    // make one entry land through another: "." as anything but a
    // directory, a name given twice, or an entry below a link or a file of
    // the same archive.
    void check_names() const {
        // The first pass maps each name to its kind, so a second emplace of the same name fails
        // and is refused as a duplicate.
        std::unordered_map<std::string, EntryKind> kinds;
        for (auto const& e : ix_.entries) {
            if (!kinds.emplace(e.name, e.kind).second)
                throw FormatError(unsafe("it holds \"" + e.name + "\" twice"));
            if (e.name == "." && e.kind != EntryKind::Directory)
                throw FormatError(
                    unsafe(std::string("its entry \".\" (the restore directory) is ") +
                           kind_word(e.kind) + ", not a directory"));
        }
        for (auto const& e : ix_.entries) {
            // Each '/' ends one ancestor prefix. "x/y/z" checks "x" and "x/y", and if either is
            // listed as a file or symlink the archive is refused. Ancestors the archive does not
            // list are not checked here.
            for (size_t at = e.name.find('/'); at != std::string::npos;
                 at = e.name.find('/', at + 1)) {
                auto it = kinds.find(e.name.substr(0, at));
                if (it != kinds.end() && it->second != EntryKind::Directory)
                    throw FormatError(unsafe("\"" + e.name + "\" lies below \"" + it->first +
                                             "\", which is " + kind_word(it->second)));
            }
        }
    }

    // A block with pack NO_PACK is not stored in this archive and must already be present in the
    // destination file from the base.
    bool has_kept_blocks(Entry const& e) const {
        for (uint32_t id : e.blocks)
            if (ix_.blocks[id].pack == NO_PACK) return true;
        return false;
    }

    // Each selected file with at least one kept block goes into patched_ and is verified on the
    // pool. If the destination itself cannot be opened, the error names one entry taken from
    // patched_.
    void verify_base() {
        std::vector<std::function<void()>> jobs;
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            Entry const& e = ix_.entries[i];
            if (!selected_[i] || e.kind != EntryKind::File || !has_kept_blocks(e)) continue;
            patched_.insert(i);
            // e refers into the index, which outlives this call, and run_all waits for every job
            // before returning.
            jobs.push_back([this, &e] { verify_file(e); });
        }
        if (jobs.empty()) return;
        if (!tree_.open_existing())
            throw KvfdError("\"" + tree_.shown(ix_.entries[*patched_.begin()].name) +
                            "\" does not hold the base this incremental archive was made from "
                            "(missing); restore the archives of the chain in order");
        run_all(pool_, std::move(jobs));
    }

    // Opens the leaf without following links and requires a regular file. Each kept block is then
    // read at b × block_size for its length from block_length, and its digest is compared. With
    // block size 16384, block 2 is read at offset 32768. A short read counts as a missing block.
    // Stored blocks are skipped, because write_data overwrites them.
    void verify_file(Entry const& e) const {
        std::string path = tree_.shown(e.name);
        std::string refusal =
            "\"" + path + "\" does not hold the base this incremental archive was made from";
        UniqueFd parent = tree_.parent_of(e.name, false);
        UniqueFd fd(parent.valid() ? openat(parent.get(), DestTree::leaf(e.name).c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                   : -1);
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw KvfdError(refusal + " (missing); restore the archives of the chain in order");
        // Each job hashes with its own context; hasher_ itself is shared read-only.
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

    // Opens the directory `name` of the restore directory for reading, or
    // gives an invalid descriptor when it is not there as a directory.
    UniqueFd open_directory(std::string const& name) const {
        // "." is the restore directory itself. dup gives the caller a descriptor it owns and may
        // close on its own.
        if (name == ".") return UniqueFd(dup(tree_.root()));
        UniqueFd parent = tree_.parent_of(name, false);
        if (!parent.valid()) return UniqueFd();
        return UniqueFd(openat(parent.get(), DestTree::leaf(name).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    // Prunes only below roots the archive itself lists, so nothing outside the archive's sources
    // is touched. A root missing or not a directory in the destination is skipped.
    void remove_unlisted() {
        std::unordered_set<std::string> names;
        for (auto const& e : ix_.entries) names.insert(e.name);
        for (auto const& root : ix_.roots) {
            if (!names.count(root)) continue;
            UniqueFd dir = open_directory(root);
            if (dir.valid()) prune(dir.get(), root, names);
        }
    }

    // Removes each child whose archive name is not listed. Listed children that open as
    // directories, without following links, are walked recursively. Listed non-directories stay,
    // and create_entries replaces them if their kind changed. With root "src" listing only
    // "src/a", "src/b" is removed.
    void prune(int dirfd, std::string const& name, std::unordered_set<std::string> const& names) {
        for (auto const& child : DestTree::children(dirfd, tree_.shown(name))) {
            // Names directly below the restore directory carry no "./" prefix.
            std::string child_name = name == "." ? child : name + "/" + child;
            if (!names.count(child_name)) {
                DestTree::remove_at(dirfd, child, tree_.shown(child_name));
                continue;
            }
            UniqueFd sub(
                openat(dirfd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) prune(sub.get(), child_name, names);
        }
    }

    // The directory holding `name`, reusing the last one asked for (entries
    // come parents first and siblings together). Single-threaded callers.
    int parent_fd(std::string const& name, bool create) {
        // dir keeps its trailing slash: "a/b/c" gives "a/b/", and a top-level name gives "". A
        // failed lookup clears cached_dir_, so the next call tries again instead of reusing an
        // invalid descriptor.
        std::string dir = name.substr(0, name.size() - DestTree::leaf(name).size());
        if (!cached_parent_.valid() || dir != cached_dir_) {
            cached_parent_ = tree_.parent_of(name, create);
            cached_dir_ = cached_parent_.valid() ? dir : std::string();
        }
        if (!cached_parent_.valid())
            throw KvfdError("cannot open \"" + tree_.shown(name) + "\": its directory is missing");
        return cached_parent_.get();
    }

    // Works in index order, relying on parents coming before children, with create=true for
    // missing parent directories. An existing directory is kept, and an entry of another kind is
    // removed first. Symlinks are always recreated. Files not being patched are created or
    // truncated empty at mode 0600, and directories start at 0700. Final modes come in finalize.
    void create_entries() {
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            if (!selected_[i]) continue;
            Entry const& e = ix_.entries[i];
            if (e.name == ".") continue;  // the restore directory itself
            std::string path = tree_.shown(e.name);
            std::string leaf = DestTree::leaf(e.name);
            int dir = parent_fd(e.name, true);
            struct stat st;
            bool exists = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            switch (e.kind) {
                case EntryKind::Directory:
                    if (exists && !S_ISDIR(st.st_mode)) {
                        DestTree::remove_at(dir, leaf, path);
                        exists = false;
                    }
                    if (!exists && mkdirat(dir, leaf.c_str(), 0700) != 0)
                        throw KvfdError("cannot create directory \"" + path +
                                        "\": " + errno_text(errno));
                    break;
                case EntryKind::Symlink:
                    if (exists) DestTree::remove_at(dir, leaf, path);
                    if (symlinkat(e.link_target.c_str(), dir, leaf.c_str()) != 0)
                        throw KvfdError("cannot create symbolic link \"" + path +
                                        "\": " + errno_text(errno));
                    break;
                case EntryKind::File: {
                    // Truncating here would destroy the verified base blocks this file keeps.
                    if (patched_.count(i)) break;  // verified above, patched in place
                    if (exists && !S_ISREG(st.st_mode)) DestTree::remove_at(dir, leaf, path);
                    UniqueFd fd(openat(dir, leaf.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                       0600));
                    if (!fd.valid())
                        throw KvfdError("cannot create \"" + path + "\": " + errno_text(errno));
                    break;
                }
            }
        }
        // Later phases start with a fresh parent lookup rather than a descriptor from this phase.
        cached_parent_.reset();
    }

    // The progress total counts only bytes stored in packs, since kept blocks are already in place
    // and are not written.
    void write_data() {
        uint64_t total = 0;
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            Entry const& e = ix_.entries[i];
            if (!selected_[i] || e.kind != EntryKind::File) continue;
            for (uint32_t id : e.blocks)
                if (ix_.blocks[id].pack != NO_PACK) total += ix_.blocks[id].length;
        }
        progress_.set_total(total);

        // ops is indexed by pack, and planned counts ops across all packs. When planned reaches
        // kWriteWindow, every pending pack is carried out and cleared. A pack referenced in
        // several windows is therefore decoded once per window.
        std::vector<std::vector<WriteOp>> ops(ix_.packs.size());
        size_t planned = 0;
        auto carry_out = [&] {
            std::vector<std::function<void()>> jobs;
            for (uint32_t p = 0; p < ops.size(); ++p) {
                if (ops[p].empty()) continue;
                jobs.push_back(
                    [this, p, list = std::move(ops[p])]() mutable { write_pack(p, list); });
                ops[p].clear();
            }
            run_all(pool_, std::move(jobs));
            planned = 0;
        };
        for (size_t i = 0; i < ix_.entries.size(); ++i) {
            Entry const& e = ix_.entries[i];
            if (!selected_[i] || e.kind != EntryKind::File) continue;
            for (size_t b = 0; b < e.blocks.size(); ++b) {
                BlockLocation const& loc = ix_.blocks[e.blocks[b]];
                if (loc.pack == NO_PACK) continue;
                // file_offset is the block number times the block size: block 3 at size 16384
                // lands at 49152.
                ops[loc.pack].push_back({loc.offset, loc.length, e.blocks[b],
                                         static_cast<uint32_t>(i), uint64_t(b) * ix_.block_size});
                if (++planned == kWriteWindow) carry_out();
            }
        }
        carry_out();
    }

    void write_pack(uint32_t pack, std::vector<WriteOp>& ops) {
        // The sort puts copies of one block next to each other, so its digest is checked once for
        // them, and it puts blocks in pack order so neighbours can merge into one write.
        std::sort(ops.begin(), ops.end(), [](WriteOp const& a, WriteOp const& b) {
            return std::tie(a.raw_offset, a.entry, a.file_offset) <
                   std::tie(b.raw_offset, b.entry, b.file_offset);
        });
        std::vector<uint8_t> raw, frame, scratch;
        // Decodes pack `pack` into raw; WriteOp offsets index into that buffer.
        reader_.read_pack(pack, raw, frame, scratch);
        BlockHasher::Context ctx(hasher_);
        uint8_t digest[MAX_DIGEST];
        // NO_PACK serves here as the "none yet" marker for both the last verified block and the
        // open entry.
        uint32_t verified = NO_PACK;
        UniqueFd fd, parent;
        std::string parent_name;  // directory part of the names `parent` serves
        uint32_t open_entry = NO_PACK;
        uint64_t bytes = 0;
        // Blocks that follow each other in the pack and in the file go out
        // in one write (a whole pack of one file's blocks, in a full archive).
        uint8_t const* run_data = nullptr;
        size_t run_length = 0;
        uint64_t run_offset = 0;
        // Flushes the pending run. Progress is reported in steps of at least 4 MiB to limit calls
        // on the shared Progress, and the remainder is added after the loop.
        auto write_run = [&] {
            if (run_length == 0) return;
            pwrite_all(fd.get(), run_data, run_length, run_offset,
                       tree_.shown(ix_.entries[open_entry].name));
            bytes += run_length;
            run_length = 0;
            if (bytes >= (4u << 20)) {
                progress_.add(bytes);
                bytes = 0;
            }
        };
        for (auto const& op : ops) {
            uint8_t const* data = raw.data() + op.raw_offset;
            // The digest is skipped only when the previous op was the same block.
            if (op.id != verified) {
                ctx.digest(data, op.length, digest);
                if (std::memcmp(digest, ix_.digest(op.id), hasher_.size()) != 0)
                    throw FormatError("archive \"" + reader_.path() +
                                      "\" is damaged: a block of \"" + ix_.entries[op.entry].name +
                                      "\" fails its digest check");
                verified = op.id;
            }
            // A run grows when the op is for the same file and follows on both in raw and in the
            // file. For example, raw 0 length 16384 at file 0, then raw 16384 at file 16384,
            // becomes one write of 32768 bytes.
            if (op.entry == open_entry && data == run_data + run_length &&
                op.file_offset == run_offset + run_length) {
                run_length += op.length;
                continue;
            }
            write_run();
            std::string const& name = ix_.entries[op.entry].name;
            // Files are opened without O_TRUNC because they were created or verified already, and
            // without following links. The parent descriptor is reused while the directory part
            // stays the same.
            if (op.entry != open_entry) {
                // Files of one directory follow each other in a pack: its
                // descriptor, walked once, serves them all.
                std::string dir = name.substr(0, name.size() - DestTree::leaf(name).size());
                if (!parent.valid() || dir != parent_name) {
                    parent = tree_.parent_of(name, false);
                    parent_name = dir;
                }
                fd.reset(parent.valid() ? openat(parent.get(), DestTree::leaf(name).c_str(),
                                                 O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                                        : -1);
                if (!fd.valid())
                    throw KvfdError("cannot open \"" + tree_.shown(name) +
                                    "\": " + errno_text(parent.valid() ? errno : ENOENT));
                open_entry = op.entry;
            }
            run_data = data;
            run_length = op.length;
            run_offset = op.file_offset;
        }
        write_run();
        progress_.add(bytes);
    }

    // Prefers the user name and falls back to the stored numeric id when the name is empty,
    // unknown, or the lookup fails. A lookup that needs more than the 4096-byte buffer also fails
    // and falls back. Each name's result, fallback included, is cached.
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

    // Same scheme as resolve_uid, for group names.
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

    // EPERM is reported once and then ignored for the rest of the restore. Any other error throws.
    void owner_failed(std::string const& path, int err) {
        if (err == EPERM && !owner_warned_) {
            owner_warned_ = true;
            print_diagnostic("cannot set owners (not permitted), first at \"" + path +
                             "\"; owners left as they are");
        } else if (err != EPERM) {
            throw KvfdError("cannot set the owner of \"" + path + "\": " + errno_text(err));
        }
    }

    // The stored mtime is used for both access and modification time. Symlinks are handled by name
    // through the parent with AT_SYMLINK_NOFOLLOW, and the utimensat result is not checked. Other
    // entries are opened without following links: files write-only, directories read-only, and "."
    // as a dup of the root.
    void apply(Entry const& e) {
        std::string path = tree_.shown(e.name);
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = e.mtime_sec;
        times[0].tv_nsec = times[1].tv_nsec = e.mtime_nsec;
        std::string leaf = DestTree::leaf(e.name);
        if (e.kind == EntryKind::Symlink) {
            int dir = parent_fd(e.name, false);
            if (fchownat(dir, leaf.c_str(), resolve_uid(e), resolve_gid(e), AT_SYMLINK_NOFOLLOW) !=
                0)
                owner_failed(path, errno);
            utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return;
        }
        int flags = O_NOFOLLOW | O_CLOEXEC |
                    (e.kind == EntryKind::File ? O_WRONLY : O_RDONLY | O_DIRECTORY);
        UniqueFd fd(e.name == "." ? dup(tree_.root())
                                  : openat(parent_fd(e.name, false), leaf.c_str(), flags));
        if (!fd.valid()) throw KvfdError("cannot open \"" + path + "\": " + errno_text(errno));
        // Sets the final length, cutting a patched file that used to be longer.
        if (e.kind == EntryKind::File && ftruncate(fd.get(), static_cast<off_t>(e.size)) != 0)
            throw KvfdError("cannot set the size of \"" + path + "\": " + errno_text(errno));
        // Owner before mode: a change of owner clears set-id bits.
        if (fchown(fd.get(), resolve_uid(e), resolve_gid(e)) != 0) owner_failed(path, errno);
        if (fchmod(fd.get(), e.mode) != 0)
            throw KvfdError("cannot set the mode of \"" + path + "\": " + errno_text(errno));
        if (futimens(fd.get(), times) != 0)
            throw KvfdError("cannot set the time of \"" + path + "\": " + errno_text(errno));
    }

    // Non-directories get their metadata in index order. Directories follow, deepest first, and
    // stable_sort keeps index order among equal depths. "." has depth -1 and goes last: "a/b" (1),
    // then "a" (0), then ".".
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
        cached_parent_.reset();
    }

    void sync_destination() {
        // syncfs flushes the whole file system that holds the restore directory.
        if (syncfs(tree_.root()) != 0)
            throw KvfdError("cannot sync \"" + tree_.shown(".") + "\": " + errno_text(errno));
    }

    ArchiveReader const& reader_;
    Index const& ix_;
    RestoreSettings const& s_;
    Progress& progress_;
    BlockHasher hasher_;
    DestTree tree_;
    // Together with cached_dir_, this serves parent_fd for the main thread only.
    UniqueFd cached_parent_;
    std::string cached_dir_;
    // One flag per entry index, filled by select_entries.
    std::vector<bool> selected_;
    // Entry indices whose kept base blocks were verified; these files are written in place and
    // never truncated.
    std::unordered_set<size_t> patched_;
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
