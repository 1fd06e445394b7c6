// Native coroutine frames: their memory, the map of their references and the window of the running one.
#include "frame_memory.h"
#include "coro.h"
#include <cstdio>
#include <cstdlib>
#include <new>
#if defined(TAVO_FRAME_AUDIT)
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace rt::detail {

constinit FrameWindow g_no_window{0, 0, nullptr, &g_no_window, nullptr};
thread_local constinit FrameWindow* t_windows __attribute__((tls_model("initial-exec"))) = &g_no_window;

bool frame_mark_rest(const FrameWindow* w, const void* at, std::size_t words, unsigned char v) noexcept {
    for (int reach = kWindowReach - 1; w != &g_no_window && reach > 0; w = w->next, --reach) {
        const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(at) - w->base;
        if (off < w->size) {
            std::memset(w->map + (off >> 3), v, words);
            return true;
        }
    }
    return false;
}

std::size_t g_live = 0;  // frames allocated and not yet freed; touched only under the GIL

#if defined(__SANITIZE_ADDRESS__)
#define TAVO_FRAME_CACHE 0  // every frame its own heap block, so a use after free is reported
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_FRAME_CACHE 0
#endif
#endif
#ifndef TAVO_FRAME_CACHE
#define TAVO_FRAME_CACHE 1
#endif

// Most frames live for one call, and a body's frames all have one size: a few freed blocks of each
// size are kept for the next frame of that size, which then costs neither the C heap's allocation nor
// its release. At most kPerBin blocks of each size below kBins * 16 bytes are kept (half a MiB at
// worst, a few KiB in practice); the rest go back to the heap at once. Touched only under the GIL.
constexpr std::size_t kGrain = 16, kBins = 128, kPerBin = 4;

/// Bytes of the block of a frame of `size` bytes: map, header and frame, in whole grains when blocks
/// are kept for reuse (else the frame ends where the block does, at the sanitizer's red zone).
constexpr std::size_t block_bytes(std::size_t size) noexcept {
    const std::size_t bytes = map_bytes(size) + sizeof(FrameHead) + size;
    return TAVO_FRAME_CACHE ? (bytes + kGrain - 1) & ~(kGrain - 1) : bytes;
}
#if TAVO_FRAME_CACHE
struct Bin {
    unsigned count = 0;
    void* blocks[kPerBin];
};
Bin g_bins[kBins];
#endif

[[gnu::hot]] void* frame_alloc(std::size_t size) {
    if (size > UINT32_MAX) throw std::bad_alloc();
    const std::size_t map = map_bytes(size);
    const std::size_t bytes = block_bytes(size);
    unsigned char* block = nullptr;
#if TAVO_FRAME_CACHE
    const std::size_t bin = bytes / kGrain;
    if (bin < kBins && g_bins[bin].count) block = static_cast<unsigned char*>(g_bins[bin].blocks[--g_bins[bin].count]);
#endif
    if (!block) {
        block = static_cast<unsigned char*>(std::malloc(bytes));
        if (!block) throw std::bad_alloc();
    }
    // The map is whole 16-byte units, most often a few: cleared inline rather than through memset.
    for (std::size_t i = 0; i < map; i += 16) std::memset(block + i, 0, 16);
    auto* h = reinterpret_cast<FrameHead*>(block + map);
    h->size = static_cast<std::uint32_t>(size);
    void* frame = h + 1;
    h->ramp.base = reinterpret_cast<std::uintptr_t>(frame);
    h->ramp.size = size;
    h->ramp.map = block;
    link_window(h->ramp);
    ++g_live;
    return frame;
}

[[gnu::hot]] void frame_free(void* frame, std::size_t) noexcept {
    FrameHead* h = head_of(frame);
    if (h->ramp.pprev) unlink_window(h->ramp);  // freed before it started: its ramp failed
    --g_live;
    void* block = map_of(h);
#if TAVO_FRAME_CACHE
    const std::size_t bin = block_bytes(h->size) / kGrain;
    if (bin < kBins && g_bins[bin].count < kPerBin) {
        g_bins[bin].blocks[g_bins[bin].count++] = block;
        return;
    }
#endif
    std::free(block);
}

int visit_frame_refs(const void* frame, visitproc visit, void* arg) noexcept {
    // A frame that has not started, owned by a handle in the frame visited, shows its parameters as
    // that frame's own: it is visited in the handle's place. Such frames nest to any depth (one's
    // parameter owns the next), so the way back from each is kept in its header, not on the C stack.
    const void* const top = frame;
    std::size_t from = 0;  // the first word of `frame` still to visit
    for (;;) {
        FrameHead* h = head_of(frame);
        const unsigned char* map = map_of(h);
        const auto* words = static_cast<const unsigned char*>(frame);
        const std::size_t n = (h->size + 7) / 8;
        const void* child = nullptr;
        // Eight map bytes at a time: most words hold no reference.
        for (std::size_t i = from & ~std::size_t{7}; i < n && !child; i += 8) {
            std::uint64_t marks;
            std::memcpy(&marks, map + i, sizeof marks);  // the map is padded to 16 bytes
            marks &= 0x0505050505050505ull;  // FrameRefs and frame handles (audit builds mark plain Refs 2)
            if (i < from) marks &= ~std::uint64_t{0} << (from - i) * 8;
            while (marks) {
                const unsigned bit = static_cast<unsigned>(__builtin_ctzll(marks));
                const std::size_t k = i + bit / 8;
                marks &= marks - 1;
                if (k >= n) break;
                void* word;
                std::memcpy(&word, words + k * 8, sizeof word);
                if (bit % 8 == 0) {
                    Py_VISIT(static_cast<PyObject*>(word));
                } else if (word) {
                    const void* owned = static_cast<PromiseBase*>(word)->self.address();
                    FrameHead* oh = head_of(owned);
                    // Its ramp ended before the handle could be seen (no Python code runs in a ramp), so
                    // the header's words are free; were it still listed, its parameters are not all there.
                    if (oh->ramp.pprev) continue;
                    oh->back.frame = frame;
                    oh->back.word = k + 1;
                    child = owned;
                    break;
                }
            }
        }
        if (child) {
            frame = child;
            from = 0;
        } else if (frame == top) {
            return 0;
        } else {
            from = h->back.word;
            frame = h->back.frame;
        }
    }
}

#ifdef TAVO_FRAME_AUDIT
void audit_unlink(const FrameWindow& w) noexcept {
    if (w.pprev && *w.pprev == &w && (w.next == &g_no_window || w.next->pprev == &w.next)) return;
    std::fputs("frame audit: a window taken out of the list is not linked where it says\n", stderr);
    std::abort();
}

void audit_suspended_frame(const void* frame) noexcept {
    const FrameHead* h = head_of(frame);
    const unsigned char* map = map_of(h);
    const auto* words = static_cast<const unsigned char*>(frame);
    for (std::size_t k = 0; k < (h->size + 7) / 8; k++) {
        if (map[k] != kPlainRef) continue;
        PyObject* o;
        std::memcpy(&o, words + k * 8, sizeof o);
        if (!o) continue;
        // The first word of a frame is its resume function: where it is in its library (addr2line
        // names the body), and the word's offset. TAVO_FRAME_AUDIT_LOG names a file to add it to.
        void* resume;
        std::memcpy(&resume, frame, sizeof resume);
        Dl_info info{};
        dladdr(resume, &info);
        const auto at = reinterpret_cast<std::uintptr_t>(resume) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        char text[1024];
        std::snprintf(text, sizeof text,
                      "frame audit: a suspended native frame holds a plain Ref the collector cannot see\n"
                      "  frame of the body resumed at %s+0x%zx, word at offset %zu, holding a %s\n",
                      info.dli_fname ? info.dli_fname : "?", static_cast<std::size_t>(at), k * 8, Py_TYPE(o)->tp_name);
        std::fputs(text, stderr);
        if (const char* log = std::getenv("TAVO_FRAME_AUDIT_LOG")) {
            char path[4096];
            std::snprintf(path, sizeof path, "%s.%ld", log, static_cast<long>(getpid()));
            if (std::FILE* out = std::fopen(path, "a")) {
                std::fputs(text, out);
                std::fclose(out);
            }
        }
        std::abort();
    }
}
#endif

std::size_t live_frames() noexcept { return g_live; }

}  // namespace rt::detail
