// Walks over a caller's mapping as a for statement over `items()` takes its pairs.
#pragma once
#include "calls.h"
#include "errors.h"
#include "iter.h"
#include "values.h"

namespace rt {

/// The pairs of an exact dict, as its items iterator gives them while code run between two steps may
/// change the dict: each pair held, and, as the iterator raises them, "dictionary changed size during
/// iteration" once the size differs from the start and "dictionary keys changed during iteration" when
/// more entries come than the dict had (keys swapped at the same size). The dict is held.
class DictWalk {
public:
    explicit DictWalk(PyObject* dict) : dict_(Ref::borrow(dict)), size_(PyDict_GET_SIZE(dict)), left_(size_) {}

    /// The next pair into `key` and `value`; false at the end.
    bool next(Ref& key, Ref& value) {
        if (PyDict_GET_SIZE(dict_.get()) != size_)
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        PyObject *k, *v;
        if (!PyDict_Next(dict_.get(), &pos_, &k, &v)) return false;
        if (left_-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        key = Ref::borrow(k);
        value = Ref::borrow(v);
        return true;
    }

private:
    Ref dict_;
    Py_ssize_t size_, left_, pos_ = 0;
};

/// `for key, value in mapping.items(): fn(key, value)`: an exact dict walked in place (DictWalk),
/// any other mapping through its own `items()`; pending signals run before each step, as they do on
/// every turn of the statement.
template <class F>
void for_each_item(PyObject* mapping, F&& fn) {
    if (PyDict_CheckExact(mapping)) {
        Ref key, value;
        for (DictWalk walk(mapping);;) {
            check_signals();
            if (!walk.next(key, value)) return;
            fn(key.get(), value.get());
        }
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
