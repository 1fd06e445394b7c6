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

thread_local constinit FrameWindow t_frame_window __attribute__((tls_model("initial-exec"))) = {0, 0, nullptr};

std::size_t g_live = 0;  // frames allocated and not yet freed; touched only under the GIL

void* frame_alloc(std::size_t size) {
    if (size > UINT32_MAX) throw std::bad_alloc();
    const std::size_t map = map_bytes(size);
    auto* block = static_cast<unsigned char*>(std::malloc(map + sizeof(FrameHead) + size));
    if (!block) throw std::bad_alloc();
    std::memset(block, 0, map);
    auto* h = reinterpret_cast<FrameHead*>(block + map);
    h->size = static_cast<std::uint32_t>(size);
    h->starting = 1;
    h->saved = t_frame_window;
    void* frame = h + 1;
    t_frame_window = {reinterpret_cast<std::uintptr_t>(frame), size, block};
    ++g_live;
    return frame;
}

void frame_free(void* frame, std::size_t size) noexcept {
    frame_started(frame);  // a frame freed before it started (its ramp failed) gives the window back
    FrameHead* h = head_of(frame);
    --g_live;
    std::free(map_of(h));
}

int visit_frame_refs(const void* frame, visitproc visit, void* arg) noexcept {
    const FrameHead* h = head_of(frame);
    const unsigned char* map = map_of(h);
    const auto* words = static_cast<const unsigned char*>(frame);
    const std::size_t n = (h->size + 7) / 8;
    // Eight map bytes at a time: most words hold no reference.
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t marks;
        std::memcpy(&marks, map + i, sizeof marks);  // the map is padded to 16 bytes
        marks &= 0x0101010101010101ull;              // FrameRef words (audit builds mark plain ones 2)
        while (marks) {
            const std::size_t k = i + static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
            marks &= marks - 1;
            if (k >= n) break;
            PyObject* o;
            std::memcpy(&o, words + k * 8, sizeof o);
            Py_VISIT(o);
        }
    }
    return 0;
}

#ifdef TAVO_FRAME_AUDIT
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
