// Native coroutine driver and the Python coroutine type.
#include "coro_object.h"
#include "py.h"
#include <pthread.h>
#include <cstring>
#include <new>

namespace rt::detail {

namespace {

const char* kind_word(FrameKind k) noexcept {
    switch (k) {
        case FrameKind::Coroutine: return "coroutine";
        case FrameKind::AsyncGenerator: return "async generator";
        default: return "generator";
    }
}

/// Destroys every native frame still alive, innermost first, so a deep chain needs no deep recursion.
void destroy_frames(Driver& d) noexcept {
    PromiseBase* p = d.leaf ? d.leaf : d.root;
    d.leaf = d.root = nullptr;
    d.slot = nullptr;
    while (p) {
        PromiseBase* parent = p->parent;
        if (p->owner) *p->owner = nullptr;
        p->self.destroy();
        p = parent;
    }
}

/// Lowest stack address this thread lets nested sends and deallocations reach (0: unknown).
std::uintptr_t stack_floor() noexcept {
    thread_local std::uintptr_t low = 1;
    if (low == 1) {
        low = 0;
        pthread_attr_t attr;
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        if (addr && size)
            low = reinterpret_cast<std::uintptr_t>(addr) + (size / 4 < 512 * 1024 ? size / 4 : 512 * 1024);
    }
    return low;
}

/// True when this thread's C stack is nearly used up (`extra` asks for that much more room).
/// Nested sends through Python objects, and deallocation of nested coroutine objects, recurse in C;
/// the interpreter's recursion budget assumes small C frames, which ours (under sanitizers, or with
/// large frames in bodies) need not be.
bool stack_exhausted(std::uintptr_t extra = 0) noexcept {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < stack_floor() + extra;
}

unsigned g_nesting = 0;
constexpr unsigned kUnguardedNesting = 16;

// Attribute names, interned by ready_types() (entry points cannot afford a first-use failure).
PyObject* g_str_close;
PyObject* g_str_throw;
PyObject* g_str_cr_suspended;
// The getter behind the interpreter's coroutine `cr_suspended` (null: read it as an attribute).
getter g_cr_suspended_get;
void* g_cr_suspended_closure;

/// A generator-based coroutine (`@types.coroutine`), awaitable without `__await__`.
bool is_iterable_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool r = code && (code->co_flags & CO_ITERABLE_COROUTINE);
    Py_XDECREF(code);
    return r;
}

/// Takes the value out of a set StopIteration.
PyObject* fetch_stop_iteration_value() noexcept {
    PyObject* e = PyErr_GetRaisedException();
    PyObject* v = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(e)->value);
    Py_DECREF(e);
    return v;
}

/// `close()` on the sub-iterator, as `yield from` does: 0, or -1 with the error set.
int close_iter(PyObject* yf) noexcept {
    if (Py_TYPE(yf) == &CoroType) {
        PyObject* r = object_close(as_object(yf));
        if (!r) return -1;
        Py_DECREF(r);
        return 0;
    }
    PyObject* meth;
    if (PyObject_GetOptionalAttr(yf, g_str_close, &meth) < 0) PyErr_WriteUnraisable(yf);
    if (meth) {
        PyObject* r = PyObject_CallNoArgs(meth);
        Py_DECREF(meth);
        if (!r) return -1;
        Py_DECREF(r);
    }
    return 0;
}

