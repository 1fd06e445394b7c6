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

namespace {

/// The name is not defined on the type, whose instances use the generic look-up and keep their values in
/// a dictionary (inline values are left to the interpreter, which reads them without making one).
bool dict_readable(PyTypeObject* tp, PyObject* name) noexcept {
    return !(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES) && PyUnicode_CheckExact(name) && generic_getattr(tp) &&
           !type_lookup(tp, name);
}

PyObject* dict_value(PyObject* obj, PyObject* name) noexcept {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot || !*slot) return nullptr;
    PyObject* v = PyDict_GetItemWithError(*slot, name);
    if (!v) PyErr_Clear();
    return v;
}

}  // namespace

PyObject* peek_instance_attr(PyObject* obj, PyObject* name) noexcept {
    return dict_readable(Py_TYPE(obj), name) ? dict_value(obj, name) : nullptr;
}

InstanceReader::InstanceReader(std::initializer_list<PyObject*> names) noexcept : count_(0) {
    for (PyObject* n : names)
        if (count_ < 32) names_[count_++] = n;
}

PyObject* InstanceReader::peek(PyObject* obj, unsigned i) noexcept {
    const std::uint32_t bits = readable_.get(Py_TYPE(obj), [this](PyTypeObject* tp) {
        std::uint32_t b = 0;
        for (unsigned k = 0; k < count_; k++)
            if (dict_readable(tp, names_[k])) b |= 1u << k;
        return b;
    });
    return (bits >> i) & 1u ? dict_value(obj, names_[i]) : nullptr;
}

Ref InstanceReader::get(PyObject* obj, unsigned i) {
    if (PyObject* v = peek(obj, i)) return Ref::borrow(v);
    return attr(obj, names_[i]);
}

}  // namespace rt
