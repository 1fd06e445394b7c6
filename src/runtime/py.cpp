// Small helpers over the C API.
#include "py.h"
#include "type_cache.h"
#include <unistd.h>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

namespace rt {

// Equal text gives the same object on every call, so the result can serve as a dict key or
// attribute name without the caller releasing it.
PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw_error();
    return o;  // interned strings are immortal: the reference is never released
}

Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size()));
}
Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref floating(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

// PyTuple_SET_ITEM takes over a reference, so each item gets a new one and the caller keeps its
// own; every item must be non-null.
Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}
Ref list(std::initializer_list<PyObject*> items) {
    Ref l = Ref::steal(PyList_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(o));
    return l;
}
Ref dict() { return Ref::steal(PyDict_New()); }

// Str subclasses are accepted. The length comes from the UTF-8 size, so embedded NULs survive, and
// a lone surrogate makes the encoding fail, which is thrown.
std::string to_string(PyObject* s) {
    if (!PyUnicode_Check(s)) raise(PyExc_TypeError, "expected str, got %s", Py_TYPE(s)->tp_name);
    Py_ssize_t n;
    const char* c = PyUnicode_AsUTF8AndSize(s, &n);
    if (!c) throw_error();
    return std::string(c, (size_t)n);
}
Ref repr(PyObject* o) { return Ref::steal(PyObject_Repr(o)); }
Ref pystr(PyObject* o) { return Ref::steal(PyObject_Str(o)); }
std::string repr_string(PyObject* o) { return to_string(repr(o).get()); }

// Unpacks as `a, b = item` does. An exact tuple of the right size is returned as it is; anything
// else is iterated. With n = 2, [1] raises "not enough values to unpack (expected 2, got 1)" and
// [1, 2, 3] raises "too many values to unpack (expected 2)".
Ref unpack(PyObject* item, Py_ssize_t n) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == n) return Ref::borrow(item);
    Ref out = Ref::steal(PyTuple_New(n));
    Ref it = Ref::steal(PyObject_GetIter(item));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* v = PyIter_Next(it.get());
        if (!v) {
            if (PyErr_Occurred()) throw_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
        }
        PyTuple_SET_ITEM(out.get(), i, v);
    }
    if (Ref extra = Ref::steal_or_null(PyIter_Next(it.get()))) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (PyErr_Occurred()) throw_error();
    return out;
}

// Fast path for an exact str with an exact int limit that fits and is not negative. "abcdef" with
// limit 4 and suffix "..." gives "abcd...", and a text no longer than the limit is returned
// itself, uncopied.
Ref cut_text(PyObject* text, PyObject* limit, PyObject* suffix) {
    if (PyUnicode_CheckExact(text) && PyLong_CheckExact(limit)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(limit, &overflow);
        if (n == -1 && PyErr_Occurred()) throw_error();
        if (!overflow && n >= 0) {
            if (PyUnicode_GET_LENGTH(text) <= n) return Ref::borrow(text);
            Ref head = Ref::steal(PyUnicode_Substring(text, 0, (Py_ssize_t)n));
            return Ref::steal(PyUnicode_Concat(head.get(), suffix));
        }
    }
    // With whatever the text's type and the limit make of slicing, length and comparison.
    Ref bounds = Ref::steal(PySlice_New(nullptr, limit, nullptr));
    // This generic path also takes a negative or huge limit: "abcdef" with limit -2 slices to
    // "abcd", and since 6 > -2 the suffix is added.
    Ref head = Ref::steal(PyObject_GetItem(text, bounds.get()));
    Py_ssize_t len = PyObject_Size(text);
    if (len < 0) throw_error();
    Ref length = Ref::steal(PyLong_FromSsize_t(len));
    if (check(PyObject_RichCompareBool(length.get(), limit, Py_GT))) return Ref::steal(PyNumber_Add(head.get(), suffix));
    return head;
}

// The first kInline pieces live in the inline array; later ones go to more_ at index n_ - kInline,
// which is how finish() finds them again.
TextBuilder::Piece* TextBuilder::push() {
    if (n_ < kInline) return &inline_[n_++];
    n_++;
    return &more_.emplace_back();
}

void TextBuilder::add(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    if (start >= end) return;
    // The slot is read before push() increments n_. Holding a reference to the text keeps its
    // characters alive until finish() reads them.
    const size_t slot = n_;
    Piece* p = push();
    *p = {text, nullptr, start, end};
    if (slot < kInline) first_held_[slot] = Ref::borrow(text);
    else held_.push_back(Ref::borrow(text));
}

