#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <unordered_map>

#include "archive_reader.h"
#include "cleanup.h"
#include "compress_stage.h"
#include "errors.h"
#include "list_file.h"
#include "listing.h"
#include "meta_file.h"
#include "output.h"
#include "packer.h"
#include "restorer.h"
#include "signature.h"
#include "source_scan.h"
#include "thread_pool.h"

namespace kvfd {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultMemory = 128u << 20;

bool safe_component(std::string const& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

void check_secret_file(std::string const& path) {
    std::ifstream in(path);
    std::string line;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !in ||
        (std::getline(in, line), in.bad()))
        throw KvfdError("task secret file \"" + path + "\" does not exist or cannot be read");
}

// The key of -C/-k, or nothing when no encryption was asked for.
std::optional<KeyInput> key_from_options(Options const& o) {
    if (o.crypto.empty()) return std::nullopt;
    KeyInput key;
    key.alg = cipher_from_name(o.crypto);
    if (key.alg == CipherAlg::None) return std::nullopt;
    if (o.key_file.empty()) throw KvfdError("-C " + o.crypto + " needs -k KEYFILE");
    key.master = master_key_from_file(o.key_file);
    return key;
}

std::vector<std::string> exclusions(Options const& o) {
    std::vector<std::string> out = o.excludes;
    if (!o.restriction_list.empty()) {
        std::ifstream in(o.restriction_list);
        if (!in) throw KvfdError("cannot read restriction list \"" + o.restriction_list + "\"");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(line);
    }
    return out;
}

PackSettings pack_settings(Options const& o, uint32_t block_size) {
    PackSettings s;
    s.block_size = block_size;
    s.level = compression_level(o.compression);
    s.threads = resolve_threads(o.threads);
    s.memory_limit = o.memory_threshold ? o.memory_threshold : kDefaultMemory;
    return s;
}

std::string absolute(std::string const& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

// Writes the index frame (a whole index or an addition, serialised as
// `raw`) and the footer that close an archive; returns the SHA-256 of the
// frame (for the meta file).
std::array<uint8_t, 32> write_index(std::vector<uint8_t> const& raw, ArchiveId const& id, Cipher const* cipher,
                                    Sink& sink) {
    std::vector<uint8_t> frame = seal_frame(FrameKind::Index, raw.data(), raw.size(), 3, cipher, id);
    Footer footer;
    footer.index_offset = sink.offset();
    footer.index_sha256 = sha256(frame.data(), frame.size());
    sink.write(frame.data(), frame.size());
    auto f = encode_footer(footer);
    sink.write(f.data(), f.size());
    return footer.index_sha256;
}

// The dedup table's scratch file goes beside the archive: on the same file
// system as the output, never on a memory-backed /tmp.
std::string scratch_dir(std::string const& archive_path) {
    std::string dir = fs::path(absolute(archive_path)).parent_path().string();
    return dir.empty() ? "/" : dir;
}

void fill_blocks(Index& index, BlockTable& table) {
    table.release(index.digests, index.blocks);
}

void report_unused_crypto(Options const& o, Header const& h) {
    if (!o.crypto.empty() && cipher_from_name(o.crypto) != CipherAlg::None &&
        h.cipher == CipherAlg::None)
        print_diagnostic("the archive is not encrypted; -C and -k are not needed");
}

void sign_if_asked(Options const& o, std::string const& data_path) {
    if (o.signature.empty()) return;
    std::vector<uint8_t> sig = sign_file(data_path, o.sign_key, o.passin);
    write_file_atomically(o.signature, sig);
}

}  // namespace

std::string media_store_path(std::string const& media, std::string const& name) {
    if (!safe_component(media)) throw KvfdError("invalid media server name \"" + media + "\"");
    if (!safe_component(name)) throw KvfdError("invalid archive name \"" + name + "\"");
    return std::string(MEDIA_ROOT) + "/" + media + "/" + name;
}

int run_create(Options const& o) {
    // 1. Settings: digest, compression, encryption, threads.
    HashAlg alg = hash_alg_from_options(o.hash_family, o.long_digest);
    PackSettings settings = pack_settings(o, o.block_size);
    std::optional<KeyInput> key = key_from_options(o);

    // 2. Destination: a local file, or the media store in server mode.
    std::string archive_path = o.archive;
    if (o.server_mode()) {
        check_secret_file(o.secret);
        archive_path = media_store_path(o.media, o.name);
        std::error_code ec;
        fs::create_directories(fs::path(archive_path).parent_path(), ec);
        if (ec) throw KvfdError("cannot create media store directory: " + ec.message());
    }

    // 3. Base of an incremental archive.
    std::optional<Index> base;
    if (!o.base_meta.empty()) base = read_meta(o.base_meta);

    // 4. Sources, leaving out exclusions and our own output files.
    OutputFile out(archive_path);
    ScanOptions scan;
    scan.excludes = exclusions(o);
    for (auto const& p : {archive_path, o.meta, o.signature})
        if (!p.empty()) scan.excludes.push_back(absolute(p));
    scan.numeric_owner = o.numeric_owner;
    scan.skip_inodes.insert({out.device(), out.inode()});
    std::vector<SourceSpec> specs = sources_from_argument(o.source);
    ScanResult scanned = scan_sources(specs, scan);

    // 5. Header.
    Header header;
    header.hash_alg = alg;
    header.block_size = o.block_size;
    random_bytes(header.id.data(), header.id.size());
    std::unique_ptr<Cipher> cipher;
    if (key) {
        header.cipher = key->alg;
        random_bytes(header.salt.data(), header.salt.size());
        cipher = std::make_unique<Cipher>(key->alg, key->master, header.salt);
        header.key_check = cipher->key_check();
    }
    auto head = encode_header(header);
    out.write(head.data(), head.size());

    // 6. Content: read -> hash -> dedup -> compress -> encrypt -> write.
    BlockHasher hasher(alg, key ? digest_key(key->master) : std::vector<uint8_t>{});
    Index index;
    index.id = header.id;
    index.hash_alg = alg;
    index.cipher = header.cipher;
    index.keyed_digests = hasher.keyed();
    index.block_size = o.block_size;
    index.roots = scanned.roots;
    if (base) {
        index.has_base = true;
        index.base_id = base->id;
    }
    BlockTable table(hasher.size(), scratch_dir(archive_path));
    Progress progress("Packed: ", scanned.total_bytes);
    PackOutcome packed =
        pack_entries(scanned.entries, base ? &*base : nullptr, hasher, cipher.get(), header.id,
                     settings, table, index.packs, out, progress);
    index.entries = std::move(packed.entries);
    fill_blocks(index, table);

    // 7. Index, footer, signature; then every file under its final name.
    std::vector<uint8_t> serialized = serialize_index(index);
    auto const frame_sha256 = write_index(serialized, index.id, cipher.get(), out);
    out.flush_and_sync();
    if (!o.signature.empty())
        write_file_atomically(o.signature, sign_file(out.temp_path(), o.sign_key, o.passin));
    out.commit();
    write_file_atomically(o.meta, encode_meta_serialized(serialized, frame_sha256));
    progress.finish();
    if (o.server_mode())
        print_protocol_line("Transferred: 100% " + std::to_string(out.offset()) + " of " +
                            std::to_string(out.offset()) + " bytes");
    return scanned.defect || packed.defect ? EXIT_DEFECT : EXIT_OK;
}

int run_add(Options const& o) {
    // 1. The archive to extend: its header (digest, block size, key) and
    //    the end of its index. The index itself is neither read nor
    //    rewritten: the addition's index names the frame it extends.
    std::string archive_path = o.update_archive;
    if (!o.update_name.empty()) {
        check_secret_file(o.secret);
        archive_path = media_store_path(o.media, o.update_name);
    }
    std::optional<KeyInput> key = key_from_options(o);
    ArchiveReader reader(archive_path, key, ArchiveReader::Reading::HeaderAndFooter);
    report_unused_crypto(o, reader.header());
    Header const& header = reader.header();
    if (o.block_size != header.block_size ||
        hash_alg_from_options(o.hash_family, o.long_digest) != header.hash_alg)
        print_diagnostic("using the archive's own hash and block size");

    // 2. New sources.
    ScanOptions scan;
    scan.excludes = exclusions(o);
    scan.numeric_owner = o.numeric_owner;
    ScanResult scanned = scan_sources(read_list_file(o.add_list), scan);

    // 3. Content, deduplicated within the addition, appended after the
    //    archive's current end.
    BlockHasher hasher(header.hash_alg, reader.digest_key());
    BlockTable table(hasher.size(), scratch_dir(archive_path));
    IndexAddition addition;
    addition.previous_offset = reader.footer().index_offset;
    addition.previous_sha256 = reader.footer().index_sha256;
    Index& added = addition.added;
    added.id = header.id;
    added.hash_alg = header.hash_alg;
    added.cipher = header.cipher;
    added.keyed_digests = hasher.keyed();
    added.block_size = header.block_size;
    added.roots = scanned.roots;
    AppendFile out(archive_path);
    Progress progress("Packed: ", scanned.total_bytes);
    PackOutcome packed =
        pack_entries(scanned.entries, nullptr, hasher, reader.cipher(), header.id,
                     pack_settings(o, header.block_size), table, added.packs, out, progress);
    added.entries = std::move(packed.entries);
    fill_blocks(added, table);

    // 4. The addition's index: added entries replace those of the same name
    //    when the archive is read.
    std::vector<uint8_t> serialized = serialize_index_addition(addition);
    auto const frame_sha256 = write_index(serialized, header.id, reader.cipher(), out);
    out.flush_and_sync();

    // 5. Signature and meta file of the extended archive. A meta file that
    //    ends with this archive's previous index frame gets the addition
    //    appended; any other (an earlier layout, another archive's, none)
    //    is written anew from the archive's whole index.
    sign_if_asked(o, archive_path);
    if (!o.meta.empty()) {
        MetaTail tail;
        if (read_meta_tail(o.meta, tail) && tail.frame_sha256 == addition.previous_sha256) {
            append_meta_addition(o.meta, tail, serialized, frame_sha256);
        } else {
            ArchiveReader extended(archive_path, key);
            write_file_atomically(o.meta, encode_meta_serialized(serialize_index(extended.index()), frame_sha256));
        }
    }
    progress.finish();
    return scanned.defect || packed.defect ? EXIT_DEFECT : EXIT_OK;
}

int run_restore(Options const& o) {
    // 1. The archive: a local file or a record of the media store.
    std::string archive_path = o.restore_archive;
    if (!o.record.empty()) {
        check_secret_file(o.secret);
        archive_path = media_store_path(o.media, o.record);
    }
    ArchiveReader reader(archive_path, key_from_options(o));
    report_unused_crypto(o, reader.header());
    if (o.block_size != reader.index().block_size)
        print_diagnostic("the archive's block size is " +
                         std::to_string(reader.index().block_size) + "; using it");

    // 2. A meta file given with the archive must describe it.
    if (!o.meta.empty()) {
        Index meta = read_meta(o.meta);
        if (meta.id != reader.index().id)
            throw KvfdError("meta file \"" + o.meta + "\" belongs to another archive than \"" +
                            archive_path + "\"");
    }

    // 3. Unpack.
    RestoreSettings settings;
    settings.destination = o.destination;
    settings.threads = resolve_threads(o.threads);
    if (!o.granular.empty()) {
        settings.granular = true;
        settings.only = read_name_list(o.granular);
    }
    Progress progress("Unpacked: ", 0);
    restore_archive(reader, settings, progress);
    progress.finish();
    return EXIT_OK;
}

int run_list(Options const& o) {
    Index index;
    if (looks_like_meta(o.list_path)) {
        index = read_meta(o.list_path);
    } else {
        ArchiveReader reader(o.list_path, key_from_options(o));
        index = reader.index();
    }
    std::string text = format_listing(index, o.verbosity);
    std::cout << text << std::flush;
    if (!std::cout) throw KvfdError("cannot write the listing");
    return EXIT_OK;
}

int run_verify(Options const& o) {
    if (verify_file(o.archive, o.signature, o.public_key)) return EXIT_OK;
    print_diagnostic("signature \"" + o.signature + "\" does not match archive \"" + o.archive +
                     "\"");
    return EXIT_ERROR;
}

int run_command(Options const& o) {
    switch (o.mode) {
        case Mode::Create:
            return run_create(o);
        case Mode::Add:
            return run_add(o);
        case Mode::Restore:
            return run_restore(o);
        case Mode::List:
            return run_list(o);
        case Mode::Verify:
            return run_verify(o);
    }
    return EXIT_ERROR;
}

}  // namespace kvfd
