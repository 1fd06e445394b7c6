// The frame arena: native coroutine frames in one reserved range, with the map of their references.
#include "frame_arena.h"
#include "coro.h"
#include <sys/mman.h>
#include <cstring>
#include <new>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace rt::detail {

FrameRefMap g_frame_refs = {0, 0, nullptr};

namespace {

// Blocks are a 16-byte header (the frame's size, for the collector) and the frame, rounded up to the
// grain, by size class. A frame costs a block on every native await, so freed blocks are kept on a
// list per class for the next frame of that size (the range cannot give memory back to the heap).
// Frames, their references and these lists are only touched under the GIL.
constexpr std::size_t kGrain = 64;
constexpr std::size_t kHeader = 16;
constexpr std::size_t kClasses = 1024;  // blocks up to 64 KiB; larger frames come from the heap
constexpr std::size_t kChunk = std::size_t{1} << 20;  // committed at a time
// Address space reserved, not memory: pages are committed in chunks as frames need them. Tried from
// the largest down, for processes whose address space is limited.
constexpr std::size_t kReserveMax = std::size_t{1} << 35;
constexpr std::size_t kReserveMin = std::size_t{1} << 26;

struct FreeBlock {
    FreeBlock* next;
};

struct Arena {
    bool tried;
    char* base;
    std::size_t reserved;
    std::size_t committed;  // bytes of the range usable so far
    std::size_t used;       // bytes handed out as blocks so far (the bump pointer)
    FreeBlock* free[kClasses];
#if defined(__SANITIZE_ADDRESS__)
    FreeBlock* free_tail[kClasses];  // the lists are queues under the sanitizer
#endif
    unsigned free_count[kClasses];
    std::size_t live;
};
Arena g_arena;  // trivially destructible: the range goes with the process

#if defined(__SANITIZE_ADDRESS__)
// A freed block is poisoned and reused only once its class holds more than this many, so a use after
// the frame was freed is still reported.
constexpr unsigned kQuarantine = 64;
#endif

/// Reserves the arena and its map once. Without them (no address space), frames come from the heap
/// and the collector sees only what their coroutine objects hold themselves.
void reserve() noexcept {
    g_arena.tried = true;
    for (std::size_t size = kReserveMax; size >= kReserveMin; size /= 2) {
        void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) continue;
        void* map = mmap(nullptr, size / 8, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) {
            munmap(base, size);
            continue;
        }
        g_arena.base = static_cast<char*>(base);
        g_arena.reserved = size;
        g_frame_refs.base = reinterpret_cast<std::uintptr_t>(base);
        g_frame_refs.map = static_cast<unsigned char*>(map);
        return;  // g_frame_refs.size grows as the range is committed: Refs look only inside that
    }
}

/// The map byte of the word at `p` (in the arena).
unsigned char* map_of(const void* p) noexcept {
    return g_frame_refs.map + ((reinterpret_cast<std::uintptr_t>(p) - g_frame_refs.base) >> 3);
}

/// Makes `bytes` more of the range (and its part of the map) usable; false when it cannot.
bool commit(std::size_t bytes) noexcept {
    std::size_t grow = (bytes + kChunk - 1) / kChunk * kChunk;
    if (g_arena.committed + grow > g_arena.reserved) return false;
    char* from = g_arena.base + g_arena.committed;
    if (mprotect(map_of(from), grow / 8, PROT_READ | PROT_WRITE) != 0) return false;
    if (mprotect(from, grow, PROT_READ | PROT_WRITE) != 0) return false;
    g_arena.committed += grow;
    g_frame_refs.size = g_arena.committed;
    return true;
}

std::size_t block_class(std::size_t size) noexcept { return (size + kHeader - 1) / kGrain; }

/// A block of class `c` from its free list or the bump pointer; null when the range is used up.
char* take_block(std::size_t c) noexcept {
    const std::size_t bytes = (c + 1) * kGrain;
#if defined(__SANITIZE_ADDRESS__)
    const bool reuse = g_arena.free_count[c] > kQuarantine;
#else
    const bool reuse = g_arena.free[c] != nullptr;
#endif
    if (reuse) {
        FreeBlock* b = g_arena.free[c];
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(b, bytes);
        g_arena.free[c] = b->next;
        if (!b->next) g_arena.free_tail[c] = nullptr;
#else
        g_arena.free[c] = b->next;
#endif
        --g_arena.free_count[c];
        return reinterpret_cast<char*>(b);
    }
    if (g_arena.used + bytes > g_arena.committed && !commit(g_arena.used + bytes - g_arena.committed)) return nullptr;
    char* b = g_arena.base + g_arena.used;
    g_arena.used += bytes;
    return b;
}

bool in_arena(const void* p) noexcept {
    return g_arena.base && static_cast<std::size_t>(static_cast<const char*>(p) - g_arena.base) < g_arena.committed;
}

}  // namespace

void* frame_alloc(std::size_t size) {
    ++g_arena.live;
    std::size_t c = block_class(size);
    if (c < kClasses) {
        if (!g_arena.tried) reserve();
        if (g_arena.base)
            if (char* b = take_block(c)) {
                std::memcpy(b, &size, sizeof size);
                return b + kHeader;
            }
    }
    try {
        return ::operator new(size);
    } catch (...) {
        --g_arena.live;
        throw;
    }
}

void frame_free(void* p, std::size_t size) noexcept {
    --g_arena.live;
    if (!in_arena(p)) {
        ::operator delete(p, size);
        return;
    }
    char* b = static_cast<char*>(p) - kHeader;
    std::size_t c = block_class(size);
    std::size_t bytes = (c + 1) * kGrain;
    // Every Ref in the frame cleared its byte when destroyed; clear the block's anyway, so no word of
    // the next frame here is ever read as a reference it does not hold.
    std::memset(map_of(b), 0, bytes / 8);
    auto* f = reinterpret_cast<FreeBlock*>(b);
#if defined(__SANITIZE_ADDRESS__)
    // Oldest first under the sanitizer, so a use of a freed frame still finds it poisoned.
    f->next = nullptr;
    if (FreeBlock* last = g_arena.free_tail[c]) {
        ASAN_UNPOISON_MEMORY_REGION(last, sizeof(FreeBlock));
        last->next = f;
        ASAN_POISON_MEMORY_REGION(last, sizeof(FreeBlock));
    } else {
        g_arena.free[c] = f;
    }
    g_arena.free_tail[c] = f;
    ++g_arena.free_count[c];
    ASAN_POISON_MEMORY_REGION(b, bytes);
#else
    f->next = g_arena.free[c];
    g_arena.free[c] = f;
    ++g_arena.free_count[c];
#endif
}

int visit_frame_refs(const void* frame, visitproc visit, void* arg) noexcept {
    if (!in_arena(frame)) return 0;
    std::size_t size;
    std::memcpy(&size, static_cast<const char*>(frame) - kHeader, sizeof size);
    auto* word = static_cast<PyObject* const*>(frame);
    const unsigned char* map = map_of(frame);
    const std::size_t words = (size + 7) / 8;
    std::size_t i = 0;
    for (; i + 8 <= words; i += 8) {  // eight map bytes at a time: most words hold no reference
        std::uint64_t live;
        std::memcpy(&live, map + i, sizeof live);
        while (live) {
            std::size_t k = i + static_cast<std::size_t>(__builtin_ctzll(live)) / 8;
            live &= live - 1;
            Py_VISIT(word[k]);
        }
    }
    for (; i < words; i++)
        if (map[i]) Py_VISIT(word[i]);
    return 0;
}

std::size_t live_frames() noexcept { return g_arena.live; }

}  // namespace rt::detail