/// Throws `exc` into the sub-iterator. NEXT: it yielded *r. RETURN: it finished with *r, to be sent
/// into the body. ERROR: the set exception is to be thrown into the body (including `exc` itself when
/// the sub-iterator has no `throw`, or was closed for GeneratorExit).
PySendResult throw_into_yf(PyObject* yf, Ref exc, bool close_on_genexit, PyObject** r) noexcept {
    if (close_on_genexit && PyErr_GivenExceptionMatches(exc.get(), PyExc_GeneratorExit)) {
        if (close_iter(yf) == 0) PyErr_SetRaisedException(exc.release());
        return PYGEN_ERROR;
    }
    if (Py_TYPE(yf) == &CoroType) {
        bool item;
        return object_resume(as_object(yf), nullptr, std::move(exc), close_on_genexit, r, &item);
    }
    PyObject* meth;
    if (PyObject_GetOptionalAttr(yf, g_str_throw, &meth) < 0) return PYGEN_ERROR;
    if (!meth) {
        PyErr_SetRaisedException(exc.release());
        return PYGEN_ERROR;
    }
    *r = PyObject_CallOneArg(meth, exc.get());
    Py_DECREF(meth);
    if (*r) return PYGEN_NEXT;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *r = fetch_stop_iteration_value();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

/// After the leaf was resumed: the root ended (RETURN / ERROR) or some frame suspended (NEXT).
PySendResult finish_step(CoroutineObject* f, PyObject** out, bool* item) noexcept {
    Driver& d = f->d;
    PromiseBase* root = d.root;
    if (root->self.done()) {
        Ref result = std::move(root->result);
        Ref exc = std::move(root->exc);
        f->state = State::Completed;  // before the frames' destructors, which may send into it
        destroy_frames(d);
        if (exc) {
            PyErr_SetRaisedException(exc.release());
            return PYGEN_ERROR;
        }
        *out = result ? result.release() : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    f->state = State::Suspended;
#ifdef TAVO_FRAME_AUDIT
    for (PromiseBase* p = d.leaf; p; p = p->parent) audit_suspended_frame(p->self.address());
#endif
    *item = d.item;
    *out = d.out.release();
    return PYGEN_NEXT;
}

/// The resuming part of object_resume, once the state allows it (the frame is marked Running).
PySendResult step(CoroutineObject* f, PyObject* arg, Ref exc, bool close_on_genexit, PyObject** out,
                  bool* item) noexcept {
    Driver& d = f->d;
    Ref value;
    if (d.yf) {
        // Delegation, as `yield from`: the sub-iterator sees the send or throw first.
        Ref yf = d.yf;
        PyObject* r = nullptr;
        PySendResult s = exc ? throw_into_yf(yf.get(), std::move(exc), close_on_genexit, &r)
                             : PyIter_Send(yf.get(), arg ? arg : Py_None, &r);
        if (s == PYGEN_NEXT) {
            f->state = State::Suspended;
            *out = r;
            return PYGEN_NEXT;
        }
        d.yf.reset();
        if (s == PYGEN_RETURN) value = Ref::steal_or_null(r);
        else exc = Ref::steal_or_null(PyErr_GetRaisedException());
        if (!value && !exc) value = none();  // an iterator failing without an exception
    } else if (!exc) {
        value = Ref::borrow(arg ? arg : Py_None);
    }
    if (Slot* slot = d.slot) {  // no slot only before the first resumption
        d.slot = nullptr;
        slot->value = std::move(value);
        slot->exc = std::move(exc);
    }
    d.item = false;
    d.stack_base = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // The driver's window is listed while the chain runs, whatever other steps begin or end meanwhile
    // (a send from inside another body, or a greenlet switching C stacks inside this one).
    link_window(d.win);
    do {
        d.bounce = false;
        enter_frame(d.leaf);
        d.leaf->self.resume();
    } while (d.bounce);
    unlink_window(d.win);
    return finish_step(f, out, item);
}

}  // namespace

// ---- promise and awaiter support ----

void* PromiseBase::operator new(std::size_t size) { return frame_alloc(size); }
void PromiseBase::operator delete(void* p, std::size_t size) noexcept { frame_free(p, size); }

namespace {
// Frames that have not started whose destruction was put off near the end of the stack, chained
// through `parent` (unused until a frame is awaited); the destructions in progress on this thread
// finish them.
thread_local PromiseBase* t_unstarted = nullptr;
thread_local unsigned t_destroying = 0;
}  // namespace

void destroy_unstarted(PromiseBase* p) noexcept {
    if (t_destroying && stack_exhausted(64 * 1024)) {
        p->parent = t_unstarted;
        t_unstarted = p;
        return;
    }
    ++t_destroying;
    p->self.destroy();
    while (PromiseBase* q = t_unstarted) {
        t_unstarted = q->parent;
        q->self.destroy();
    }
    --t_destroying;
}

void PromiseBase::unhandled_exception() noexcept {
    Ref e;
    try {
        throw;
    } catch (Error& err) {
        e = Ref::borrow(err.value());
    } catch (...) {
        set_error_from_current_exception();
        e = Ref::steal_or_null(PyErr_GetRaisedException());
    }
    if (!e) {  // an rt::Error built around nothing must not read as a return
        PyErr_SetString(PyExc_SystemError, "native coroutine raised an empty error");
        e = Ref::steal_or_null(PyErr_GetRaisedException());
    }
    // A StopIteration leaving a body would read as a return to whoever drives it: CPython turns it
    // into RuntimeError with the original as cause and context (PEP 479), and StopAsyncIteration too
    // for async generators.
    const char* msg = nullptr;
    if (PyErr_GivenExceptionMatches(e.get(), PyExc_StopIteration)) {
        msg = kind == FrameKind::Coroutine        ? "coroutine raised StopIteration"
              : kind == FrameKind::AsyncGenerator ? "async generator raised StopIteration"
                                                  : "generator raised StopIteration";
    } else if (kind == FrameKind::AsyncGenerator && PyErr_GivenExceptionMatches(e.get(), PyExc_StopAsyncIteration)) {
        msg = "async generator raised StopAsyncIteration";
    }
    if (msg) {
        PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", msg);
        if (!err) {
            exc = Ref::steal_or_null(PyErr_GetRaisedException());
            return;
        }
        PyException_SetCause(err, Py_NewRef(e.get()));
        PyException_SetContext(err, Py_NewRef(e.get()));
        e = Ref::steal_or_null(err);
    }
    exc = std::move(e);
}

[[gnu::hot]] Ref awaitable_iter(PyObject* o) {
    if (Py_TYPE(o) == &CoroType) {
        if (as_object(o)->state == State::Suspended) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return Ref::borrow(o);
    }
    if (PyCoro_CheckExact(o)) {
        // As GET_AWAITABLE: a coroutine parked at an await belongs to its current awaiter. One that
        // only the caller references (a fresh call's result) cannot be; skip the look-up then.
        if (Py_REFCNT(o) > 1) {
            Ref suspended = g_cr_suspended_get ? Ref::steal(g_cr_suspended_get(o, g_cr_suspended_closure))
                                               : getattr(o, g_str_cr_suspended);
            if (suspended.is(Py_True)) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        return Ref::borrow(o);
    }
    if (is_iterable_coroutine(o)) return Ref::borrow(o);
    PyTypeObject* t = Py_TYPE(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        Ref r = Ref::steal(t->tp_as_async->am_await(o));
        if (PyCoro_CheckExact(r.get()) || is_iterable_coroutine(r.get()))
            raise(PyExc_TypeError, "__await__() returned a coroutine");
        if (!PyIter_Check(r.get()))
            raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(r.get())->tp_name);
        return r;
    }
    raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
}

[[gnu::hot]] bool await_python(PromiseBase& p, Ref& iter, Slot& slot) noexcept {
    PyObject* r;
    switch (PyIter_Send(iter.get(), Py_None, &r)) {
        case PYGEN_NEXT: {
            Driver* d = p.drv;
            d->yf = std::move(iter);
            d->out = Ref::steal_or_null(r);
            d->item = false;
            d->leaf = &p;
            d->slot = &slot;
            return true;
        }
        case PYGEN_RETURN: slot.value = Ref::steal_or_null(r); return false;
        default:
            slot.exc = Ref::steal_or_null(PyErr_GetRaisedException());
            if (!slot.exc) slot.value = none();  // an iterator failing without an exception
            return false;
    }
}

void raise_empty_async() {
    raise(PyExc_RuntimeError, "cannot await an empty native coroutine (moved from or already awaited)");
}

// ---- the shared frame protocol ----

[[gnu::hot]] PySendResult object_resume(CoroutineObject* f, PyObject* arg, Ref exc, bool close_on_genexit,
                                        PyObject** out, bool* item) noexcept {
    *item = false;
    switch (f->state) {
        case State::Running:
            PyErr_Format(PyExc_ValueError, "%s already executing", kind_word(f->kind));
            return PYGEN_ERROR;
        case State::Completed:
            if (f->kind == FrameKind::Coroutine) {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
                return PYGEN_ERROR;
            }
            if (exc) {
                PyErr_SetRaisedException(exc.release());
                return PYGEN_ERROR;
            }
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        case State::Created:
            if (exc) {  // the body never runs; the exception comes straight back
                f->state = State::Completed;
                f->running_async = false;  // as for an async generator's body that ended at once
                destroy_frames(f->d);
                PyErr_SetRaisedException(exc.release());
                return PYGEN_ERROR;
            }
            if (arg && arg != Py_None) {
                PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind_word(f->kind));
                return PYGEN_ERROR;
            }
            break;
        case State::Suspended: break;
    }
    // Sends nest in C when coroutine objects await coroutine objects. The guards cost thread-local
    // look-ups, so they start past a few levels: `g_nesting` counts the sends in progress on every
    // thread (under the GIL), which is never less than this thread's own depth.
    bool guarded = ++g_nesting > kUnguardedNesting;
    if (guarded) {
        if (stack_exhausted()) {
            --g_nesting;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while running a native coroutine");
            return PYGEN_ERROR;
        }
        if (Py_EnterRecursiveCall(" while running a native coroutine")) {
            --g_nesting;
            return PYGEN_ERROR;
        }
    }
    f->state = State::Running;
    PySendResult s = step(f, arg, std::move(exc), close_on_genexit, out, item);
    if (guarded) Py_LeaveRecursiveCall();
    --g_nesting;
    return s;
}

