// Walks over a caller's mapping as a for statement over `items()` takes its pairs.
#pragma once
#include "calls.h"
#include "errors.h"
#include "iter.h"
#include "values.h"

namespace rt {

/// Calls `f(key, value)` for each pair of the exact dict `dict` (held by the caller) as its items
/// iterator gives them while `f` may change the dict: each pair held while `f` runs, and, as the
/// iterator raises them, "dictionary changed size during iteration" once the size differs from the
/// start and "dictionary keys changed during iteration" when more entries come than the dict had (keys
/// swapped at the same size). Stops when `f` returns false, and says so.
template <class F>
bool walk_dict(PyObject* dict, F&& f) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0, left = size;
    for (;;) {
        if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        PyObject *k, *v;
        if (!PyDict_Next(dict, &pos, &k, &v)) return true;
        if (left-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        if (!f(key.get(), value.get())) return false;
    }
}

/// `for key, value in mapping.items(): fn(key, value)`: an exact dict walked in place (walk_dict), any
/// other mapping through its own `items()`; pending signals run before each step, as they do on every
/// turn of the statement.
template <class F>
void for_each_item(PyObject* mapping, F&& fn) {
    if (PyDict_CheckExact(mapping)) {
        walk_dict(mapping, [&](PyObject* key, PyObject* value) {
            fn(key, value);
            check_signals();
            return true;
        });
        return;
    }
    Ref items = call_method(mapping, RT_ID("items"));
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) throw_error();
    while (Ref pair = next(it.get())) {
        Ref kv = unpack(pair.get(), 2);
        fn(PyTuple_GET_ITEM(kv.get(), 0), PyTuple_GET_ITEM(kv.get(), 1));
    }
}

}  // namespace rt
