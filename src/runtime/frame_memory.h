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
#include <cstddef>
#include <cstdint>

namespace rt::detail {

/// In front of each frame: its size, and its ramp window, listed like any other while the parameters are
/// copied in (from frame_alloc to frame_started: `ramp.pprev` is set exactly then). Once the frame has
/// started, the window's first words are free: the collector's walk over frames that have not started
/// keeps its way back there (visit_frame_refs).
struct alignas(16) FrameHead {
    std::uint32_t size;
    union {
        FrameWindow ramp;
        struct {
            const void* frame;  // the frame whose handle led the walk here
            std::size_t word;   // where the walk goes on in it
        } back;
    };
};
static_assert(sizeof(FrameHead) == 48);
static_assert(offsetof(FrameHead, back) + sizeof(FrameHead::back) <= offsetof(FrameHead, ramp.map),
              "the walk's way back leaves the ramp's map and links alone");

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

/// The frame's parameters are in place: its ramp window leaves the list, wherever it is in it by now.
inline void frame_started(void* frame) noexcept { unlink_window(head_of(frame)->ramp); }

/// Marks `words` words at `at`, which lie in the frame at `frame` whose parameters are being copied in,
/// as FrameRefs: in that frame's own map, whatever window comes first.
inline void ramp_mark(const void* frame, const void* at, std::size_t words) noexcept {
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(at) - reinterpret_cast<std::uintptr_t>(frame);
    std::memset(head_of(frame)->ramp.map + (off >> 3), kFrameRef, words);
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