PyObject* object_close(CoroutineObject* f) noexcept {
    switch (f->state) {
        case State::Created:
            f->state = State::Completed;
            destroy_frames(f->d);
            Py_RETURN_NONE;
        case State::Completed: Py_RETURN_NONE;
        case State::Running: PyErr_Format(PyExc_ValueError, "%s already executing", kind_word(f->kind)); return nullptr;
        case State::Suspended: break;
    }
    Ref exc;
    if (f->d.yf) {
        // Close the sub-iterator first; GeneratorExit (or what closing it raised) then goes straight
        // into the body. The sub-iterator is released while the frame still counts as running (its
        // finalizer may send into this object, which the interpreter refuses while the frame unwinds).
        Ref yf = std::move(f->d.yf);
        f->state = State::Running;
        if (close_iter(yf.get()) < 0) exc = Ref::steal_or_null(PyErr_GetRaisedException());
        yf.reset();
        f->state = State::Suspended;
    }
    if (!exc) {
        PyErr_SetNone(PyExc_GeneratorExit);
        exc = Ref::steal_or_null(PyErr_GetRaisedException());
    }
    PyObject* r;
    bool item;
    switch (object_resume(f, nullptr, std::move(exc), true, &r, &item)) {
        case PYGEN_NEXT:
            Py_DECREF(r);
            PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind_word(f->kind));
            return nullptr;
        case PYGEN_RETURN: return r;
        default:
            if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
                PyErr_Clear();
                Py_RETURN_NONE;
            }
            return nullptr;
    }
}