// Only the pointer is kept, so the characters must be ASCII and must outlive finish(), which
// copies them byte for byte as characters.
void TextBuilder::add_ascii(std::string_view ascii) {
    if (!ascii.empty()) *push() = {nullptr, ascii.data(), 0, (Py_ssize_t)ascii.size()};
}

Ref TextBuilder::finish() const {
    auto at = [&](size_t i) -> const Piece& { return i < kInline ? inline_[i] : more_[i - kInline]; };
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    for (size_t i = 0; i < n_; i++) {
        const Piece& p = at(i);
        length += p.end - p.start;
        if (!p.text || PyUnicode_IS_ASCII(p.text)) continue;
        const Py_UCS4 bound = PyUnicode_MAX_CHAR_VALUE(p.text);
        if (bound <= maxchar) continue;
        if (p.start == 0 && p.end == PyUnicode_GET_LENGTH(p.text)) {
            maxchar = bound;  // a whole str of canonical width holds a character that needs it
            continue;
        }
        // A slice can be narrower than its source, so its characters are scanned until maxchar
        // reaches the source kind's ceiling. A slice of a two-byte str that holds only ASCII
        // leaves maxchar at 127, which gives a one-byte result.
        const int kind = PyUnicode_KIND(p.text);
        const void* data = PyUnicode_DATA(p.text);
        for (Py_ssize_t j = p.start; j < p.end && maxchar < bound; j++) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, j);
            if (ch > maxchar) maxchar = ch;
        }
    }
    Ref out = Ref::steal(PyUnicode_New(length, maxchar));
    const int kind = PyUnicode_KIND(out.get());
    void* data = PyUnicode_DATA(out.get());
    Py_ssize_t pos = 0;
    for (size_t i = 0; i < n_; i++) {
        const Piece& p = at(i);
        const Py_ssize_t n = p.end - p.start;
        if (!p.text) {
            if (kind == PyUnicode_1BYTE_KIND) std::memcpy((char*)data + pos, p.ascii, (size_t)n);
            else for (Py_ssize_t j = 0; j < n; j++) PyUnicode_WRITE(kind, data, pos + j, (Py_UCS1)p.ascii[j]);
        } else {
            // Widths may differ either way: a narrower source widens, and a substring of a wider
            // source may fit a narrower result.
            const int source_kind = PyUnicode_KIND(p.text);
            const void* source = PyUnicode_DATA(p.text);
            if (source_kind == kind) {
                std::memcpy((char*)data + pos * kind, (const char*)source + p.start * kind, (size_t)(n * kind));
            } else {
                for (Py_ssize_t j = 0; j < n; j++)
                    PyUnicode_WRITE(kind, data, pos + j, PyUnicode_READ(source_kind, source, p.start + j));
            }
        }
        pos += n;
    }
    return out;
}

Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }
Ref getattr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }
// Types with the generic attribute hook, and types that generic_getattr rejects, take the ordinary
// PyObject_GetAttr.
Ref attr(PyObject* o, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(o);
    if (tp->tp_getattro == PyObject_GenericGetAttr || !generic_getattr(tp)) return getattr(o, name);
    if (PyObject* v = PyObject_GenericGetAttr(o, name)) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    // What the interpreter's hook does next: the class's __getattr__ decides, and the generic
    // look-up (a property, say) does not run twice.
    static PyObject* getattr_name = intern("__getattr__");
    PyObject* hook = type_lookup(tp, getattr_name);
    // With no __getattr__ found, the AttributeError of the generic look-up is still set, and it is
    // thrown.
    if (!hook) throw_error();
    PyErr_Clear();
    // The hook is borrowed from the type, so a reference is taken before calling code that could
    // change the type.
    Ref h = Ref::borrow(hook);
    // A method descriptor, such as a plain function, is called unbound with (o, name) and no bound
    // method is made. Other descriptors are bound through tp_descr_get, and objects without one
    // are called with the name alone.
    if (PyType_HasFeature(Py_TYPE(hook), Py_TPFLAGS_METHOD_DESCRIPTOR)) return call(h.get(), {o, name});
    descrgetfunc bind = Py_TYPE(hook)->tp_descr_get;
    Ref bound = bind ? Ref::steal(bind(hook, o, (PyObject*)tp)) : h;
    return call(bound.get(), {name});
}

