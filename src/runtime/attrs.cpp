// Attribute access as the interpreter does it.
#include "attrs.h"
#include "py.h"
#include "type_cache.h"

namespace rt {

Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

Ref getattr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }

Ref attr(PyObject* o, PyObject* name) {
    // The interpreter's own protocol: for a class `__getattr__` behind object's `__getattribute__` (a
    // pydantic model's) its hook finds `__getattr__` first, holds it, runs the generic look-up without
    // making an AttributeError and calls the hook it holds when that finds nothing. A copy of those
    // steps here would cost the same and could only drift from it.
    return getattr(o, name);
}

Ref call_attr(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
    PyTypeObject* tp = Py_TYPE(o);
    if (args.size() < 8 && generic_getattr(tp)) {
        // As the interpreter's method load: the class attribute is found (and held) first, then the
        // instance dict is read; what that read runs (a colliding key's `__eq__`) changes neither.
        Ref fn = type_lookup_ref(Py_TYPE(o), name);
        if (fn && PyType_HasFeature(Py_TYPE(fn.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            Ref shadow;
            PyObject** dictptr = _PyObject_GetDictPtr(o);
            if (Ref d = Ref::borrow(dictptr ? *dictptr : nullptr)) {
                PyObject* v;
                if (PyDict_GetItemRef(d.get(), name, &v) < 0) throw_error();
                shadow = Ref::steal_or_null(v);
            }
            if (shadow) return call(shadow.get(), args);
            PyObject* stack[8];
            stack[0] = o;
            size_t i = 1;
            for (PyObject* a : args) stack[i++] = a;
            return Ref::steal(into_python([&] { return PyObject_Vectorcall(fn.get(), stack, i, nullptr); }));
        }
    }
    Ref method = getattr(o, name);
    return call(method.get(), args);
}

bool finds_own(PyObject* o, PyObject* name, PyObject* fn) {
    PyTypeObject* tp = Py_TYPE(o);
    if (!generic_getattr(tp) || type_lookup(Py_TYPE(o), name) != fn) return false;
    // The class gave `fn` (the caller holds it): the method load the caller stands for would call
    // it unless the instance dict has the name, whatever that dict's look-up runs meanwhile.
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
