// Making and reading plain values: interned names, constructors, texts.
#include "values.h"
#include "py.h"
#include <cstring>

namespace rt {

Ref join(PyObject* sep, PyObject* parts) {
    if (PyUnicode_CheckExact(sep)) return Ref::steal(PyUnicode_Join(sep, parts));
    return call_method(sep, RT_ID("join"), {parts});
}

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw_error();
    return o;  // interned strings are immortal: the reference is never released
}

PyObject* intern_first(const char* s) { return intern(s); }

Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

Ref str(std::string_view s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }

Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }

Ref floating(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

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

Ref list_of(std::vector<Ref>&& items) {
    Ref l = Ref::steal(PyList_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (Ref& o : items) PyList_SET_ITEM(l.get(), i++, o.release());
    items.clear();
    return l;
}

Ref tuple_of(std::vector<Ref>&& items) {
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (Ref& o : items) PyTuple_SET_ITEM(t.get(), i++, o.release());
    items.clear();
    return t;
}

std::vector<Ref> items_of(PyObject* iterable) {
    std::vector<Ref> items;
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        // Copied at once, as list() copies them: no Python code runs meanwhile.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(iterable);
        items.reserve((size_t)n);
        for (Py_ssize_t i = 0; i < n; i++) items.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(iterable, i)));
        return items;
    }
    // The iterator, then the length hint, as list() asks for them.
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    const Py_ssize_t hint = PyObject_LengthHint(iterable, 8);
    if (hint < 0) throw_error();
    constexpr Py_ssize_t room = 1024;  // a hint may lie: more is made as the items come
    if (hint > room) {
        // list() allocates what the hint asks for before the first item: a hint that cannot be had fails
        // at once, as there, instead of the items growing towards the limit. Asked of the interpreter's
        // allocator, which says no where `operator new` could only abort.
        void* asked = (size_t)hint <= (size_t)PY_SSIZE_T_MAX / sizeof(PyObject*)
                          ? PyMem_Malloc((size_t)hint * sizeof(PyObject*))
                          : nullptr;
        if (!asked) {
            PyErr_NoMemory();
            throw_error();
        }
        PyMem_Free(asked);
    }
    items.reserve((size_t)(hint < room ? hint : room));
    while (Ref item = Ref::steal_or_null(PyIter_Next(it.get()))) items.push_back(std::move(item));
    if (PyErr_Occurred()) throw_error();
    return items;
}

Ref dict() { return Ref::steal(PyDict_New()); }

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

Ref mapping_get(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v;
        if (PyDict_GetItemRef(mapping, key, &v) < 0) throw_error();
        return v ? Ref::steal(v) : none();
    }
    return call_method(mapping, RT_ID("get"), {key});
}

Ref unpack(PyObject* item, Py_ssize_t n) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == n) return Ref::borrow(item);
    // The items are gathered before the tuple is made: the iterator runs Python code, which could reach
    // a tracked tuple with empty slots through the collector.
    Ref inline_items[4];
    std::vector<Ref> more(n > 4 ? n : 0);
    Ref* items = n > 4 ? more.data() : inline_items;
    Ref it = Ref::steal(PyObject_GetIter(item));
    for (Py_ssize_t i = 0; i < n; i++) {
        items[i] = Ref::steal_or_null(PyIter_Next(it.get()));
        if (!items[i]) {
            if (PyErr_Occurred()) throw_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
        }
    }
    if (Ref extra = Ref::steal_or_null(PyIter_Next(it.get())))
        raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (PyErr_Occurred()) throw_error();
    Ref out = Ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(out.get(), i, items[i].release());
    return out;
}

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
    Ref head = Ref::steal(PyObject_GetItem(text, bounds.get()));
    Py_ssize_t len = PyObject_Size(text);
    if (len < 0) throw_error();
    Ref length = Ref::steal(PyLong_FromSsize_t(len));
    if (check(PyObject_RichCompareBool(length.get(), limit, Py_GT)))
        return Ref::steal(PyNumber_Add(head.get(), suffix));
    return head;
}

TextBuilder::Piece* TextBuilder::push() {
    if (n_ < kInline) return &inline_[n_++];
    n_++;
    return &more_.emplace_back();
}

void TextBuilder::add(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    if (start >= end) return;
    const size_t slot = n_;
    Piece* p = push();
    *p = {text, nullptr, start, end};
    if (slot < kInline) first_held_[slot] = Ref::borrow(text);
    else held_.push_back(Ref::borrow(text));
}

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
            else
                for (Py_ssize_t j = 0; j < n; j++) PyUnicode_WRITE(kind, data, pos + j, (Py_UCS1)p.ascii[j]);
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

Ref format_plain(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyObject_Format(value, Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR)));
}

bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

bool isinstance(PyObject* o, PyObject* cls) { return check(PyObject_IsInstance(o, cls)) != 0; }

}  // namespace rt
