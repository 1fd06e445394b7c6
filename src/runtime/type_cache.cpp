// Class-attribute look-ups: the one place that reads a type's method cache.
#include "type_cache.h"
#include "py.h"

namespace rt {

PyObject* type_lookup(PyTypeObject* tp, PyObject* name) noexcept { return _PyType_Lookup(tp, name); }

bool generic_getattr(PyTypeObject* tp) noexcept {
    if (tp->tp_getattro == PyObject_GenericGetAttr) return true;
    static PyObject* object_getattribute = _PyType_Lookup(&PyBaseObject_Type, RT_ID("__getattribute__"));
    PyObject* own = _PyType_Lookup(tp, RT_ID("__getattribute__"));
    return own && own == object_getattribute;
}

}  // namespace rt
