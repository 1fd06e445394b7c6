// The Python generator type of native generators (`co_yield` without `co_await`).
#include "coro_object.h"

namespace rt::detail {

namespace {

PyObject* gen_result(PySendResult s, PyObject* r) noexcept {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        if (r == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject* gen_send(PyObject* self, PyObject* arg) noexcept {
    PyObject* r = nullptr;
    bool item;
    PySendResult s = frame_resume(as_frame(self), arg, Ref(), true, &r, &item);
    return gen_result(s, r);
}

PyObject* gen_iternext(PyObject* self) noexcept {
    PyObject* r = nullptr;
    bool item;
    PySendResult s = frame_resume(as_frame(self), nullptr, Ref(), true, &r, &item);
    if (s == PYGEN_RETURN && r == Py_None) {  // plain exhaustion: no StopIteration object needed
        Py_DECREF(r);
        return nullptr;
    }
    return gen_result(s, r);
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    PyObject* exc = make_thrown("throw", args, nargs, true);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    bool item;
    PySendResult s = frame_resume(as_frame(self), nullptr, Ref::steal_or_null(exc), true, &r, &item);
    return gen_result(s, r);
}

PyObject* gen_close(PyObject* self, PyObject*) noexcept { return frame_close(as_frame(self)); }

PySendResult gen_am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
    bool item;
    return frame_resume(as_frame(self), arg, Ref(), true, result, &item);
}

PyMethodDef gen_methods[] = {
    {"send", (PyCFunction)gen_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))gen_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise StopIteration."},
    {"close", (PyCFunction)gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, set_name, "name of the generator", nullptr},
    {"__qualname__", get_qualname, set_qualname, "qualified name of the generator", nullptr},
    {"gi_yieldfrom", get_await, nullptr, "object being iterated by yield from, or None", nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_frame", get_none, nullptr, "native generators have no Python frame", nullptr},
    {"gi_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods gen_as_async = {nullptr, nullptr, nullptr, gen_am_send};

}  // namespace

PyTypeObject GenType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void ready_gen_type() {
    PyTypeObject& t = GenType;
    t.tp_name = "native_generator";
    t.tp_doc = "A generator implemented in C++.";
    t.tp_basicsize = sizeof(FrameObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_dealloc = frame_dealloc;
    t.tp_finalize = frame_finalize;
    t.tp_traverse = frame_traverse;
    t.tp_clear = frame_clear;
    t.tp_repr = frame_repr;
    t.tp_as_async = &gen_as_async;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = gen_iternext;
    t.tp_methods = gen_methods;
    t.tp_getset = gen_getset;
    t.tp_weaklistoffset = offsetof(FrameObject, weakreflist);
    check(PyType_Ready(&t));
}

}  // namespace rt::detail