Ref call_attr(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
    PyTypeObject* tp = Py_TYPE(o);
    // The stack holds self plus at most seven arguments, which is why eight or more arguments take
    // the general path.
    if (args.size() < 8 && generic_getattr(tp)) {
        PyObject* found = type_lookup(tp, name);  // borrowed
        if (found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            Ref fn = Ref::borrow(found);
            PyObject** dictptr = _PyObject_GetDictPtr(o);
            Ref d = Ref::borrow(dictptr ? *dictptr : nullptr);
            // An instance-dict entry of the same name would shadow a non-data descriptor, so the
            // direct call is made only when there is no such entry.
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

Ref getattr_opt(PyObject* o, PyObject* name) {
    PyObject* r;
    if (PyObject_GetOptionalAttr(o, name, &r) < 0) throw_error();
    return Ref::steal_or_null(r);
}
Ref format_plain(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyObject_Format(value, Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR)));
}

void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }
void setattr(PyObject* o, const char* name, PyObject* v) { check(PyObject_SetAttrString(o, name, v)); }
bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }
bool isinstance(PyObject* o, PyObject* cls) { return check(PyObject_IsInstance(o, cls)) != 0; }

void park_exiting_thread() noexcept {
    for (;;) pause();
}

Ref call(PyObject* f, std::initializer_list<PyObject*> args) {
    return Ref::steal(into_python([&] { return PyObject_Vectorcall(f, const_cast<PyObject**>(args.begin()), args.size(), nullptr); }));
}

Ref call(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<KW> kwargs) {
    const size_t n = args.size() + kwargs.size();
    PyObject* stack_buf[16];
    // Up to 16 arguments fit in the local buffer; more are allocated, and the Free guard deletes
    // them on every exit, a throw included.
    PyObject** stack = n <= 16 ? stack_buf : new PyObject*[n];
    struct Free {
        PyObject** s;
        PyObject** b;
        ~Free() { if (s != b) delete[] s; }
    } free_{stack, stack_buf};
    size_t i = 0;
    for (PyObject* a : args) stack[i++] = a;
    Ref names = Ref::steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const KW& kw : kwargs) {
        PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(intern(kw.name)));
        stack[i++] = kw.value;
    }
    // Keyword values follow the positionals in the order given, matching the names tuple, and no
    // names tuple is passed when there are no keywords.
    return Ref::steal(
        into_python([&] { return PyObject_Vectorcall(f, stack, args.size(), kwargs.size() ? names.get() : nullptr); }));
}

Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
    PyObject* stack_buf[9];
    // With self in slot 0, the buffer holds eight arguments; more take the attribute-then-call
    // path.
    if (args.size() > 8) {
        Ref m = getattr(o, name);
        return call(m.get(), args);
    }
    stack_buf[0] = o;
    size_t i = 1;
    for (PyObject* a : args) stack_buf[i++] = a;
    return Ref::steal(
        into_python([&] { return PyObject_VectorcallMethod(name, stack_buf, i | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); }));
}
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args) {
    return call_method(o, intern(name), args);
}

// Calls f(*pre, *args, kw=kw_value, **kwargs) as the interpreter does, with its messages for a
// non-iterable after *, a non-mapping after ** and a repeated keyword.
Ref call_spread(PyObject* f, std::initializer_list<PyObject*> pre, PyObject* args, PyObject* kwargs, PyObject* kw,
                PyObject* kw_value) {
    Ref positional;
    if (PyTuple_CheckExact(args)) {
        positional = Ref::borrow(args);
    } else {
        if (!PySequence_Check(args) && !PyObject_HasAttrWithError(args, RT_ID("__iter__"))) {
            if (PyErr_Occurred()) throw_error();
            raise(PyExc_TypeError, "Value after * must be an iterable, not %s", Py_TYPE(args)->tp_name);
        }
        positional = Ref::steal(PySequence_Tuple(args));
    }
    Ref keywords;
    if (!kwargs || PyDict_CheckExact(kwargs)) {
        keywords = Ref::borrow(kwargs);
    } else {
        keywords = dict();
        if (PyDict_Merge(keywords.get(), kwargs, 1) < 0) {
            // A merge that fails with AttributeError means the object lacks a mapping's methods,
            // and that becomes the interpreter's TypeError; other errors propagate.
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
    const Py_ssize_t nargs = PyTuple_GET_SIZE(positional.get());
    const Py_ssize_t nkw = (kw ? 1 : 0) + (keywords ? PyDict_GET_SIZE(keywords.get()) : 0);
    const size_t n = pre.size() + (size_t)nargs + (size_t)nkw;
    PyObject* stack_buf[16];
    std::unique_ptr<PyObject*[]> heap;
    PyObject** stack = n <= 16 ? stack_buf : (heap.reset(new PyObject*[n]), heap.get());
    size_t i = 0;
    for (PyObject* p : pre) stack[i++] = p;
    for (Py_ssize_t k = 0; k < nargs; k++) stack[i++] = PyTuple_GET_ITEM(positional.get(), k);
    // npos counts the pre and spread positionals. The explicit keyword comes first among the
    // keywords, then the dict's entries in dict order, and each name sits in `names` at its
    // value's offset past npos.
    const size_t npos = i;
    Ref names;
    if (nkw) {
        names = Ref::steal(PyTuple_New(nkw));
        Py_ssize_t k = 0;
        if (kw) {
            PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(kw));
            stack[i++] = kw_value;
        }
        if (keywords) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(keywords.get(), &pos, &key, &value)) {
                // A non-str key, whether from an exact dict or a merged mapping, raises the
                // interpreter's TypeError before the call.
                if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
                PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
                stack[i++] = value;  // the dict, held by `keywords`, keeps it
            }
        }
    }
    return Ref::steal(into_python([&] { return PyObject_Vectorcall(f, stack, npos, names.get()); }));
}

