// Owned references to Python objects and the C++ exception that carries a Python error.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cstdint>
#include <exception>
#include <utility>

namespace rt {

namespace detail {

/// The address range native coroutine frames live in, and a byte per 8-byte word of it telling whether
/// a live Ref is there (see frame_arena.h). Empty until the first frame is made.
struct FrameRefMap {
    std::uintptr_t base;
    std::uintptr_t size;
    unsigned char* map;
};
extern FrameRefMap g_frame_refs;

[[gnu::always_inline]] inline void frame_ref_mark(const void* at, unsigned char live) noexcept {
    std::uintptr_t off = reinterpret_cast<std::uintptr_t>(at) - g_frame_refs.base;
    if (off < g_frame_refs.size) g_frame_refs.map[off >> 3] = live;
}

}  // namespace detail

/// An owned (strong) reference; the only way C++ code here holds a Python object.
class Ref {
public:
    // Every constructor and the destructor keep the frame map (above) true; the object is just the pointer,
    // which is what the collector reads at a marked word.
    Ref() noexcept { detail::frame_ref_mark(this, 1); }
    Ref(std::nullptr_t) noexcept { detail::frame_ref_mark(this, 1); }
    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) { detail::frame_ref_mark(this, 1); }
    Ref(Ref&& o) noexcept : p_(o.p_) {
        o.p_ = nullptr;
        detail::frame_ref_mark(this, 1);
    }
    [[gnu::always_inline]] ~Ref() {
        detail::frame_ref_mark(this, 0);
        Py_XDECREF(p_);
    }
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
static_assert(sizeof(Ref) == sizeof(PyObject*), "the frame map reads a Ref as its pointer");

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
    Ref exc_;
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
