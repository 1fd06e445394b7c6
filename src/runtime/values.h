// Making and reading plain values: interned names, constructors, texts.
#pragma once
#include "ref.h"
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

/// An interned, immortal string for a literal name; cheap to use on hot paths.
PyObject* intern(const char* s);
/// intern() for RT_ID's first use, kept out of line so each use costs one load and a test.
[[gnu::cold, gnu::noinline]] PyObject* intern_first(const char* s);
#define RT_ID(lit)                                                                 \
    ([]() -> PyObject* {                                                           \
        static PyObject* id_ = nullptr; /* set under the GIL, as every use runs */ \
        if (__builtin_expect(id_ == nullptr, 0)) id_ = ::rt::intern_first(lit);    \
        return id_;                                                                \
    }())

Ref str(const char* s);
Ref str(std::string_view s);
Ref integer(long long v);
Ref floating(double v);
Ref tuple(std::initializer_list<PyObject*> items);
Ref list(std::initializer_list<PyObject*> items = {});

// Scratch that a function keeps while it runs Python code is a `std::vector<Ref>`, never a list or tuple
// of its own: every tracked container is reachable through `gc.get_objects()`, so the code it runs could
// empty, grow or read a half-made one. A list or tuple that Python code may see is made once every item
// exists, by the two below. A view into a text (a `string_view`, a `const char*`) holds the text.

/// A list of `items`, whose references it takes; made in one step, so no Python code sees it half-filled.
Ref list_of(std::vector<Ref>&& items);
/// A tuple of `items`, whose references it takes, made the same way.
Ref tuple_of(std::vector<Ref>&& items);
/// Scratch for the items of a container being made, where a hot path cannot afford `std::vector<Ref>`'s
/// allocation: the first N held inline (raw owned pointers: a `Ref` array would be zeroed on every
/// call), the rest on the heap. The list or tuple is made once every item exists.
template <size_t N>
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        for (size_t i = 0; i < n_ && i < N; i++) Py_DECREF(inline_[i]);
    }

    void push(Ref item) {
        if (n_ < N) inline_[n_] = item.release();
        else more_.push_back(std::move(item));
        n_++;
    }
    Py_ssize_t size() const { return (Py_ssize_t)n_; }
    /// The item at `i` (< size()), borrowed from the scratch.
    PyObject* operator[](Py_ssize_t i) const { return (size_t)i < N ? inline_[i] : more_[(size_t)i - N].get(); }
    /// A tuple of the items, which it takes, leaving the scratch empty.
    Ref take_tuple() {
        return take(PyTuple_New(size()), [](PyObject* t, Py_ssize_t i, PyObject* o) { PyTuple_SET_ITEM(t, i, o); });
    }
    /// A list of the items, which it takes, leaving the scratch empty.
    Ref take_list() {
        return take(PyList_New(size()), [](PyObject* l, Py_ssize_t i, PyObject* o) { PyList_SET_ITEM(l, i, o); });
    }

private:
    template <class Set>
    Ref take(PyObject* made, Set set) {
        Ref out = Ref::steal(made);  // on failure the items stay here, released by the destructor
        for (size_t i = 0; i < n_; i++) set(out.get(), (Py_ssize_t)i, i < N ? inline_[i] : more_[i - N].release());
        n_ = 0;
        more_.clear();
        return out;
    }
    PyObject* inline_[N];  // owned: the first min(n_, N)
    std::vector<Ref> more_;
    size_t n_ = 0;
};

/// The items of `iterable` as `list(iterable)` takes them, held as scratch: no list is made, so no code
/// run meanwhile or afterwards can change what was taken.
std::vector<Ref> items_of(PyObject* iterable);
Ref dict();
std::string to_string(PyObject* s);   // str objects only; raises TypeError otherwise
// repr() and str() run Python code even for the built-in types: PyObject_Repr and PyObject_Str (like
// PyObject_Format, PyErr_CheckSignals and every call that may reach the interpreter's loop) run pending
// signal handlers first, which may change any container and raise (a Ctrl-C). Re-read what was read
// before them, and let their errors propagate. A float's or int's own text without that check:
// PyOS_double_to_string, PyLong_Type.tp_repr.
std::string repr_string(PyObject* o);
Ref repr(PyObject* o);
Ref pystr(PyObject* o);  // str(o)

bool truthy(PyObject* o);
bool isinstance(PyObject* o, PyObject* cls);

/// `a, b, ... = item` with `n` targets: the items as a tuple, or the interpreter's ValueError.
Ref unpack(PyObject* item, Py_ssize_t n);
/// `text[:limit]`, followed by `suffix` when `len(text) > limit`: the cut of a text preview.
Ref cut_text(PyObject* text, PyObject* limit, PyObject* suffix);

/// Builds a str from pieces with one allocation, as the interpreter's f-strings do: the pieces are
/// noted (strs held, ASCII literals by address) and copied once, by finish().
class TextBuilder {
public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    /// Appends a str (of a str subclass, its text).
    void add(PyObject* text) { add(text, 0, PyUnicode_GET_LENGTH(text)); }
    /// Appends `text[start:end]` (0 <= start <= end <= len(text)).
    void add(PyObject* text, Py_ssize_t start, Py_ssize_t end);
    /// Appends ASCII text given in C; it must outlive the builder (a literal).
    void add_ascii(std::string_view ascii);
    /// The text built.
    Ref finish() const;

private:
    struct Piece {
        PyObject* text;     // null for ASCII
        const char* ascii;
        Py_ssize_t start, end;
    };
    Piece* push();
    static constexpr size_t kInline = 24;
    Piece inline_[kInline];
    std::vector<Piece> more_;
    std::vector<Ref> held_;
    size_t n_ = 0;
    Ref first_held_[kInline];
};

/// `mapping.get(key)`: an exact dict read directly, any other mapping through its own `get`.
Ref mapping_get(PyObject* mapping, PyObject* key);

/// `sep.join(parts)`.
Ref join(PyObject* sep, PyObject* parts);

/// `format(value, "")`, the text an f-string gives for `{value}`.
Ref format_plain(PyObject* value);

}  // namespace rt
