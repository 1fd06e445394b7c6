// Owned references to Python objects and the C++ exception that carries a Python error.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

namespace rt {

static_assert(sizeof(void*) == 8 && std::endian::native == std::endian::little,
              "native frames are walked as 64-bit little-endian words");
#ifdef Py_GIL_DISABLED
#error "frame references are kept under the GIL: the free-threaded build is not supported"
#endif

namespace detail {

/// A window: the memory of a native coroutine frame whose body may run on this thread, and the byte map
/// that tells, for each of its 8-byte words, whether a live FrameRef is there (see frame_memory.h).
/// Each thread keeps a list of the windows in force: one per driver whose step is on some C stack of
/// the thread (naming the frame that step runs now), and one per frame whose parameters are being
/// copied in. A reference marks its word in the window that contains its address, among the first
/// kWindowReach of the list: a greenlet may switch C stacks inside a step, so the body that runs need
/// not be the one entered last. Each owner unlinks its own window when it leaves; none is ever put back
/// from a saved copy. Without greenlets the running body's window is always first, and the reach only
/// bounds what a reference outside every frame costs however deep steps nest. A body resumed by a
/// greenlet while kWindowReach or more steps begun after its own are still on other stacks finds no
/// window: what it builds then is not shown to the collector (a leak until the frame ends, never a
/// crash: a FrameRef whose mark stays clears its word when destroyed, and no other local of the frame
/// takes that word; see coro.h).
struct FrameWindow {
    std::uintptr_t base;
    std::uintptr_t size;  // 0: names no frame
    unsigned char* map;
    FrameWindow* next;
    FrameWindow** pprev;  // the link that points here while listed, else null
};
/// The end of every thread's list: it names no frame, so a search tests its first window unguarded,
/// and it is its own next, so a list of it alone has nothing more to search.
extern constinit FrameWindow g_no_window;
extern thread_local constinit FrameWindow* t_windows __attribute__((tls_model("initial-exec")));

/// Lists `w` in this thread's windows (at the front: the one most likely to be searched for).
inline void link_window(FrameWindow& w) noexcept {
    FrameWindow*& head = t_windows;
    w.next = head;
    if (head != &g_no_window) head->pprev = &w.next;  // the shared end is never written
    w.pprev = &head;
    head = &w;
}
#ifdef TAVO_FRAME_AUDIT
/// Audit builds: reports and aborts when `w` is not where its back-link says.
void audit_unlink(const FrameWindow& w) noexcept;
#endif

/// Takes `w` out of the list it is in (any position: steps need not end in the order they began).
inline void unlink_window(FrameWindow& w) noexcept {
#ifdef TAVO_FRAME_AUDIT
    audit_unlink(w);
#endif
    *w.pprev = w.next;
    if (w.next != &g_no_window) w.next->pprev = w.pprev;
    w.pprev = nullptr;
}

/// Map values: a FrameRef's word, (only in audit builds) a plain Ref's, and an rt::Async (or other
/// frame handle) owning a frame that has not started.
enum : unsigned char { kNoRef = 0, kFrameRef = 1, kPlainRef = 2, kFrameHandle = 4 };

/// How many windows a reference searches, from the front of the list.
constexpr int kWindowReach = 8;

/// The windows after the first (up to the reach): searched out of line, as the running body's is
/// nearly always first. False when none holds `at`.
bool frame_mark_rest(const FrameWindow* w, const void* at, std::size_t words, unsigned char v) noexcept;

/// Marks `words` words at `at` with `v` in the window that contains them; false when none does.
[[gnu::always_inline]] inline bool frame_mark(const void* at, std::size_t words, unsigned char v) noexcept {
    const FrameWindow* w = t_windows;
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(at) - w->base;
    if (off < w->size) {
        if (words == 1) w->map[off >> 3] = v;
        else std::memset(w->map + (off >> 3), v, words);
        return true;
    }
    return w->next != &g_no_window && frame_mark_rest(w->next, at, words, v);
}

}  // namespace detail

/// An owned (strong) reference; the only way C++ code here holds a Python object. It costs what the
/// pointer costs: a reference a suspended coroutine frame keeps is an rt::FrameRef (below).
class Ref {
public:
#ifdef TAVO_FRAME_AUDIT
    // Audit builds mark plain Refs too, so that a suspension finding one alive in a frame (where the
    // collector cannot see it) is reported.
    Ref() noexcept { detail::frame_mark(this, 1, detail::kPlainRef); }
    Ref(std::nullptr_t) noexcept { detail::frame_mark(this, 1, detail::kPlainRef); }
    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) { detail::frame_mark(this, 1, detail::kPlainRef); }
    Ref(Ref&& o) noexcept : p_(o.p_) {
        o.p_ = nullptr;
        detail::frame_mark(this, 1, detail::kPlainRef);
    }
    ~Ref() {
        detail::frame_mark(this, 1, detail::kNoRef);
        Py_CLEAR(p_);  // a mark left by a body out of its window's reach then shows nothing
    }
#else
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }
#endif
    Ref& operator=(const Ref& o) noexcept {
        PyObject* old = p_;
        p_ = Py_XNewRef(o.p_);
        Py_XDECREF(old);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    /// Takes over a new reference; a null one means a Python error is set and is thrown.
    static Ref steal(PyObject* p);
    /// Takes over a reference that may legitimately be null (no error thrown).
    static Ref steal_or_null(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref borrow(PyObject* p) noexcept {
        Ref r;
        r.p_ = Py_XNewRef(p);
        return r;
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject* o) const noexcept { return p_ == o; }
    bool is_none() const noexcept { return p_ == Py_None; }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    PyObject* p_ = nullptr;
};
static_assert(sizeof(Ref) == sizeof(PyObject*) && std::is_standard_layout_v<Ref>,
              "the collector reads a marked frame word as the Ref's pointer");

/// A reference kept in a native coroutine frame (a parameter, a local, a member of a local) that the
/// cycle collector sees while the frame is suspended, as it sees an `async def`'s locals. Constructed
/// inside the frame whose body runs, it marks its word in that frame's map and clears it when
/// destroyed; anywhere else (the C stack, the heap) it is a plain Ref.
class FrameRef : public Ref {
public:
    [[gnu::always_inline]] FrameRef() noexcept { detail::frame_mark(this, 1, detail::kFrameRef); }
    [[gnu::always_inline]] FrameRef(std::nullptr_t) noexcept { detail::frame_mark(this, 1, detail::kFrameRef); }
    [[gnu::always_inline]] FrameRef(Ref&& o) noexcept : Ref(std::move(o)) {
        detail::frame_mark(this, 1, detail::kFrameRef);
    }
    [[gnu::always_inline]] FrameRef(const Ref& o) noexcept : Ref(o) { detail::frame_mark(this, 1, detail::kFrameRef); }
    [[gnu::always_inline]] FrameRef(FrameRef&& o) noexcept : Ref(std::move(o)) {
        detail::frame_mark(this, 1, detail::kFrameRef);
    }
    [[gnu::always_inline]] FrameRef(const FrameRef& o) noexcept : Ref(o) {
        detail::frame_mark(this, 1, detail::kFrameRef);
    }
    /// Not found in a window (outside every frame, or in a body out of its window's reach), it clears
    /// its word too: a mark it may have left then shows nothing.
    [[gnu::always_inline]] ~FrameRef() {
        if (!detail::frame_mark(this, 1, detail::kNoRef)) reset();
    }
    FrameRef& operator=(const FrameRef& o) noexcept {
        Ref::operator=(o);
        return *this;
    }
    FrameRef& operator=(FrameRef&& o) noexcept {
        Ref::operator=(std::move(o));
        return *this;
    }
    using Ref::operator=;
};
static_assert(sizeof(FrameRef) == sizeof(PyObject*) && std::is_standard_layout_v<FrameRef>);

/// A Python exception in flight through C++. It owns the exception object, so the thread's error
/// indicator is clear while destructors run; `restore()` puts it back at the interpreter boundary.
class Error : public std::exception {
public:
    /// Takes the currently set Python error (there must be one).
    Error() noexcept : exc_(Ref::steal_or_null(PyErr_GetRaisedException())) {
        if (!exc_) exc_ = Ref::steal_or_null(PyObject_CallOneArg(PyExc_SystemError, Py_None));
    }
    explicit Error(Ref exc) noexcept : exc_(std::move(exc)) {}
    const char* what() const noexcept override { return "Python exception"; }
    PyObject* value() const noexcept { return exc_.get(); }
    bool matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), type); }
    /// Sets the exception as the thread's error indicator (the boundary's job).
    void restore() noexcept { PyErr_SetRaisedException(Py_XNewRef(exc_.get())); }

private:
    FrameRef exc_;  // an error kept in a frame across an await (a std::optional<Error>) is seen there
};

/// Throws the currently set Python error as `Error`.
[[noreturn]] inline void throw_error() { throw Error(); }

inline Ref Ref::steal(PyObject* p) {
    if (!p) throw_error();
    Ref r;
    r.p_ = p;
    return r;
}

/// Checks a C API status result (-1 means error).
inline int check(int status) {
    if (status < 0) throw_error();
    return status;
}

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

}  // namespace rt
