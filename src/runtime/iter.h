// Native loops over a caller's iterable or callbacks, interruptible as the interpreter's own loops are.
#pragma once
#include "ref.h"

namespace rt {

/// Runs pending signal handlers, as the interpreter does on every turn of a loop: Ctrl-C raises
/// KeyboardInterrupt here (thrown as Error). A native loop over a caller's iterable or callbacks calls
/// it once per turn, so endless or huge input can still be interrupted.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_error();
}

/// The next item of iterator `it` as a for statement takes it: pending signals first, then `next(it)`.
/// Null at the end; the iterator's error is thrown.
inline Ref next(PyObject* it) {
    check_signals();
    PyObject* item = PyIter_Next(it);
    if (!item && PyErr_Occurred()) throw_error();
    return Ref::steal_or_null(item);
}

}  // namespace rt