PyObject* make_thrown(const char* what, PyObject* const* args, Py_ssize_t nargs, bool warn) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", what, nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", what, nargs);
        return nullptr;
    }
    if (nargs > 1 && warn) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "the (type, exc, tb) signature of %s() is deprecated, use the single-arg "
                             "signature instead.",
                             what) < 0)
            return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc;
    if (PyExceptionClass_Check(typ)) {
        PyObject* t = Py_NewRef(typ);
        PyObject* v = Py_XNewRef(val);
        PyObject* b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(t);
        if (!v || !PyExceptionInstance_Check(v)) {
            Py_XDECREF(v);
            Py_XDECREF(b);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "exception normalisation failed");
            return nullptr;
        }
        exc = v;
        if (b) {
            PyException_SetTraceback(exc, b);
            Py_DECREF(b);
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
        if (tb) PyException_SetTraceback(exc, tb);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    return exc;
}

void set_stop_iteration(PyObject* value) noexcept {
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);  // a class too: StopIteration(cls), not cls()
        return;
    }
    // PyErr_SetObject would unpack a tuple into arguments (or raise the instance): build it by hand.
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

namespace {

void warn_unawaited(CoroutineObject* f) noexcept {
    // Through warnings._warn_unawaited_coroutine when available, as the interpreter does, so that
    // filters and tracemalloc sources apply.
    PyObject* self = reinterpret_cast<PyObject*>(f);
    PyObject* warnings = PyImport_ImportModule("warnings");
    PyObject* fn = nullptr;
    if (warnings) {
        if (PyObject_GetOptionalAttrString(warnings, "_warn_unawaited_coroutine", &fn) < 0) PyErr_Clear();
        Py_DECREF(warnings);
    } else {
        PyErr_Clear();
    }
    int err;
    if (fn) {
        PyObject* r = PyObject_CallOneArg(fn, self);
        Py_DECREF(fn);
        err = r ? 0 : -1;
        Py_XDECREF(r);
    } else {
        err = PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", f->qualname);
    }
    if (err < 0) PyErr_WriteUnraisable(self);
}

}  // namespace

