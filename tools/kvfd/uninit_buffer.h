// Bytes whose growth leaves the new ones unset: for buffers that are filled
// (by a read, a compressor) right after they grow, where zeroing them first
// would only cost a pass over memory.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kvfd {

template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(UninitAllocator<U> const&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using UninitBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

}  // namespace kvfd
