#include "compress_stage.h"

#include <zstd.h>

#include <memory>

#include "errors.h"

namespace kvfd {

namespace {
struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
}  // namespace

int compression_level(std::string const& name) {
    struct Row {
        char const* name;
        int level;
    };
    static constexpr Row kLevels[] = {{"None", 0}, {"fast", 1}, {"optimal", 6}, {"best", 15}};
    for (auto const& r : kLevels)
        if (name == r.name) return r.level;
    throw KvfdError("unknown compression \"" + name + "\" (known: None, fast, optimal, best)");
}

bool compress_block_data(uint8_t const* src, size_t len, int level, std::vector<uint8_t>& dst) {
    thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) throw KvfdError("cannot create a zstd context");
    dst.resize(ZSTD_compressBound(len));
    size_t n = ZSTD_compressCCtx(cctx.get(), dst.data(), dst.size(), src, len, level);
    if (ZSTD_isError(n))
        throw KvfdError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    if (n >= len) return false;
    dst.resize(n);
    return true;
}

void decompress_block_data(uint8_t const* src, size_t len, size_t raw_len,
                           std::vector<uint8_t>& dst, std::string const& what) {
    thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) throw KvfdError("cannot create a zstd context");
    unsigned long long declared = ZSTD_getFrameContentSize(src, len);
    if (declared != raw_len) throw FormatError(what + " is damaged (compressed size mismatch)");
    dst.resize(raw_len);
    size_t n = ZSTD_decompressDCtx(dctx.get(), dst.data(), raw_len, src, len);
    if (ZSTD_isError(n) || n != raw_len)
        throw FormatError(
            what + " is damaged (" +
            (ZSTD_isError(n) ? std::string(ZSTD_getErrorName(n)) : std::string("short data")) +
            ")");
}

}  // namespace kvfd
