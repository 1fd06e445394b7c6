// Memory of native coroutine frames, and the map of the references those frames hold.
//
// A Python frame shows the cycle collector every local; a C++ coroutine frame is laid out by the
// compiler. So each frame is allocated with a byte map, one byte per 8-byte word, in front of it:
//
//   [ map: one byte per word of the frame ][ header ][ frame ]
//
// and every rt::FrameRef constructed inside a frame whose window is in force (ref.h) marks its word
// until it is destroyed. A suspended frame's references are then exactly the non-null marked
// words of its memory, whatever parameters, locals, awaiters or members of locals hold them. Every
// frame is tracked this way, whatever its size: frames come from the C heap, which reuses freed memory
// across sizes and gives it back to the system, and the map costs an eighth of the frame.
//
// The frame ends where its block ends, so under AddressSanitizer an overflow from one frame runs into
// the allocator's red zone, and a use of a freed frame is reported as for any heap block.
#pragma once
#include "ref.h"
#include <cstdint>

namespace rt::detail {

/// In front of each frame: its size, and while its parameters are copied in, its window (listed then).
struct alignas(16) FrameHead {
    std::uint32_t size;
    std::uint32_t starting;  // between frame_alloc and frame_started
    FrameWindow ramp;
};
static_assert(sizeof(FrameHead) == 48);

/// Bytes of the map of a frame of `size` bytes, rounded so the header and frame stay aligned.
constexpr std::size_t map_bytes(std::size_t size) noexcept { return ((size + 7) / 8 + 15) & ~std::size_t{15}; }

inline FrameHead* head_of(const void* frame) noexcept {
    return reinterpret_cast<FrameHead*>(reinterpret_cast<std::uintptr_t>(frame) - sizeof(FrameHead));
}
inline unsigned char* map_of(const FrameHead* h) noexcept {
    return reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(h) - map_bytes(h->size));
}

/// Memory for a frame of `size` bytes, its map cleared. Until frame_started(), the new frame's window is
/// listed, so that the parameters copied into it mark their words.
void* frame_alloc(std::size_t size);
void frame_free(void* frame, std::size_t size) noexcept;

/// The frame's parameters are in place: its ramp window, still first, is taken out of the list.
inline void frame_started(void* frame) noexcept {
    FrameHead* h = head_of(frame);
    if (h->starting) {
        h->starting = 0;
        t_windows = h->ramp.next;
    }
}

/// Marks `words` words at `at`, which lie in the frame being made (its window is first), as FrameRefs.
inline void ramp_mark(const void* at, std::size_t words) noexcept {
    const FrameWindow& w = *t_windows;
    std::memset(w.map + ((reinterpret_cast<std::uintptr_t>(at) - w.base) >> 3), kFrameRef, words);
}

/// Points `w` at the frame at `frame` (as frame_alloc returned it).
inline void set_window(FrameWindow& w, void* frame) noexcept {
    const FrameHead* h = head_of(frame);
    w.base = reinterpret_cast<std::uintptr_t>(frame);
    w.size = h->size;
    w.map = map_of(h);
}

/// Visits every reference held by the frame at `frame`.
int visit_frame_refs(const void* frame, visitproc visit, void* arg) noexcept;

#ifdef TAVO_FRAME_AUDIT
/// Audit builds: reports and aborts when the frame at `frame` holds a live plain Ref (one the
/// collector cannot see) while it is suspended.
void audit_suspended_frame(const void* frame) noexcept;
#endif

}  // namespace rt::detail
