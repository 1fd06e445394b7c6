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

struct ASendObject {
    PyObject_HEAD
    FrameObject* gen;
    PyObject* sendval;
    AwState state;
};

struct AThrowObject {
    PyObject_HEAD
    FrameObject* gen;
    PyObject* args;  // athrow() arguments; null for aclose()
    AwState state;
};

PyObject* as_obj(void* p) noexcept { return reinterpret_cast<PyObject*>(p); }

/// Calls sys's first-iteration hook once per generator and keeps its finalizer hook (which the event
/// loop uses to schedule aclose() of a generator dropped while suspended).
int init_hooks(FrameObject* gen) noexcept {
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
    if (finalizer != Py_None)
        Py_XSETREF(gen->finalizer, finalizer);
    else
        Py_DECREF(finalizer);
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
PySendResult unwrap(FrameObject* gen, PySendResult s, PyObject* r, bool item, PyObject** out) noexcept {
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

// ---- ASend: __anext__() and asend(value) ----

PySendResult asend_step(ASendObject* o, PyObject* arg, PyObject** out) noexcept {
    FrameObject* gen = o->gen;
    if (o->state == AwState::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    if (o->state == AwState::Init) {
        if (gen->running_async) {
            o->state = AwState::Closed;
            PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        if (!arg || arg == Py_None) arg = o->sendval;
        o->state = AwState::Iter;
    }
    gen->running_async = true;
    PyObject* r = nullptr;
    bool item;
    PySendResult s = frame_resume(gen, arg, Ref(), true, &r, &item);
    s = unwrap(gen, s, r, item, out);
    if (s != PYGEN_NEXT) o->state = AwState::Closed;
    return s;
}

/// throw() on an ASend: into the generator (and so into what its body awaits).
PySendResult asend_throw_exc(ASendObject* o, Ref exc, PyObject** out) noexcept {
    FrameObject* gen = o->gen;
    if (o->state == AwState::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    if (o->state == AwState::Init) {
        if (gen->running_async) {
            o->state = AwState::Closed;
            PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        gen->running_async = true;
        o->state = AwState::Iter;
    }
    PyObject* r = nullptr;
    bool item;
    PySendResult s = frame_resume(gen, nullptr, std::move(exc), true, &r, &item);
    s = unwrap(gen, s, r, item, out);
    if (s != PYGEN_NEXT) o->state = AwState::Closed;
    return s;
}

PySendResult asend_am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept {
    return asend_step(reinterpret_cast<ASendObject*>(self), arg, out);
}

PyObject* asend_send(PyObject* self, PyObject* arg) noexcept {
    PyObject* r = nullptr;
    PySendResult s = asend_step(reinterpret_cast<ASendObject*>(self), arg, &r);
    return as_call_result(s, r);
}

PyObject* asend_iternext(PyObject* self) noexcept { return asend_send(self, nullptr); }

PyObject* asend_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    PyObject* exc = make_thrown("throw", args, nargs, true);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    PySendResult s = asend_throw_exc(reinterpret_cast<ASendObject*>(self), Ref::steal_or_null(exc), &r);
    return as_call_result(s, r);
}

PyObject* asend_close(PyObject* self, PyObject*) noexcept {
    auto* o = reinterpret_cast<ASendObject*>(self);
    if (o->state != AwState::Iter) {
        o->state = AwState::Closed;
        Py_RETURN_NONE;
    }
    // Abandoned half way (the awaiting coroutine is being closed): close the generator too, so that its
    // body cleans up and it is not left claimed by this awaitable.
    PyObject* r = nullptr;
    PySendResult s = asend_throw_exc(o, Ref::steal_or_null(new_exception(PyExc_GeneratorExit)), &r);
    if (s != PYGEN_ERROR) {
        Py_DECREF(r);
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

void asend_dealloc(PyObject* self) noexcept {
    auto* o = reinterpret_cast<ASendObject*>(self);
    PyObject_GC_UnTrack(self);
    // Dropped half way: release the claim so that the generator can still be closed.
    if (o->state == AwState::Iter) o->gen->running_async = false;
    Py_CLEAR(o->gen);
    Py_CLEAR(o->sendval);
    PyObject_GC_Del(self);
}

int asend_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* o = reinterpret_cast<ASendObject*>(self);
    Py_VISIT(as_obj(o->gen));
    Py_VISIT(o->sendval);
    return 0;
}

PyMethodDef asend_methods[] = {
    {"send", (PyCFunction)asend_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))asend_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise StopIteration."},
    {"close", (PyCFunction)asend_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods asend_as_async = {PyObject_SelfIter, nullptr, nullptr, asend_am_send};

// ---- AThrow: athrow(...) and aclose() ----

PySendResult athrow_check_error(AThrowObject* o, PyObject** out) noexcept {
    o->gen->running_async = false;
    o->state = AwState::Closed;
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        o->gen->closed = true;
        if (!o->args) {  // aclose() is done: the generator ended
            PyErr_Clear();
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
    }
    return PYGEN_ERROR;
}

PySendResult athrow_yield_close(AThrowObject* o, PyObject* r) noexcept {
    Py_DECREF(r);
    o->gen->running_async = false;
    o->state = AwState::Closed;
    PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
    return PYGEN_ERROR;
}

/// One step of the generator on behalf of an AThrow (after its first send or throw).
PySendResult athrow_after(AThrowObject* o, PySendResult s, PyObject* r, bool item, PyObject** out) noexcept {
    if (o->args) {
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

PySendResult athrow_step(AThrowObject* o, PyObject* arg, PyObject** out) noexcept {
    FrameObject* gen = o->gen;
    if (o->state == AwState::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    if (gen->state == State::Completed) {
        o->state = AwState::Closed;
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    PyObject* r = nullptr;
    bool item;
    if (o->state == AwState::Init) {
        if (gen->running_async) {
            o->state = AwState::Closed;
            PyErr_SetString(PyExc_RuntimeError, o->args ? "athrow(): asynchronous generator is already running"
                                                        : "aclose(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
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
        if (o->args) {
            exc = Ref::steal_or_null(
                make_thrown("athrow", &PyTuple_GET_ITEM(o->args, 0), PyTuple_GET_SIZE(o->args), false));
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
        PySendResult s = frame_resume(gen, nullptr, std::move(exc), false, &r, &item);
        return athrow_after(o, s, r, item, out);
    }
    PySendResult s = frame_resume(gen, arg, Ref(), true, &r, &item);
    return athrow_after(o, s, r, item, out);
}

PySendResult athrow_throw_exc(AThrowObject* o, Ref exc, PyObject** out) noexcept {
    if (o->state == AwState::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    if (o->state == AwState::Init) {
        if (o->gen->running_async) {
            o->state = AwState::Closed;
            PyErr_SetString(PyExc_RuntimeError, o->args ? "athrow(): asynchronous generator is already running"
                                                        : "aclose(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        o->gen->running_async = true;
        o->state = AwState::Iter;
    }
    PyObject* r = nullptr;
    bool item;
    PySendResult s = frame_resume(o->gen, nullptr, std::move(exc), true, &r, &item);
    return athrow_after(o, s, r, item, out);
}

PySendResult athrow_am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept {
    return athrow_step(reinterpret_cast<AThrowObject*>(self), arg, out);
}

PyObject* athrow_send(PyObject* self, PyObject* arg) noexcept {
    PyObject* r = nullptr;
    PySendResult s = athrow_step(reinterpret_cast<AThrowObject*>(self), arg, &r);
    return as_call_result(s, r);
}

PyObject* athrow_iternext(PyObject* self) noexcept { return athrow_send(self, nullptr); }

PyObject* athrow_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    PyObject* exc = make_thrown("throw", args, nargs, true);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    PySendResult s = athrow_throw_exc(reinterpret_cast<AThrowObject*>(self), Ref::steal_or_null(exc), &r);
    return as_call_result(s, r);
}

PyObject* athrow_close(PyObject* self, PyObject*) noexcept {
    auto* o = reinterpret_cast<AThrowObject*>(self);
    if (o->state != AwState::Iter) {
        o->state = AwState::Closed;
        Py_RETURN_NONE;
    }
    PyObject* r = nullptr;
    PySendResult s = athrow_throw_exc(o, Ref::steal_or_null(new_exception(PyExc_GeneratorExit)), &r);
    if (s != PYGEN_ERROR) {
        if (s == PYGEN_RETURN && r == Py_None) {  // aclose() finished
            Py_DECREF(r);
            Py_RETURN_NONE;
        }
        Py_DECREF(r);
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

void athrow_dealloc(PyObject* self) noexcept {
    auto* o = reinterpret_cast<AThrowObject*>(self);
    PyObject_GC_UnTrack(self);
    if (o->state == AwState::Iter) o->gen->running_async = false;
    Py_CLEAR(o->gen);
    Py_CLEAR(o->args);
    PyObject_GC_Del(self);
}

int athrow_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* o = reinterpret_cast<AThrowObject*>(self);
    Py_VISIT(as_obj(o->gen));
    Py_VISIT(o->args);
    return 0;
}

PyMethodDef athrow_methods[] = {
    {"send", (PyCFunction)athrow_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))athrow_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise StopIteration."},
    {"close", (PyCFunction)athrow_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods athrow_as_async = {PyObject_SelfIter, nullptr, nullptr, athrow_am_send};

// ---- the async generator ----

PyObject* new_asend(FrameObject* gen, PyObject* value) noexcept {
    if (init_hooks(gen) < 0) return nullptr;
    ASendObject* o = PyObject_GC_New(ASendObject, &ASendType);
    if (!o) return nullptr;
    o->gen = reinterpret_cast<FrameObject*>(Py_NewRef(as_obj(gen)));
    o->sendval = Py_NewRef(value);
    o->state = AwState::Init;
    PyObject_GC_Track(o);
    return as_obj(o);
}

PyObject* new_athrow(FrameObject* gen, PyObject* args) noexcept {
    if (init_hooks(gen) < 0) return nullptr;
    AThrowObject* o = PyObject_GC_New(AThrowObject, &AThrowType);
    if (!o) return nullptr;
    o->gen = reinterpret_cast<FrameObject*>(Py_NewRef(as_obj(gen)));
    o->args = Py_XNewRef(args);
    o->state = AwState::Init;
    PyObject_GC_Track(o);
    return as_obj(o);
}

PyObject* agen_anext(PyObject* self) noexcept { return new_asend(as_frame(self), Py_None); }

PyObject* agen_asend(PyObject* self, PyObject* value) noexcept { return new_asend(as_frame(self), value); }

PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "athrow expected at least 1 argument, got %zd"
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
    PyObject* r = new_athrow(as_frame(self), tuple);
    Py_DECREF(tuple);
    return r;
}

PyObject* agen_aclose(PyObject* self, PyObject*) noexcept { return new_athrow(as_frame(self), nullptr); }

PyObject* agen_get_running(PyObject* self, void*) noexcept { return PyBool_FromLong(as_frame(self)->running_async); }

PyMethodDef agen_methods[] = {
    {"asend", (PyCFunction)agen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", (PyCFunction)(void (*)(void))agen_athrow, METH_FASTCALL, "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", (PyCFunction)agen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef agen_getset[] = {
    {"__name__", get_name, set_name, "name of the async generator", nullptr},
    {"__qualname__", get_qualname, set_qualname, "qualified name of the async generator", nullptr},
    {"ag_await", get_await, nullptr, "object being awaited on, or None", nullptr},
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
    g.tp_name = "native_async_generator";
    g.tp_doc = "An asynchronous generator implemented in C++.";
    g.tp_basicsize = sizeof(FrameObject);
    g.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    g.tp_dealloc = frame_dealloc;
    g.tp_finalize = frame_finalize;
    g.tp_traverse = frame_traverse;
    g.tp_clear = frame_clear;
    g.tp_repr = frame_repr;
    g.tp_as_async = &agen_as_async;
    g.tp_methods = agen_methods;
    g.tp_getset = agen_getset;
    g.tp_weaklistoffset = offsetof(FrameObject, weakreflist);
    check(PyType_Ready(&g));

    PyTypeObject& s = ASendType;
    s.tp_name = "native_async_generator_asend";
    s.tp_basicsize = sizeof(ASendObject);
    s.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.tp_dealloc = asend_dealloc;
    s.tp_traverse = asend_traverse;
    s.tp_as_async = &asend_as_async;
    s.tp_iter = PyObject_SelfIter;
    s.tp_iternext = asend_iternext;
    s.tp_methods = asend_methods;
    check(PyType_Ready(&s));

    PyTypeObject& t = AThrowType;
    t.tp_name = "native_async_generator_athrow";
    t.tp_basicsize = sizeof(AThrowObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_dealloc = athrow_dealloc;
    t.tp_traverse = athrow_traverse;
    t.tp_as_async = &athrow_as_async;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = athrow_iternext;
    t.tp_methods = athrow_methods;
    check(PyType_Ready(&t));
}

}  // namespace rt::detail
