// The Python async-generator type of native async generators, with its asend/athrow awaitables.
//
// The generator object itself only hands out awaitables: `__anext__()`/`asend(v)` give an ASend,
// `athrow(e)`/`aclose()` an AThrow. Awaiting one runs the frame: a pass-through yield of something
// the body awaits goes out to the event loop; a `co_yield` ends the awaitable with the item (the
// value of its StopIteration); the end of the body is StopAsyncIteration.
//
// Awaitable states:
//   Init    made, not yet sent into. The first send claims the generator (`running_async`): only one
//           awaitable at a time may run it, another one fails with "... is already running".
//   Iter    running: passing sends and throws to the generator.
//   Closed  finished (item delivered, generator ended or raised): awaiting it again is an error.
#include "coro_object.h"
#include "py.h"

namespace rt::detail {

namespace {

enum class AwState : unsigned char { Init, Iter, Closed };

/// An asend or athrow awaitable: both hold the generator, one argument and their state.
struct AwaitableObject {
    PyObject_HEAD
    CoroutineObject* gen;
    PyObject* arg;  // ASend: the value sent on the first step; AThrow: athrow()'s arguments, null for aclose()
    AwState state;
};

PyObject* as_obj(void* p) noexcept { return reinterpret_cast<PyObject*>(p); }
AwaitableObject* as_awaitable(PyObject* p) noexcept { return reinterpret_cast<AwaitableObject*>(p); }

/// Calls sys's first-iteration hook once per generator and keeps its finalizer hook (which the event
/// loop uses to schedule aclose() of a generator dropped while suspended).
int init_hooks(CoroutineObject* gen) noexcept {
    if (gen->hooks_inited) return 0;
    gen->hooks_inited = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return 0;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    PyObject* firstiter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = firstiter ? PySequence_GetItem(hooks, 1) : nullptr;
    Py_DECREF(hooks);
    if (!finalizer) {
        Py_XDECREF(firstiter);
        return -1;
    }
    if (finalizer != Py_None) Py_XSETREF(gen->finalizer, finalizer);
    else Py_DECREF(finalizer);
    int rc = 0;
    if (firstiter != Py_None) {
        PyObject* r = PyObject_CallOneArg(firstiter, as_obj(gen));
        if (!r) rc = -1;
        Py_XDECREF(r);
    }
    Py_DECREF(firstiter);
    return rc;
}

/// Turns one step of the generator into one step of an awaitable: a pass-through yield goes out, a
/// co_yield finishes the awaitable with the item, the end of the body is StopAsyncIteration.
PySendResult unwrap(CoroutineObject* gen, PySendResult s, PyObject* r, bool item, PyObject** out) noexcept {
    if (s == PYGEN_NEXT) {
        *out = r;
        if (!item) return PYGEN_NEXT;
        gen->running_async = false;
        return PYGEN_RETURN;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(r);
        PyErr_SetNone(PyExc_StopAsyncIteration);
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))
        gen->closed = true;
    gen->running_async = false;
    return PYGEN_ERROR;
}

/// A step of an awaitable as the result of a Python-level call (send, throw, __next__).
PyObject* as_call_result(PySendResult s, PyObject* r) noexcept {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject* new_exception(PyObject* type) noexcept {
    PyErr_SetNone(type);
    return PyErr_GetRaisedException();
}

/// A finished awaitable cannot step again: true with the error set.
bool spent(AwaitableObject* o, const char* message) noexcept {
    if (o->state != AwState::Closed) return false;
    PyErr_SetString(PyExc_RuntimeError, message);
    return true;
}

/// A new awaitable cannot run a generator another one is running: true with the error set (and this
/// awaitable finished).
bool blocked(AwaitableObject* o, const char* message) noexcept {
    if (o->state != AwState::Init || !o->gen->running_async) return false;
    o->state = AwState::Closed;
    PyErr_SetString(PyExc_RuntimeError, message);
    return true;
}

// ---- ASend: __anext__() and asend(value) ----

constexpr const char* kASendSpent = "cannot reuse already awaited __anext__()/asend()";
constexpr const char* kASendBlocked = "anext(): asynchronous generator is already running";

/// A send (`exc` null; the first one sends asend()'s value) or a throw into the generator, and so into
/// what its body awaits.
PySendResult asend_resume(AwaitableObject* o, PyObject* arg, Ref exc, PyObject** out) noexcept {
    CoroutineObject* gen = o->gen;
    if (spent(o, kASendSpent) || blocked(o, kASendBlocked)) return PYGEN_ERROR;
    if (o->state == AwState::Init) {
        if (!exc && (!arg || arg == Py_None)) arg = o->arg;
        o->state = AwState::Iter;
    }
    gen->running_async = true;
    PyObject* r = nullptr;
    bool item;
    PySendResult s = object_resume(gen, arg, std::move(exc), true, &r, &item);
    s = unwrap(gen, s, r, item, out);
    if (s != PYGEN_NEXT) o->state = AwState::Closed;
    return s;
}

// ---- AThrow: athrow(...) and aclose() ----

constexpr const char* kAThrowSpent = "cannot reuse already awaited aclose()/athrow()";

const char* athrow_blocked(AwaitableObject* o) noexcept {
    return o->arg ? "athrow(): asynchronous generator is already running"
                  : "aclose(): asynchronous generator is already running";
}

PySendResult athrow_check_error(AwaitableObject* o, PyObject** out) noexcept {
    o->gen->running_async = false;
    o->state = AwState::Closed;
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        o->gen->closed = true;
        if (!o->arg) {  // aclose() is done: the generator ended
            PyErr_Clear();
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
    }
    return PYGEN_ERROR;
}

PySendResult athrow_yield_close(AwaitableObject* o, PyObject* r) noexcept {
    Py_DECREF(r);
    o->gen->running_async = false;
    o->state = AwState::Closed;
    PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
    return PYGEN_ERROR;
}

/// One step of the generator on behalf of an AThrow (after its first send or throw).
PySendResult athrow_after(AwaitableObject* o, PySendResult s, PyObject* r, bool item, PyObject** out) noexcept {
    if (o->arg) {
        s = unwrap(o->gen, s, r, item, out);
        if (s != PYGEN_NEXT) o->state = AwState::Closed;
        return s;
    }
    // aclose(): awaiting clean-up is fine, yielding an item means GeneratorExit was ignored.
    if (s == PYGEN_NEXT) {
        if (item) return athrow_yield_close(o, r);
        *out = r;
        return PYGEN_NEXT;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(r);
        PyErr_SetNone(PyExc_StopAsyncIteration);
    }
    return athrow_check_error(o, out);
}

PySendResult athrow_step(AwaitableObject* o, PyObject* arg, PyObject** out) noexcept {
    CoroutineObject* gen = o->gen;
    if (spent(o, kAThrowSpent)) return PYGEN_ERROR;
    if (gen->state == State::Completed) {
        o->state = AwState::Closed;
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    PyObject* r = nullptr;
    bool item;
    if (blocked(o, athrow_blocked(o))) return PYGEN_ERROR;
    if (o->state == AwState::Init) {
        if (gen->closed) {
            o->state = AwState::Closed;
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        o->state = AwState::Iter;
        gen->running_async = true;
        Ref exc;
        if (o->arg) {
            exc = Ref::steal_or_null(make_thrown("athrow", &PyTuple_GET_ITEM(o->arg, 0), PyTuple_GET_SIZE(o->arg),
                                                 false));
            if (!exc) {
                gen->running_async = false;
                o->state = AwState::Closed;
                return PYGEN_ERROR;
            }
        } else {
            gen->closed = true;
            exc = Ref::steal_or_null(new_exception(PyExc_GeneratorExit));
        }
        // An async generator's body may await its clean-up: GeneratorExit is thrown into what it
        // awaits rather than closing that.
        PySendResult s = object_resume(gen, nullptr, std::move(exc), false, &r, &item);
        return athrow_after(o, s, r, item, out);
    }
    PySendResult s = object_resume(gen, arg, Ref(), true, &r, &item);
    return athrow_after(o, s, r, item, out);
}

PySendResult athrow_throw_exc(AwaitableObject* o, Ref exc, PyObject** out) noexcept {
    if (spent(o, kAThrowSpent) || blocked(o, athrow_blocked(o))) return PYGEN_ERROR;
    if (o->state == AwState::Init) {
        o->gen->running_async = true;
        o->state = AwState::Iter;
    }
    PyObject* r = nullptr;
    bool item;
    PySendResult s = object_resume(o->gen, nullptr, std::move(exc), true, &r, &item);
    return athrow_after(o, s, r, item, out);
}

// ---- what both awaitables share: the Python-level calls, close, and the object's lifetime ----

/// K gives one kind of awaitable its steps: `step` (a send), `throw_exc` (a throw), and
/// `none_ends_close`: whether None as the result of close()'s GeneratorExit means the awaitable ended
/// as asked (aclose()) rather than that the generator went on.
template <class K>
struct Awaitable {
    static PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept {
        return K::step(as_awaitable(self), arg, out);
    }

    static PyObject* send(PyObject* self, PyObject* arg) noexcept {
        PyObject* r = nullptr;
        PySendResult s = K::step(as_awaitable(self), arg, &r);
        return as_call_result(s, r);
    }

    static PyObject* iternext(PyObject* self) noexcept { return send(self, nullptr); }

    static PyObject* throw_(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
        PyObject* exc = make_thrown("throw", args, nargs, true);
        if (!exc) return nullptr;
        PyObject* r = nullptr;
        PySendResult s = K::throw_exc(as_awaitable(self), Ref::steal_or_null(exc), &r);
        return as_call_result(s, r);
    }

    static PyObject* close(PyObject* self, PyObject*) noexcept {
        AwaitableObject* o = as_awaitable(self);
        if (o->state != AwState::Iter) {
            o->state = AwState::Closed;
            Py_RETURN_NONE;
        }
        // Abandoned half way (the awaiting coroutine is being closed): close the generator too, so that
        // its body cleans up and it is not left claimed by this awaitable.
        PyObject* r = nullptr;
        PySendResult s = K::throw_exc(o, Ref::steal_or_null(new_exception(PyExc_GeneratorExit)), &r);
        if (s != PYGEN_ERROR) {
            bool done = K::none_ends_close && s == PYGEN_RETURN && r == Py_None;
            Py_DECREF(r);
            if (done) Py_RETURN_NONE;
            o->gen->running_async = false;
            o->state = AwState::Closed;
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return nullptr;
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
            PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }

    static inline PyMethodDef methods[] = {
        {"send", (PyCFunction)send, METH_O,
         "send(value) -> resume the generator with value; return what it passes to the event loop, or "
         "raise StopIteration with its next item."},
        {"throw", (PyCFunction)(void (*)(void))throw_, METH_FASTCALL,
         "throw(exception) -> raise exception in the generator where it is paused; continue as send()."},
        {"close", (PyCFunction)close, METH_NOARGS,
         "close() -> abandon the awaitable, closing the generator if it is half way through a step."},
        {nullptr, nullptr, 0, nullptr},
    };

    static inline PyAsyncMethods as_async = {PyObject_SelfIter, nullptr, nullptr, am_send};
};

struct ASend {
    static constexpr bool none_ends_close = false;
    static PySendResult step(AwaitableObject* o, PyObject* arg, PyObject** out) noexcept {
        return asend_resume(o, arg, Ref(), out);
    }
    static PySendResult throw_exc(AwaitableObject* o, Ref exc, PyObject** out) noexcept {
        return asend_resume(o, nullptr, std::move(exc), out);
    }
};

struct AThrow {
    static constexpr bool none_ends_close = true;
    static PySendResult step(AwaitableObject* o, PyObject* arg, PyObject** out) noexcept {
        return athrow_step(o, arg, out);
    }
    static PySendResult throw_exc(AwaitableObject* o, Ref exc, PyObject** out) noexcept {
        return athrow_throw_exc(o, std::move(exc), out);
    }
};

void awaitable_dealloc(PyObject* self) noexcept {
    AwaitableObject* o = as_awaitable(self);
    PyObject_GC_UnTrack(self);
    // Dropped half way: release the claim so that the generator can still be closed.
    if (o->state == AwState::Iter) o->gen->running_async = false;
    Py_CLEAR(o->gen);
    Py_CLEAR(o->arg);
    PyObject_GC_Del(self);
}

int awaitable_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    AwaitableObject* o = as_awaitable(self);
    Py_VISIT(as_obj(o->gen));
    Py_VISIT(o->arg);
    return 0;
}

PyObject* new_awaitable(PyTypeObject* type, CoroutineObject* gen, PyObject* arg) noexcept {
    if (init_hooks(gen) < 0) return nullptr;
    AwaitableObject* o = PyObject_GC_New(AwaitableObject, type);
    if (!o) return nullptr;
    o->gen = reinterpret_cast<CoroutineObject*>(Py_NewRef(as_obj(gen)));
    o->arg = Py_XNewRef(arg);
    o->state = AwState::Init;
    PyObject_GC_Track(o);
    return as_obj(o);
}

template <class K>
void ready_awaitable(PyTypeObject& t, const char* name) {
    t.tp_name = name;
    t.tp_basicsize = sizeof(AwaitableObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_dealloc = awaitable_dealloc;
    t.tp_traverse = awaitable_traverse;
    t.tp_as_async = &Awaitable<K>::as_async;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = Awaitable<K>::iternext;
    t.tp_methods = Awaitable<K>::methods;
    check(PyType_Ready(&t));
}

// ---- the async generator ----

PyObject* agen_anext(PyObject* self) noexcept { return new_awaitable(&ASendType, as_object(self), Py_None); }

PyObject* agen_asend(PyObject* self, PyObject* value) noexcept {
    return new_awaitable(&ASendType, as_object(self), value);
}

PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError,
                     nargs < 1 ? "athrow expected at least 1 argument, got %zd"
                               : "athrow expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of athrow() is deprecated, use the "
                                  "single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject* tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject* r = new_awaitable(&AThrowType, as_object(self), tuple);
    Py_DECREF(tuple);
    return r;
}

PyObject* agen_aclose(PyObject* self, PyObject*) noexcept {
    return new_awaitable(&AThrowType, as_object(self), nullptr);
}

PyObject* agen_get_running(PyObject* self, void*) noexcept { return PyBool_FromLong(as_object(self)->running_async); }

PyMethodDef agen_methods[] = {
    {"asend", (PyCFunction)agen_asend, METH_O,
     "asend(value) -> an awaitable that resumes the generator with value and gives its next item."},
    {"athrow", (PyCFunction)(void (*)(void))agen_athrow, METH_FASTCALL,
     "athrow(exception) -> an awaitable that raises exception in the generator where it is paused and "
     "gives its next item."},
    {"aclose", (PyCFunction)agen_aclose, METH_NOARGS,
     "aclose() -> an awaitable that ends the generator by raising GeneratorExit where it is paused."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef agen_getset[] = {
    {"__name__", get_name, set_name, "the async generator's name", nullptr},
    {"__qualname__", get_qualname, set_qualname, "the async generator's qualified name", nullptr},
    {"ag_await", get_await, nullptr, "what the async generator waits for now, or None", nullptr},
    {"ag_running", agen_get_running, nullptr, nullptr, nullptr},
    {"ag_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"ag_frame", get_none, nullptr, "native async generators have no Python frame", nullptr},
    {"ag_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods agen_as_async = {nullptr, PyObject_SelfIter, agen_anext, nullptr};

}  // namespace

PyTypeObject AsyncGenType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ASendType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject AThrowType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void ready_asyncgen_types() {
    PyTypeObject& g = AsyncGenType;
    init_coroutine_object_type(g, "native_async_generator", "An asynchronous generator implemented in C++.",
                               &agen_as_async, agen_methods, agen_getset);
    check(PyType_Ready(&g));

    ready_awaitable<ASend>(ASendType, "native_async_generator_asend");
    ready_awaitable<AThrow>(AThrowType, "native_async_generator_athrow");
}

}  // namespace rt::detail
