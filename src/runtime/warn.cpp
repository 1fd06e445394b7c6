// Warnings issued from native code where a Python function would issue them.
#include "warn.h"
#include "py.h"
#include <cstring>

namespace rt {

namespace {
bool is_import_frame(PyFrameObject* f) {
    PyCodeObject* code = PyFrame_GetCode(f);
    Ref c = Ref::steal((PyObject*)code);
    const char* file = PyUnicode_AsUTF8(code->co_filename);
    if (!file) {
        PyErr_Clear();
        return false;
    }
    return std::strstr(file, "importlib") && std::strstr(file, "_bootstrap");
}
}  // namespace

int python_stacklevel(int stacklevel) {
    int skip = 0;
    PyFrameObject* f = PyEval_GetFrame();  // borrowed
    Ref held;
    while (f && is_import_frame(f)) {
        skip++;
        held = Ref::steal_or_null((PyObject*)PyFrame_GetBack(f));
        f = (PyFrameObject*)held.get();
    }
    int level = skip + stacklevel - 1;
    return level < 1 ? 1 : level;
}

void warn(PyObject* category, PyObject* message, int stacklevel) {
    Ref text = pystr(message);
    const char* utf8 = PyUnicode_AsUTF8(text.get());  // null for a lone surrogate: raise, never pass it on
    if (!utf8) throw_error();
    check(PyErr_WarnEx(category, utf8, python_stacklevel(stacklevel)));
}

void warn(PyObject* category, const char* message, int stacklevel) {
    check(PyErr_WarnEx(category, message, python_stacklevel(stacklevel)));
}

}  // namespace rt
