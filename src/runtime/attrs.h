// Attribute access as the interpreter does it.
#pragma once
#include "ref.h"
#include <initializer_list>

namespace rt {

Ref getattr(PyObject* o, PyObject* name);
Ref getattr(PyObject* o, const char* name);
/// `o.name` as the interpreter's look-up gives it (kept for the modules that read attributes through
/// it; the same as getattr()).
Ref attr(PyObject* o, PyObject* name);
/// `o.name(*args)` as the interpreter's method call runs it: when the look-up is generic and the class
/// gives a function, that function (found and held before the instance dict is read) is called with
/// `o` first, no bound method made, unless the instance dict has the name: then its value is called.
Ref call_attr(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args = {});
/// True when `o.name` would find exactly `fn`, a function on the type: the look-up is generic, the
/// class attribute is `fn` and the instance dict does not shadow it. The caller may then do `fn`'s
/// work directly instead of calling the method.
bool finds_own(PyObject* o, PyObject* name, PyObject* fn);
/// Returns a null Ref when the attribute is missing (AttributeError only).
Ref getattr_opt(PyObject* o, PyObject* name);
void setattr(PyObject* o, PyObject* name, PyObject* v);
void setattr(PyObject* o, const char* name, PyObject* v);

}  // namespace rt
