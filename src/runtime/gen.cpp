// The Python generator type of native generators (`co_yield` without `co_await`).
#include "coro_object.h"

namespace rt::detail {

namespace {

// Attribute names as Python's own generators have them, so code that inspects a generator finds
// each one. Only __name__ and __qualname__ have a setter, and the all-null entry ends the table as
// PyType_Ready requires.
PyGetSetDef gen_getset[] = {
    {"__name__", get_name, set_name, "the generator's name", nullptr},
    {"__qualname__", get_qualname, set_qualname, "the generator's qualified name", nullptr},
    {"gi_yieldfrom", get_await, nullptr, "what the generator delegates to now, or None", nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_frame", get_none, nullptr, "native generators have no Python frame", nullptr},
    {"gi_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only am_send is filled, so the type is neither awaitable nor async-iterable, while PyIter_Send
// can drive it through this slot.
PyAsyncMethods gen_as_async = {nullptr, nullptr, nullptr, object_am_send};

}  // namespace

PyTypeObject GenType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void ready_gen_type() {
    PyTypeObject& t = GenType;
    init_coroutine_object_type(t, "native_generator", "A generator implemented in C++.", &gen_as_async, object_methods,
                               gen_getset);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = object_iternext;
    check(PyType_Ready(&t));
}

}  // namespace rt::detail
