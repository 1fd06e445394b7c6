// Calls into the interpreter, and imports.
#include "calls.h"
#include "py.h"
#include "type_cache.h"
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rt {

void park_exiting_thread() noexcept {
    for (;;) pause();
}

Ref call(PyObject* f, std::initializer_list<PyObject*> args) {
    return Ref::steal(into_python([&] {
        return PyObject_Vectorcall(f, const_cast<PyObject**>(args.begin()), args.size(), nullptr);
    }));
}

namespace {

/// The interned text of a keyword name, found by its characters in a table of the names met so far
/// (interned texts are immortal), so that a call does not make, hash and intern a new text for every
/// keyword each time. Read and filled under the GIL; never freed, like the texts it holds.
PyObject* keyword_name(const char* name) {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    static auto* names = new std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>>();
    const std::string_view key(name);
    if (auto found = names->find(key); found != names->end()) return found->second;
    PyObject* text = intern(name);
    names->emplace(key, text);
    return text;
}

}  // namespace

Ref call(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<KW> kwargs) {
    const size_t n = args.size() + kwargs.size();
    PyObject* stack_buf[16];
    PyObject** stack = n <= 16 ? stack_buf : new PyObject*[n];
    struct Free {
        PyObject** s;
        PyObject** b;
        ~Free() {
            if (s != b) delete[] s;
        }
    } free_{stack, stack_buf};
    size_t i = 0;
    for (PyObject* a : args) stack[i++] = a;
    Ref names = Ref::steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const KW& kw : kwargs) {
        PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(keyword_name(kw.name)));
        stack[i++] = kw.value;
    }
    return Ref::steal(into_python([&] {
        return PyObject_Vectorcall(f, stack, args.size(), kwargs.size() ? names.get() : nullptr);
    }));
}

Ref call_object(PyObject* obj, std::initializer_list<PyObject*> args) {
    PyTypeObject* tp = Py_TYPE(obj);
    // A heap type whose `__call__` look-up finds a Python function has the generic call slot, which
    // calls that function with the instance prepended; vectorcall goes straight to it.
    if ((tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && args.size() < 8 && !PyVectorcall_Function(obj)) {
        PyObject* fn = type_lookup(tp, RT_ID("__call__"));
        if (fn && PyFunction_Check(fn)) {
            PyObject* stack[9];
            stack[0] = obj;
            size_t n = 1;
            for (PyObject* a : args) stack[n++] = a;
            Ref held = Ref::borrow(fn);  // the class may drop it while it runs
            return Ref::steal(into_python([&] { return PyObject_Vectorcall(fn, stack, n, nullptr); }));
        }
    }
    return call(obj, args);
}

Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
    PyObject* stack_buf[9];
    if (args.size() > 8) {
        Ref m = getattr(o, name);
        return call(m.get(), args);
    }
    stack_buf[0] = o;
    size_t i = 1;
    for (PyObject* a : args) stack_buf[i++] = a;
    return Ref::steal(into_python([&] {
        return PyObject_VectorcallMethod(name, stack_buf, i | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args) {
    return call_method(o, intern(name), args);
}

Ref call_spread(PyObject* f, std::initializer_list<PyObject*> pre, PyObject* args, PyObject* kwargs, PyObject* kw,
                PyObject* kw_value) {
    // The positional arguments as one tuple: any iterable's items are gathered first, as `tuple(args)`
    // takes them, and made into the tuple once complete: one filled while the iterator runs Python code
    // would be reachable half-filled through the collector.
    Ref positional;
    if (PyTuple_CheckExact(args)) {
        positional = Ref::borrow(args);
    } else {
        // The interpreter's own test: the type's slots, no attribute look-up that could raise.
        if (!Py_TYPE(args)->tp_iter && !PySequence_Check(args)) {
            raise(PyExc_TypeError, "Value after * must be an iterable, not %s", Py_TYPE(args)->tp_name);
        }
        positional = tuple_of(items_of(args));
    }
    Ref keywords;
    if (!kwargs || PyDict_CheckExact(kwargs)) {
        keywords = Ref::borrow(kwargs);
    } else {
        keywords = dict();
        if (PyDict_Merge(keywords.get(), kwargs, 1) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            PyErr_Clear();
            raise(PyExc_TypeError, "argument after ** must be a mapping, not %s", Py_TYPE(kwargs)->tp_name);
        }
    }
    // `f(kw=v, **kwargs)` with `kw` among the kwargs fails at the call, before `f` is called.
    if (kw && keywords && check(PyDict_Contains(keywords.get(), kw))) {
        Ref where = Ref::steal(_PyObject_FunctionStr(f));
        raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", where.get(), kw);
    }
    // Sizes read after the last Python code above (the look-up of `kw` may have run a colliding key's
    // `__eq__`); nothing runs Python code from here to the call.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(positional.get());
    const Py_ssize_t nkw = (kw ? 1 : 0) + (keywords ? PyDict_GET_SIZE(keywords.get()) : 0);
    const size_t n = pre.size() + (size_t)nargs + (size_t)nkw;
    PyObject* stack_buf[16];
    std::unique_ptr<PyObject*[]> heap;
    PyObject** stack = n <= 16 ? stack_buf : (heap.reset(new PyObject*[n]), heap.get());
    size_t i = 0;
    for (PyObject* p : pre) stack[i++] = p;
    for (Py_ssize_t k = 0; k < nargs; k++) stack[i++] = PyTuple_GET_ITEM(positional.get(), k);
    const size_t npos = i;
    // The keyword values are the caller's dict's, which the callee may empty while it still uses them
    // (the interpreter's call copies the dict): each is held until the call returns.
    struct Held {
        PyObject** from;
        PyObject** to;
        ~Held() {
            for (PyObject** p = from; p != to; p++) Py_DECREF(*p);
        }
    } held{stack + npos, stack + npos};
    Ref names;
    if (nkw) {
        names = Ref::steal(PyTuple_New(nkw));
        Py_ssize_t k = 0;
        if (kw) {
            PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(kw));
            stack[i++] = Py_NewRef(kw_value);
            held.to = stack + i;
        }
        if (keywords) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(keywords.get(), &pos, &key, &value)) {
                if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
                PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
                stack[i++] = Py_NewRef(value);
                held.to = stack + i;
            }
        }
    }
    return Ref::steal(into_python([&] { return PyObject_Vectorcall(f, stack, npos, names.get()); }));
}

Ref import(const char* dotted) { return Ref::steal(PyImport_ImportModule(dotted)); }

}  // namespace rt