// Folds with `|` from the left, so {int, str, None} gives (int | str) | None. The list must not be
// empty.
Ref union_of(std::initializer_list<PyObject*> types) {
    auto it = types.begin();
    Ref u = Ref::borrow(*it++);
    for (; it != types.end(); ++it) u = Ref::steal(PyNumber_Or(u.get(), *it));
    return u;
}

Ref subscript(PyObject* generic, std::initializer_list<PyObject*> items) {
    // One item is the key itself and several make a tuple, as g[a] and g[a, b] differ in Python.
    Ref key = items.size() == 1 ? Ref::borrow(*items.begin()) : tuple(items);
    return Ref::steal(PyObject_GetItem(generic, key.get()));
}

Ref import(const char* dotted) { return Ref::steal(PyImport_ImportModule(dotted)); }

void raise(PyObject* type, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    PyObject* msg = PyUnicode_FromFormatV(fmt, va);
    va_end(va);
    // If the message cannot be formatted, that error stays set and is thrown in place of `type`.
    if (msg) {
        PyErr_SetObject(type, msg);
        Py_DECREF(msg);
    }
    throw_error();
}

void raise_exc(PyObject* exc) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    throw_error();
}

void raise_from(PyObject* exc, PyObject* cause) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    PyObject* e = PyErr_GetRaisedException();
    // `raise X from Y` sets __cause__ (None included) and __suppress_context__.
    PyException_SetCause(e, cause == Py_None ? nullptr : Py_NewRef(cause));
    ((PyBaseExceptionObject*)e)->suppress_context = 1;
    PyErr_SetRaisedException(e);
    throw_error();
}

// Must run inside a catch handler, since the bare throw rethrows the exception being handled. An
// Error restores its Python exception, bad_alloc becomes MemoryError, and any other C++ exception
// becomes SystemError.
void set_error_from_current_exception() noexcept {
    if (unwinding_foreign()) park_exiting_thread();
    try {
        throw;
    } catch (Error& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace rt

namespace rt {

namespace {
// A frame counts as the import system's when its code file name holds both "importlib" and
// "_bootstrap"; a name that fails to encode counts as not.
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

// Adds the consecutive import-system frames at the top of the stack to the requested level, less
// one, never going below 1. With stacklevel 2 and no import frames, PyErr_WarnEx gets 1; with two
// import frames on top, it gets 3.
int python_stacklevel(int stacklevel) {
    int skip = 0;
    PyFrameObject* f = PyEval_GetFrame();  // borrowed
    Ref held;
    while (f && is_import_frame(f)) {
        skip++;
        // PyFrame_GetBack returns a new reference, or null at the outermost frame; `held` keeps
        // that frame alive while `f` points to it.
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
    // PyErr_WarnEx returns -1 when the warning filters turn the warning into an error, and that
    // error is thrown.
    check(PyErr_WarnEx(category, utf8, python_stacklevel(stacklevel)));
}

void warn(PyObject* category, const char* message, int stacklevel) {
    check(PyErr_WarnEx(category, message, python_stacklevel(stacklevel)));
}

}  // namespace rt

namespace rt {

// Makes `handled` the __context__ of `exc`, as raising during exception handling does, after
// cutting `exc` out of handled's context chain. With the chain H -> A -> exc, A's context is
// cleared, and the result is exc -> H -> A with no cycle.
void chain_context(PyObject* exc, PyObject* handled) noexcept {
    if (exc == handled) return;
    // As _PyErr_SetObject: walk the chain with Floyd's cycle detection, so a cycle already in it ends the walk.
    PyObject* o = handled;
    PyObject* slow = o;
    bool toggle = false;
    while (PyObject* context = PyException_GetContext(o)) {
        Py_DECREF(context);  // kept alive by the chain
        if (context == exc) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = context;
        if (o == slow) break;
        if (toggle) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);
        }
        toggle = !toggle;
    }
    PyException_SetContext(exc, Py_NewRef(handled));
}

}  // namespace rt
