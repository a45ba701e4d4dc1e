#include "compress_stage.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "errors.h"
#include "uninit_buffer.h"

namespace kvfd {

namespace {
struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
// Largest raw size decoded in one step: one pack of the largest block size.
constexpr size_t kOneShotLimit = 64u << 20;
// Largest decoder window accepted (8 MiB); the levels kvfd compresses with
// use at most 4 MiB.
constexpr int kMaxWindowLog = 23;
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
    // Compressed into a buffer of the thread kept from call to call, then
    // only the compressed bytes are copied out: no pass over the whole
    // bound, no fresh pages for every pack.
    thread_local UninitBuffer out;
    out.resize(ZSTD_compressBound(len));
    size_t n = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), src, len, level);
    if (ZSTD_isError(n))
        throw KvfdError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    if (n >= len) return false;
    dst.assign(out.begin(), out.begin() + static_cast<long>(n));
    return true;
}

void decompress_block_data(uint8_t const* src, size_t len, size_t raw_len,
                           std::vector<uint8_t>& dst, std::string const& what) {
    thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) throw KvfdError("cannot create a zstd context");
    unsigned long long declared = ZSTD_getFrameContentSize(src, len);
    if (declared != raw_len) throw FormatError(what + " is damaged (compressed size mismatch)");
    auto damaged = [&](size_t code) {
        return FormatError(what + " is damaged (" +
                           (ZSTD_isError(code) ? std::string(ZSTD_getErrorName(code))
                                               : std::string("sizes do not match the data")) +
                           ")");
    };
    if (raw_len <= kOneShotLimit) {
        // At most one pack of the largest block size: decoded in one step.
        dst.resize(raw_len);
        size_t n = ZSTD_decompressDCtx(dctx.get(), dst.data(), raw_len, src, len);
        if (ZSTD_isError(n) || n != raw_len) throw damaged(n);
        return;
    }
    // A larger declared size (an index) is not taken on trust: the buffer
    // grows only as the data really decodes, and the decoder's window is
    // capped, so a few bytes claiming gigabytes fail before using memory.
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
    dst.resize(1u << 20);
    ZSTD_inBuffer in{src, len, 0};
    ZSTD_outBuffer out{dst.data(), dst.size(), 0};
    for (;;) {
        size_t ret = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(ret)) {
            ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
            throw damaged(ret);
        }
        if (ret == 0) break;  // frame complete
        if (out.pos == out.size) {
            // One byte of room beyond the declared size tells a frame that
            // holds more from one that ends exactly there.
            if (out.size > raw_len) break;
            dst.resize(std::min(raw_len + 1, dst.size() * 2));
            out.dst = dst.data();
            out.size = dst.size();
        } else if (in.pos == in.size) {
            break;  // the input ended inside the frame
        }
    }
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
    if (out.pos != raw_len || in.pos != len) throw damaged(0);
    dst.resize(raw_len);
}

}  // namespace kvfd
