// Attribute access as the interpreter does it.
#include "attrs.h"
#include "py.h"
#include "type_cache.h"

namespace rt {

Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

Ref getattr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }

Ref attr(PyObject* o, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(o);
    if (tp->tp_getattro == PyObject_GenericGetAttr || !generic_getattr(tp)) return getattr(o, name);
    if (PyObject* v = PyObject_GenericGetAttr(o, name)) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    // What the interpreter's hook does next: the class's __getattr__ decides, and the generic
    // look-up (a property, say) does not run twice.
    static PyObject* getattr_name = intern("__getattr__");
    PyObject* hook = type_lookup(tp, getattr_name);
    if (!hook) throw_error();
    PyErr_Clear();
    Ref h = Ref::borrow(hook);
    if (PyType_HasFeature(Py_TYPE(hook), Py_TPFLAGS_METHOD_DESCRIPTOR)) return call(h.get(), {o, name});
    descrgetfunc bind = Py_TYPE(hook)->tp_descr_get;
    Ref bound = bind ? Ref::steal(bind(hook, o, (PyObject*)tp)) : h;
    return call(bound.get(), {name});
}

Ref call_attr(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
    PyTypeObject* tp = Py_TYPE(o);
    if (args.size() < 8 && generic_getattr(tp)) {
        PyObject* found = type_lookup(tp, name);  // borrowed
        if (found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            Ref fn = Ref::borrow(found);
            PyObject** dictptr = _PyObject_GetDictPtr(o);
            Ref d = Ref::borrow(dictptr ? *dictptr : nullptr);
            if (!d || !check(PyDict_Contains(d.get(), name))) {
                PyObject* stack[8];
                stack[0] = o;
                size_t i = 1;
                for (PyObject* a : args) stack[i++] = a;
                return Ref::steal(into_python([&] { return PyObject_Vectorcall(fn.get(), stack, i, nullptr); }));
            }
        }
    }
    Ref method = attr(o, name);
    return call(method.get(), args);
}

bool finds_own(PyObject* o, PyObject* name, PyObject* fn) {
    PyTypeObject* tp = Py_TYPE(o);
    if (!generic_getattr(tp) || type_lookup(tp, name) != fn) return false;
    PyObject** dictptr = _PyObject_GetDictPtr(o);
    Ref d = Ref::borrow(dictptr ? *dictptr : nullptr);
    return !d || !check(PyDict_Contains(d.get(), name));
}

Ref getattr_opt(PyObject* o, PyObject* name) {
    PyObject* r;
    if (PyObject_GetOptionalAttr(o, name, &r) < 0) throw_error();
    return Ref::steal_or_null(r);
}

void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }

void setattr(PyObject* o, const char* name, PyObject* v) { check(PyObject_SetAttrString(o, name, v)); }

}  // namespace rt