void object_finalize(PyObject* self) noexcept {
    CoroutineObject* f = as_object(self);
    if (f->state == State::Completed) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (f->kind == FrameKind::AsyncGenerator && f->finalizer && !f->closed) {
        // The event loop's hook schedules aclose() on the loop.
        PyObject* r = PyObject_CallOneArg(f->finalizer, self);
        if (!r) PyErr_WriteUnraisable(self);
        else Py_DECREF(r);
    } else if (f->kind == FrameKind::Coroutine && f->state == State::Created) {
        warn_unawaited(f);
    } else {
        PyObject* r = object_close(f);
        if (!r) {
            if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
        } else {
            Py_DECREF(r);
        }
    }
    PyErr_SetRaisedException(saved);
}

namespace {

// Memory of freed coroutine objects, kept for the next ones (all three types share the layout), as
// the interpreter keeps its own free lists. Only objects that were never finalized are kept: the
// finalized mark lives in the GC header and would stop the next object's finalizer. Off under
// AddressSanitizer, which must see every object's lifetime.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kObjectsKept = 0;
#else
constexpr unsigned kObjectsKept = 32;
#endif
CoroutineObject* g_free_objects = nullptr;  // chained through deferred_next, under the GIL
unsigned g_free_count = 0;

void free_object(PyObject* self) noexcept {
    if (g_free_count < kObjectsKept && !PyObject_GC_IsFinalized(self)) {
        CoroutineObject* f = as_object(self);
        f->deferred_next = g_free_objects;
        g_free_objects = f;
        ++g_free_count;
        return;
    }
    PyObject_GC_Del(self);
}

// Coroutine objects whose deallocation was put off because the stack was nearly used up; the
// outermost deallocation with room to spare finishes them (chained through `deferred_next`).
// Under the GIL, any thread may finish them.
CoroutineObject* g_deferred = nullptr;

void dealloc_now(CoroutineObject* f) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(f);
    // Py_TRASHCAN_BEGIN/END: a frame can hold the next coroutine object, which holds the next...
    Py_TRASHCAN_BEGIN(self, object_dealloc) if (f->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) == 0) {  // else resurrected by the finalizer
        PyObject_GC_UnTrack(self);
        // Frames still alive here ignored GeneratorExit: destroy them without resuming, as CPython
        // clears such a frame.
        f->state = State::Completed;
        destroy_frames(f->d);
        f->d.~Driver();
        Py_CLEAR(f->name);
        Py_CLEAR(f->qualname);
        Py_CLEAR(f->finalizer);
        free_object(self);
    }
    Py_TRASHCAN_END
}

void drain_deferred() noexcept {
    if (stack_exhausted(64 * 1024)) return;
    while (CoroutineObject* next = g_deferred) {
        g_deferred = next->deferred_next;
        dealloc_now(next);
    }
}

}  // namespace

[[gnu::hot]] void object_dealloc(PyObject* self) noexcept {
    CoroutineObject* f = as_object(self);
    PyObject_GC_UnTrack(self);
    if (f->state == State::Completed && !f->d.yf && !f->d.out && !f->finalizer) {
        // The common end: no native frame is left, the finalizer has nothing to do and nothing
        // nested remains to free, so neither the trashcan nor the stack guard is needed.
        if (f->weakreflist) PyObject_ClearWeakRefs(self);
        Py_DECREF(f->name);
        Py_DECREF(f->qualname);
        free_object(self);
        if (g_deferred) drain_deferred();
        return;
    }
    // The trashcan counts deallocations against the interpreter's recursion budget, which assumes
    // small C frames; the stack itself is the real limit.
    if (stack_exhausted()) {
        f->deferred_next = g_deferred;
        g_deferred = f;
        return;
    }
    dealloc_now(f);
    if (g_deferred) drain_deferred();
}

int object_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    CoroutineObject* f = as_object(self);
    // Every reference in the live native frames of the chain, innermost to root, as the interpreter
    // shows a suspended frame's locals. A running chain is on the C stack, which keeps what it holds
    // alive anyway, and its references change under the visit.
    if (f->state != State::Running)
        for (PromiseBase* p = f->d.leaf ? f->d.leaf : f->d.root; p; p = p->parent)
            if (int e = visit_frame_refs(p->self.address(), visit, arg)) return e;
    Py_VISIT(f->d.yf.get());
    Py_VISIT(f->d.out.get());
    Py_VISIT(f->finalizer);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    return 0;
}

