// Class-attribute look-ups: the one place that reads a type's method cache.
#include "type_cache.h"
#include "py.h"

namespace rt {

PyObject* type_lookup(PyTypeObject* tp, PyObject* name) noexcept { return _PyType_Lookup(tp, name); }

bool generic_getattr(PyTypeObject* tp) noexcept {
    if (tp->tp_getattro == PyObject_GenericGetAttr) return true;
    // Object's own slot wrapper: object's dict cannot be changed, so it lives as long as the process.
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

/// The instance dictionary the generic look-up reads, or null.
Ref instance_dict(PyObject* obj) noexcept {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return Ref::borrow(slot ? *slot : nullptr);
}

/// The dictionary's value, borrowed, or null (no error set; see peek_instance_attr).
PyObject* dict_value(PyObject* obj, PyObject* name) noexcept {
    // Held while looked up: a colliding key's `__eq__` may give the instance another dictionary.
    Ref d = instance_dict(obj);
    if (!d) return nullptr;
    PyObject* v;
    if (PyDict_GetItemRef(d.get(), name, &v) < 0) PyErr_Clear();
    Ref found = Ref::steal_or_null(v);
    // Nothing has run since the look-up ended, so the dictionary holds the value; it outlives the
    // two references released here only while the instance still keeps it.
    if (!found || instance_dict(obj).get() != d.get()) return nullptr;
    return found.get();
}

/// The class `__getattr__` `hook` called for `name`, as the interpreter's hook calls it.
Ref call_getattr_hook(PyObject* obj, PyObject* hook, PyObject* name) {
    if (PyType_HasFeature(Py_TYPE(hook), Py_TPFLAGS_METHOD_DESCRIPTOR)) return call(hook, {obj, name});
    descrgetfunc bind = Py_TYPE(hook)->tp_descr_get;
    if (!bind) return call(hook, {name});
    Ref bound = Ref::steal(bind(hook, obj, (PyObject*)Py_TYPE(obj)));
    return call(bound.get(), {name});
}

/// The generic look-up's error for a name that neither `tp` nor the instance dictionary has.
[[noreturn]] void raise_missing(PyObject* obj, PyTypeObject* tp, PyObject* name) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", tp->tp_name, name);
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    setattr(exc.get(), RT_ID("name"), name);
    setattr(exc.get(), RT_ID("obj"), obj);
    throw Error(std::move(exc));
}

}  // namespace

PyObject* peek_instance_attr(PyObject* obj, PyObject* name) noexcept {
    {
        // Held while asked: its look-ups may give the instance another class and free this one. Once
        // the instance has another class the interpreter's protocol decides.
        Ref type = Ref::borrow((PyObject*)Py_TYPE(obj));
        if (!dict_readable((PyTypeObject*)type.get(), name) || !type.is((PyObject*)Py_TYPE(obj))) return nullptr;
    }  // released while the instance keeps the class: nothing runs
    return dict_value(obj, name);
}

InstanceReader::InstanceReader(std::initializer_list<PyObject*> names) noexcept : count_(0) {
    for (PyObject* n : names)
        if (count_ < 32) names_[count_++] = n;
}

bool InstanceReader::readable(PyTypeObject* tp, unsigned i) noexcept {
    return readable_[i].get(tp, [&](PyTypeObject* t) { return dict_readable(t, names_[i]); });
}

PyObject* InstanceReader::peek(PyObject* obj, unsigned i) noexcept {
    return readable(Py_TYPE(obj), i) ? dict_value(obj, names_[i]) : nullptr;
}

Ref InstanceReader::get(PyObject* obj, unsigned i) {
    PyObject* name = names_[i];
    if (!readable(Py_TYPE(obj), i)) return getattr(obj, name);
    Ref hook;
    if (Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr) {
        // The interpreter's hook for a class `__getattr__` finds it before anything else and calls
        // that one when the generic look-up finds nothing. Its look-up may change the class.
        hook = type_lookup_ref(Py_TYPE(obj), RT_ID("__getattr__"));
        if (!readable(Py_TYPE(obj), i)) return getattr(obj, name);
    }
    // The class has no attribute of that name now: as for the generic look-up, whatever the dictionary
    // look-up runs (a colliding key's `__eq__`) no longer decides between class and instance.
    Ref type = Ref::borrow((PyObject*)Py_TYPE(obj));
    if (Ref d = instance_dict(obj)) {
        PyObject* v;
        if (PyDict_GetItemRef(d.get(), name, &v) < 0) throw_error();
        if (v) return Ref::steal(v);
    }
    if (hook) return call_getattr_hook(obj, hook.get(), name);
    raise_missing(obj, (PyTypeObject*)type.get(), name);
}

}  // namespace rt
