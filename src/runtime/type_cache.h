// Class-attribute look-ups, and verdicts about a type kept while the type stays unchanged.
//
// Any look-up in a class's dict (or a base's) may run Python code: a key of another type whose hash
// equals the name's has its `__eq__` called, and that may change the class, the instance, anything.
// So may the release of any reference. What was read before such code runs is read again after it,
// or was taken as a strong reference.
#pragma once
#include "ref.h"
#include <cstdint>
#include <initializer_list>

namespace rt {

/// The attribute `name` as `type.__mro__` defines it, without descriptors applied or instance dicts
/// read (what the interpreter's special-method look-up sees). Borrowed: valid until Python code runs
/// (the look-up itself may have run some; the result is what the class held when it ended). Null when
/// no class defines it. Never sets an error.
PyObject* type_lookup(PyTypeObject* tp, PyObject* name) noexcept;
/// type_lookup() as a strong reference, for a caller that keeps it across Python code (binds it,
/// calls it, or looks up another name first).
inline Ref type_lookup_ref(PyTypeObject* tp, PyObject* name) noexcept {
    return Ref::steal_or_null(_PyType_LookupRef(tp, name));
}

/// True when the type's instances use object's own attribute access: `tp_getattro` is the generic
/// one, or a class `__getattribute__` that is object's (a class `__getattr__`, as pydantic's models
/// have, only runs when the generic look-up finds nothing). The look-up may run Python code.
bool generic_getattr(PyTypeObject* tp) noexcept;

/// A verdict `V` computed from a type, kept for as long as the type's version tag stays the same: a
/// type gets a new tag whenever it or one of its bases changes, and a tag is never reused, so the
/// pair (type, tag) identifies what was checked and nothing needs to be owned. `Ways` entries are
/// kept, picked by the type's address. Read and written under the GIL.
///
/// A verdict is kept only for the version the type had BEFORE it was computed, and only when the
/// type still has that version after: the look-ups of `compute` may run Python code that changes the
/// class (a colliding key's `__eq__`), and a verdict read half before and half after such a change
/// describes no version. A change meanwhile has the verdict computed again, twice at most; a type
/// that still changes (or has no tag: one changed too often) gets `V{}`, kept nowhere. So `V{}` must
/// be the verdict that assumes nothing: the caller's plain protocol, no fast path.
///
/// Borrowed pointers in a verdict (a function found on the class, say) are valid only until Python
/// code runs: any look-up in an instance or class dict, an attribute read, a call, a comparison,
/// pending signal handlers, a warning, a log call, or the release of any reference. After such code,
/// get the verdict again (a hit costs a compare) or hold what it names by strong references. V owns
/// nothing (no destructor runs when an entry is replaced). The reference `get` returns is valid until
/// the next `get` on the same cache: copy the verdict.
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

    static constexpr int kAttempts = 3;

    /// The miss, out of line: the hits stay a few instructions in their callers.
    template <class F>
    [[gnu::noinline, gnu::cold]] const V& refill(Entry& e, PyTypeObject* tp, F& compute) {
        // Python code run by `compute` may drop every other reference to the type (an instance's
        // `__class__` assigned, the class deleted, a collection).
        Ref held = Ref::borrow(reinterpret_cast<PyObject*>(tp));
        for (int attempt = 0; attempt < kAttempts; attempt++) {
            // Without a version tag (tags ran out for this type) nothing can be checked or kept.
            if (!PyUnstable_Type_AssignVersionTag(tp)) break;
            const unsigned int version = tp->tp_version_tag;
            V value = compute(tp);
            if (tp->tp_version_tag == version) {
                e.type = tp;
                e.version = version;
                e.value = std::move(value);
                return e.value;
            }
        }
        e = Entry{};
        return e.value;
    }

    Entry entries_[Ways];
};

/// The address of `obj`'s instance-dict slot (a dict made from inline values first, as `obj.__dict__`
/// makes it), or null when its type keeps none. The slot stays where it is for the object's life; what
/// it holds may change whenever Python code runs, so it is read again after any.
inline PyObject** instance_dict_slot(PyObject* obj) noexcept { return _PyObject_GetDictPtr(obj); }

/// The value `getattr(obj, name)` takes from the instance dictionary (a record's field, say), or null
/// (no error set) where the interpreter's protocol has to decide: a type whose attribute access is
/// not the generic one, a class attribute of that name (it may be a descriptor), instance values not
/// kept in a dictionary, a name the dictionary lacks, or a look-up that replaced the instance's
/// dictionary while it ran (a colliding key's `__eq__`). Borrowed from the instance's dictionary:
/// valid until Python code runs. The type check and the dictionary look-up may run Python code.
PyObject* peek_instance_attr(PyObject* obj, PyObject* name) noexcept;

/// The same reads for a fixed set of names over many objects, the type checks made once per type
/// version and name instead of on every read (a loop over the records of a list). Each name's check
/// is made at its first read, so Python code the checks run (colliding keys in class dicts) runs in
/// the order a Python loop reading the attributes would run it.
class InstanceReader {
public:
    /// `names`: interned texts, at most 32.
    InstanceReader(std::initializer_list<PyObject*> names) noexcept;
    /// `peek_instance_attr(obj, names[i])`.
    PyObject* peek(PyObject* obj, unsigned i) noexcept;
    /// `getattr(obj, names[i])`, what the interpreter gives: the instance dictionary's value when the
    /// class leaves the name to it; when the dictionary lacks it, the class `__getattr__` found before
    /// the dictionary was read, else AttributeError.
    Ref get(PyObject* obj, unsigned i);

private:
    bool readable(PyTypeObject* tp, unsigned i) noexcept;

    PyObject* names_[32];
    unsigned count_;
    TypeCache<bool> readable_[32];  // names[i] may be read from the instance dictionary
};

}  // namespace rt
