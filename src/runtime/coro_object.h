// The Python object behind a native coroutine, async generator or generator, and the driver that runs it.
//
// Frame states, as in CPython's genobject.c:
//
//   Created    built by to_python, body not entered. send(None) starts it; send(x) is a TypeError;
//              throw() ends it with that exception without running the body; close() ends it silently.
//   Suspended  parked at a co_await (delegating to `yf`) or a co_yield. send/throw/close resume it.
//   Running    inside send/throw/close (which includes delegating to `yf`): any re-entry is a ValueError.
//   Completed  the body returned or raised and every native frame is destroyed. A coroutine refuses
//              to run again; a generator answers StopIteration; close() does nothing.
#pragma once
#include "coro.h"

namespace rt::detail {

enum class State : unsigned char { Created, Suspended, Running, Completed };

struct CoroutineObject {
    PyObject_HEAD
    PyObject* weakreflist;
    PyObject* name;
    PyObject* qualname;
    Driver d;
    State state;
    FrameKind kind;
    // Async generators only (CPython's ag_running_async, ag_closed, ag_hooks_inited, finalizer).
    bool running_async;
    bool closed;
    bool hooks_inited;
    PyObject* finalizer;
    CoroutineObject* deferred_next;  // see object_dealloc
};

extern PyTypeObject CoroType;
extern PyTypeObject AsyncGenType;
extern PyTypeObject GenType;
extern PyTypeObject ASendType;
extern PyTypeObject AThrowType;

/// Readies the types and registers them with collections.abc, once.
void ready_types();
void ready_asyncgen_types();
void ready_gen_type();

/// Wraps a not yet started root frame into a new object of `type`.
Ref make_coroutine_object(PyTypeObject* type, PromiseBase* root, PyObject* name, PyObject* qualname);

/// Sends `arg` (null means None, as `__next__`) into the frame; or, when `exc` is set, throws it in
/// (first into the sub-iterator, closing that instead for GeneratorExit when `close_on_genexit`).
/// NEXT: *out is the yielded value and *item tells a co_yield from a pass-through of an awaited
/// object. RETURN: *out is the return value. ERROR: the exception is set.
PySendResult object_resume(CoroutineObject* f, PyObject* arg, Ref exc, bool close_on_genexit, PyObject** out,
                           bool* item) noexcept;
/// `close()`: new reference (None or the value returned on GeneratorExit), or null with an error set.
PyObject* object_close(CoroutineObject* f) noexcept;
/// Validates and normalises `throw(typ[, val[, tb]])` arguments into one exception instance; warns
/// about the three-argument form under `what` ("throw" or "athrow"). Null with an error set on failure.
PyObject* make_thrown(const char* what, PyObject* const* args, Py_ssize_t nargs, bool warn) noexcept;
/// Sets StopIteration carrying `value` so that a tuple or an exception arrives intact.
void set_stop_iteration(PyObject* value) noexcept;
/// The tp_finalize of generators and coroutines (close, or warn about a never awaited coroutine).
void object_finalize(PyObject* self) noexcept;
void object_dealloc(PyObject* self) noexcept;
int object_traverse(PyObject* self, visitproc visit, void* arg) noexcept;
int object_clear(PyObject* self) noexcept;
PyObject* object_repr(PyObject* self) noexcept;

/// send/throw/close, shared by coroutines and generators.
extern PyMethodDef object_methods[];
/// tp_iternext and am_send of coroutines and generators.
PyObject* object_iternext(PyObject* self) noexcept;
PySendResult object_am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept;
/// Fills in the slots all three frame types share; the caller adds its own and readies the type.
void init_coroutine_object_type(PyTypeObject& t, const char* name, const char* doc, PyAsyncMethods* as_async,
                                PyMethodDef* methods, PyGetSetDef* getset) noexcept;

PyObject* get_name(PyObject* self, void*) noexcept;
int set_name(PyObject* self, PyObject* v, void*) noexcept;
PyObject* get_qualname(PyObject* self, void*) noexcept;
int set_qualname(PyObject* self, PyObject* v, void*) noexcept;
PyObject* get_await(PyObject* self, void*) noexcept;
PyObject* get_running(PyObject* self, void*) noexcept;
PyObject* get_suspended(PyObject* self, void*) noexcept;
PyObject* get_none(PyObject* self, void*) noexcept;

inline CoroutineObject* as_object(PyObject* o) noexcept { return reinterpret_cast<CoroutineObject*>(o); }
inline bool is_frame(PyObject* o) noexcept {
    PyTypeObject* t = Py_TYPE(o);
    return t == &CoroType || t == &AsyncGenType || t == &GenType;
}

}  // namespace rt::detail