int object_clear(PyObject* self) noexcept {
    CoroutineObject* f = as_object(self);
    f->d.yf.reset();
    f->d.out.reset();
    Py_CLEAR(f->finalizer);
    return 0;
}

PyObject* object_repr(PyObject* self) noexcept {
    CoroutineObject* f = as_object(self);
    const char* word = f->kind == FrameKind::Coroutine        ? "coroutine"
                       : f->kind == FrameKind::AsyncGenerator ? "async_generator"
                                                              : "generator";
    return PyUnicode_FromFormat("<%s object %S at %p>", word, f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_object(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_object(self)->qualname); }

int set_name(PyObject* self, PyObject* v, void*) noexcept {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_object(self)->name, Py_NewRef(v));
    return 0;
}

int set_qualname(PyObject* self, PyObject* v, void*) noexcept {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_object(self)->qualname, Py_NewRef(v));
    return 0;
}

PyObject* get_await(PyObject* self, void*) noexcept {
    PyObject* yf = as_object(self)->d.yf.get();
    return Py_NewRef(yf ? yf : Py_None);
}
PyObject* get_running(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_object(self)->state == State::Running);
}
PyObject* get_suspended(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_object(self)->state == State::Suspended);
}
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

[[gnu::hot]] Ref make_coroutine_object(PyTypeObject* type, PromiseBase* root, PyObject* name, PyObject* qualname) {
    static PyObject* default_name = intern("<native>");
    CoroutineObject* f = g_free_objects;
    if (f) {
        g_free_objects = f->deferred_next;
        --g_free_count;
        PyObject_Init(reinterpret_cast<PyObject*>(f), type);
    } else {
        f = PyObject_GC_New(CoroutineObject, type);
        if (!f) {
            root->self.destroy();
            throw_error();
        }
    }
    f->weakreflist = nullptr;
    new (&f->d) Driver;  // its window is set when a step lists it
    f->d.root = f->d.leaf = root;
    root->drv = &f->d;
    f->name = Py_NewRef(name ? name : default_name);
    f->qualname = Py_NewRef(qualname ? qualname : f->name);
    f->state = State::Created;
    f->kind = root->kind;
    f->running_async = f->closed = f->hooks_inited = false;
    f->finalizer = nullptr;
    f->deferred_next = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal_or_null(reinterpret_cast<PyObject*>(f));
}

// ---- the methods coroutines and generators share ----

namespace {

/// A step as the result of a Python-level call: the yielded value, or null with StopIteration (carrying
/// the return value) or the step's error set.
PyObject* result_as_call(PySendResult s, PyObject* r) noexcept {
    switch (s) {
        case PYGEN_NEXT: return r;
        case PYGEN_RETURN:
            if (r == Py_None) PyErr_SetNone(PyExc_StopIteration);
            else set_stop_iteration(r);
            Py_DECREF(r);
            return nullptr;
        default: return nullptr;
    }
}

PyObject* object_send(PyObject* self, PyObject* arg) noexcept {
    PyObject* r = nullptr;
    bool item;
    PySendResult s = object_resume(as_object(self), arg, Ref(), true, &r, &item);
    return result_as_call(s, r);
}

PyObject* object_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    PyObject* exc = make_thrown("throw", args, nargs, true);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    bool item;
    PySendResult s = object_resume(as_object(self), nullptr, Ref::steal_or_null(exc), true, &r, &item);
    return result_as_call(s, r);
}

PyObject* object_close_method(PyObject* self, PyObject*) noexcept { return object_close(as_object(self)); }

}  // namespace

[[gnu::hot]] PyObject* object_iternext(PyObject* self) noexcept {
    PyObject* r = nullptr;
    bool item;
    PySendResult s = object_resume(as_object(self), nullptr, Ref(), true, &r, &item);
    if (s == PYGEN_RETURN && r == Py_None) {  // plain exhaustion: no StopIteration object needed
        Py_DECREF(r);
        return nullptr;
    }
    return result_as_call(s, r);
}

PySendResult object_am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
    bool item;
    return object_resume(as_object(self), arg, Ref(), true, result, &item);
}

