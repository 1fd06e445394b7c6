// Warnings issued from native code where a Python function would issue them.
#pragma once
#include "ref.h"

namespace rt {

/// `warnings.warn(message, category, stacklevel)` as a Python function would issue it from where this
/// native code runs: level 1 is the native function itself (no frame), so level 2 is its caller.
/// Frames of the import machinery on top of the stack (a module body running) are passed over, so a
/// warning from a module body lands on the line that imported it.
void warn(PyObject* category, PyObject* message, int stacklevel = 1);
void warn(PyObject* category, const char* message, int stacklevel = 1);

/// The stack level to hand to Python APIs (warnings, logging's `stacklevel`) so that `stacklevel` as
/// seen by native code lands where a Python function's would.
int python_stacklevel(int stacklevel);

}  // namespace rt
