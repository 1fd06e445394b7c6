// Memory of native coroutine frames, and the map of the references those frames hold.
//
// A Python frame shows the cycle collector every local; a C++ coroutine frame is laid out by the
// compiler. So frames live in one reserved address range, and every rt::Ref constructed inside it
// marks its word in a byte map (ref.h) until it is destroyed: a suspended frame's references are then
// exactly the non-null marked words between its first and last byte, whatever locals, temporaries,
// awaiters or optionals hold them. References a frame keeps outside its own memory (a std::vector
// of Refs, say) are not seen.
#pragma once
#include "ref.h"

namespace rt::detail {

/// Memory for a frame of `size` bytes: in the arena when it fits, else from the heap (untracked).
void* frame_alloc(std::size_t size);
void frame_free(void* p, std::size_t size) noexcept;

/// Visits every reference held by the frame that starts at `frame` (as frame_alloc returned it).
int visit_frame_refs(const void* frame, visitproc visit, void* arg) noexcept;

}  // namespace rt::detail