PyMethodDef object_methods[] = {
    {"send", (PyCFunction)object_send, METH_O,
     "send(value) -> resume with value; return what is yielded next, or raise StopIteration at the end."},
    {"throw", (PyCFunction)(void (*)(void))object_throw, METH_FASTCALL,
     "throw(exception) -> raise exception where execution is paused; return what is yielded next, or "
     "raise StopIteration at the end."},
    {"close", (PyCFunction)object_close_method, METH_NOARGS,
     "close() -> end execution by raising GeneratorExit where it is paused."},
    {nullptr, nullptr, 0, nullptr},
};

void init_coroutine_object_type(PyTypeObject& t, const char* name, const char* doc, PyAsyncMethods* as_async,
                                PyMethodDef* methods, PyGetSetDef* getset) noexcept {
    t.tp_name = name;
    t.tp_doc = doc;
    t.tp_basicsize = sizeof(CoroutineObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_dealloc = object_dealloc;
    t.tp_finalize = object_finalize;
    t.tp_traverse = object_traverse;
    t.tp_clear = object_clear;
    t.tp_repr = object_repr;
    t.tp_as_async = as_async;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_weaklistoffset = offsetof(CoroutineObject, weakreflist);
}

// ---- the coroutine type ----

namespace {

PyObject* coro_await(PyObject* self) noexcept {
    // `await` on a coroutine parked at another await would steal it from its current awaiter.
    if (as_object(self)->state == State::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, "the coroutine's name", nullptr},
    {"__qualname__", get_qualname, set_qualname, "the coroutine's qualified name", nullptr},
    {"cr_await", get_await, nullptr, "what the coroutine waits for now, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, "native coroutines have no Python frame", nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, object_am_send};

bool g_ready = false;

/// collections.abc.<abc>.register(type)
void register_abc(const char* abc, PyTypeObject* type) {
    Ref mod = import("collections.abc");
    Ref cls = getattr(mod.get(), abc);
    call_method(cls.get(), "register", {reinterpret_cast<PyObject*>(type)});
}

}  // namespace

PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void ready_types() {
    if (g_ready) return;
    g_str_close = intern("close");
    g_str_throw = intern("throw");
    g_str_cr_suspended = intern("cr_suspended");
    for (PyGetSetDef* gs = PyCoro_Type.tp_getset; gs && gs->name; ++gs)
        if (std::strcmp(gs->name, "cr_suspended") == 0) {
            g_cr_suspended_get = gs->get;
            g_cr_suspended_closure = gs->closure;
        }
    PyTypeObject& t = CoroType;
    init_coroutine_object_type(t, "native_coroutine", "A coroutine implemented in C++.", &coro_as_async, object_methods,
                               coro_getset);
    t.tp_iternext = object_iternext;  // makes `__await__()` returning self a valid iterator
    check(PyType_Ready(&t));
    register_abc("Coroutine", &t);
    ready_asyncgen_types();
    register_abc("AsyncGenerator", &AsyncGenType);
    ready_gen_type();
    register_abc("Generator", &GenType);
    g_ready = true;
}

}  // namespace rt::detail

namespace rt {

namespace {

/// The object of `type` running the frame `h` owns. The names may be borrowed from an object Python
/// code can change: readying the types (once, on first use) runs Python code, so they are held then.
template <class H>
Ref wrap_root(PyTypeObject* type, H& h, PyObject* name, PyObject* qualname) {
    if (!h) raise(PyExc_RuntimeError, "cannot wrap an empty native coroutine (moved from or already used)");
    if ((name && !PyUnicode_Check(name)) || (qualname && !PyUnicode_Check(qualname)))
        raise(PyExc_TypeError, "native coroutine names must be str");
    if (!detail::g_ready) [[unlikely]] {
        Ref held_name = Ref::borrow(name), held_qualname = Ref::borrow(qualname);
        detail::ready_types();
        return detail::make_coroutine_object(type, h.release(), held_name.get(), held_qualname.get());
    }
    return detail::make_coroutine_object(type, h.release(), name, qualname);
}

}  // namespace

[[gnu::hot]] Ref to_python(Async&& a, PyObject* name, PyObject* qualname) {
    return wrap_root(&detail::CoroType, a, name, qualname);
}

Ref to_python(AsyncGen&& g, PyObject* name, PyObject* qualname) {
    return wrap_root(&detail::AsyncGenType, g, name, qualname);
}

Ref to_python(Gen&& g, PyObject* name, PyObject* qualname) { return wrap_root(&detail::GenType, g, name, qualname); }

}  // namespace rt
