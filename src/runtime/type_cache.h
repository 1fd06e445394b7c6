// Class-attribute look-ups, and verdicts about a type kept while the type stays unchanged.
#pragma once
#include "ref.h"
#include <cstdint>
#include <initializer_list>

namespace rt {

/// The attribute `name` as `type.__mro__` defines it, without descriptors applied or instance dicts
/// read (what the interpreter's special-method look-up sees). Borrowed, valid while the type keeps
/// its version; null when no class defines it. Never sets an error.
PyObject* type_lookup(PyTypeObject* tp, PyObject* name) noexcept;

/// True when the type's instances use object's own attribute access: `tp_getattro` is the generic
/// one, or a class `__getattribute__` that is object's (a class `__getattr__`, as pydantic's models
/// have, only runs when the generic look-up finds nothing).
bool generic_getattr(PyTypeObject* tp) noexcept;

/// A verdict `V` computed from a type, kept for as long as the type's version tag stays the same: a
/// type gets a new tag whenever it or one of its bases changes, and a tag is never reused, so the
/// pair (type, tag) identifies what was checked and nothing needs to be owned. `Ways` entries are
/// kept, picked by the type's address. Read and written under the GIL.
template <class V, unsigned Ways = 1>
class TypeCache {
public:
    /// The verdict for `tp`, computed by `compute(tp)` when none is kept for its current version.
    template <class F>
    const V& get(PyTypeObject* tp, F&& compute) {
        Entry& e = entries_[Ways == 1 ? 0 : (reinterpret_cast<std::uintptr_t>(tp) >> 6) % Ways];
        if (e.type == tp && e.version != 0 && e.version == tp->tp_version_tag) [[likely]]
            return e.value;
        return refill(e, tp, compute);
    }

private:
    struct Entry {
        PyTypeObject* type = nullptr;  // compared, never dereferenced
        unsigned int version = 0;
        V value{};
    };

    /// The miss, out of line: the hits stay a few instructions in their callers.
    template <class F>
    [[gnu::noinline, gnu::cold]] const V& refill(Entry& e, PyTypeObject* tp, F& compute) {
        V value = compute(tp);
        // Without a version tag (the type opted out, or tags ran out) nothing is kept.
        const bool tagged = PyUnstable_Type_AssignVersionTag(tp) != 0;
        e.type = tagged ? tp : nullptr;
        e.version = tagged ? tp->tp_version_tag : 0;
        e.value = std::move(value);
        return e.value;
    }

    Entry entries_[Ways];
};

/// The value `getattr(obj, name)` takes from the instance dictionary (a record's field, say), found
/// without calling into Python code: borrowed, or null (no error set) where the interpreter's protocol
/// has to decide: a type whose attribute access is not the generic one, a class attribute of that name
/// (it may be a descriptor), instance values not kept in a dictionary, or a name the dictionary lacks.
PyObject* peek_instance_attr(PyObject* obj, PyObject* name) noexcept;

/// The same reads for a fixed set of names over many objects, the type checks made once per type
/// version instead of on every read (a loop over the records of a list).
class InstanceReader {
public:
    /// `names`: interned texts, at most 32.
    InstanceReader(std::initializer_list<PyObject*> names) noexcept;
    /// `peek_instance_attr(obj, names[i])`.
    PyObject* peek(PyObject* obj, unsigned i) noexcept;
    /// `getattr(obj, names[i])`: the peek, else `rt::attr`.
    Ref get(PyObject* obj, unsigned i);

private:
    PyObject* names_[32];
    unsigned count_;
    TypeCache<std::uint32_t> readable_;  // bit i: names[i] may be read from the instance dictionary
};

}  // namespace rt
