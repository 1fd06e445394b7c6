// tavo_core.schema.dynamic_component: DynamicComponent, its Lazy constructor bindings and the canonical
// cache keys of its instance cache.
#include "runtime/dict_walk.h"
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/fast_paths.h"
#include "runtime/with.h"
#include "runtime/iter.h"
#include <optional>
#include <vector>

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Param;
using rt::FrameRef;
using rt::Ref;

// ---- cache-key canonicalisation ------------------------------------------------------------------

/// What the canonicalisation functions share (their closure).
struct CanonState : rt::State<CanonState> {
    // The module's own functions, as its body made them. They call each other by their module-level
    // names, as functions written in Python do: a name that still holds the module's own function is
    // run natively, a replaced one is called.
    Ref canonicalize, sequence, set_like, dict, sort_key;
    Ref pair_key;  // the key of a (canonical key, canonical value) pair when dictionary pairs are sorted
    Ref unsafe;    // `_UNSAFE`
    Ref tags;      // `_PRIMITIVE_SORT_TAGS`
    // Exposes the eight references as one tuple of lvalue references, in the order the fields are
    // declared.
    auto refs() { return std::tie(canonicalize, sequence, set_like, dict, sort_key, pair_key, unsafe, tags); }
};

// Bundles the module globals, through which a replaced function is looked up by name, with the
// shared state; ctx_of builds a fresh one for each native call.
struct Ctx {
    PyObject* globals;
    CanonState& s;
    // Identity only: an object that merely compares equal to the sentinel is not taken as unsafe,
    // and its `__eq__` is never run.
    bool unsafe(PyObject* o) const noexcept { return s.unsafe.is(o); }
};

// The globals and the closure state belong to the function object being called, so every
// canonicalisation function sees the same module and state.
Ctx ctx_of(Call& c) { return Ctx{c.globals(), c.state<CanonState>()}; }

/// What the module-level name `name` holds now, when that is no longer the module's own function
/// `own` (null otherwise). A deleted name raises NameError, as the call by name would.
Ref replaced(const Ctx& cx, PyObject* name, const Ref& own) {
    Ref fn = rt::load_global(cx.globals, name);
    // Identity again: a wrapper that compares equal to the module's own function still counts as a
    // replacement and is called.
    if (fn.is(own.get())) return Ref();
    return fn;
}

/// Counts the items of a loop over a caller's container; now and then lets signal handlers run.
inline void tick(Py_ssize_t& n) {
    // The mask fires on every 1024th item (items 1024, 2048, ...). A handler that raised makes
    // PyErr_CheckSignals return -1, and that error is thrown out of the loop.
    if ((++n & 1023) == 0 && PyErr_CheckSignals() < 0) rt::throw_error();
}

/// Calls `f(item)` for every item of `v` in iteration order: an exact tuple or list by index (a list as
/// its iterator sees it, also when it changes on the way), anything else through its iterator.
template <class F>
void for_each_item(PyObject* v, F&& f) {
    // One counter for all three branches, so signal checks keep their spacing whichever branch
    // runs.
    Py_ssize_t n = 0;
    if (PyTuple_CheckExact(v)) {
        // A tuple cannot change size, and it keeps its items alive for the whole loop, so borrowed
        // items are enough here.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); i++) {
            tick(n);
            f(PyTuple_GET_ITEM(v, i));
        }
        return;
    }
    if (PyList_CheckExact(v)) {
        // The size is read after the signal handlers ran: one of them may have shortened the list.
        for (Py_ssize_t i = 0;; i++) {
            tick(n);
            // Bounds are checked on each pass. A list that `f` shrinks ends the loop without
            // reading past its end; a list that grows is walked to its new end.
            if (i >= PyList_GET_SIZE(v)) return;
            // The item is held for the duration of `f`, because `f` may run code that removes it
            // from the list and drops the list's reference.
            Ref item = Ref::borrow(PyList_GET_ITEM(v, i));
            f(item.get());
        }
    }
    Ref it = Ref::steal(PyObject_GetIter(v));
    // A null Ref ends the loop once the iterator is exhausted.
    while (rt::Ref item = rt::next(it.get())) {
        tick(n);
        f(item.get());
    }
}

/// Calls `f(key, value)` for every pair of the exact dict `d` as `for key, value in d.items()` takes
/// them (rt::walk_dict), letting signal handlers run now and then. Stops when `f` returns false and
/// says so.
template <class F>
bool for_each_pair(PyObject* d, F&& f) {
    Py_ssize_t n = 0;
    // rt::walk_dict's own return value is returned, and the doc comment says it reports a stop
    // asked for by `f`.
    return rt::walk_dict(d, [&](PyObject* key, PyObject* value) {
        tick(n);
        return f(key, value);
    });
}

// Forward declarations: canonicalize and the three container functions call each other
// recursively, and sort_key calls itself through call_sort_key.
Ref canonicalize(const Ctx& cx, PyObject* value);
Ref canonicalize_sequence(const Ctx& cx, PyObject* value, PyObject* tag);
Ref canonicalize_set_like(const Ctx& cx, PyObject* value);
Ref canonicalize_dict(const Ctx& cx, PyObject* value);
Ref sort_key(const Ctx& cx, PyObject* value);

Ref call_canonicalize(const Ctx& cx, PyObject* value) {
    // The nested call goes through the module-level name, so code that rebinds
    // `_canonicalize_for_cache` also sees every element of a container.
    if (Ref fn = replaced(cx, RT_ID("_canonicalize_for_cache"), cx.s.canonicalize)) return rt::call(fn.get(), {value});
    return canonicalize(cx, value);
}

Ref call_sort_key(const Ctx& cx, PyObject* value) {
    // Same dispatch for sort keys: a rebound `_canonical_sort_key` also keys nested items.
    if (Ref fn = replaced(cx, RT_ID("_canonical_sort_key"), cx.s.sort_key)) return rt::call(fn.get(), {value});
    return sort_key(cx, value);
}

// Builds a tagged form such as ("list", (1, 2)). Tuple payloads keep the result hashable.
Ref tagged(PyObject* tag, PyObject* payload) { return rt::tuple({tag, payload}); }

/// isinstance() also honours a class that an object claims through `__class__`; `claimed` is that
/// class when it differs from the object's type, tested after the type itself failed.
bool claims(PyObject* claimed, PyTypeObject* base) {
    // `claimed` is null when `__class__` was missing or equal to the real type. A non-type
    // `__class__` value never matches.
    return claimed && PyType_Check(claimed) && PyType_IsSubtype((PyTypeObject*)claimed, base);
}

Ref canonicalize(const Ctx& cx, PyObject* value) {
    // Each nesting level enters the recursion guard, so a container that holds itself stops at the
    // depth limit instead of recursing forever.
    rt::RecursionGuard depth("");
    // The checks are not exact, so subclasses are kept as they are too (True, an int subclass, a
    // str subclass). sort_key later rejects the subclasses it has no tag for.
    if (value == Py_None || PyLong_Check(value) || PyFloat_Check(value) || PyUnicode_Check(value) ||
        PyBytes_Check(value))
        return Ref::borrow(value);
    PyObject* tag = nullptr;
    // Tuple and list subclasses are tagged like their base; a named tuple becomes ("tuple", ...).
    if (PyTuple_Check(value)) tag = RT_ID("tuple");
    else if (PyList_Check(value)) tag = RT_ID("list");
    // Neither a primitive nor a real container: only a class claimed through `__class__` can still
    // make the value canonical.
    if (!tag && !PyAnySet_Check(value) && !PyDict_Check(value)) {
        Ref claimed = rt::getattr_opt(value, RT_ID("__class__"));
        // A `__class__` that is just the real type adds nothing to test, so it is dropped and
        // every `claims` call sees null.
        if (claimed.is((PyObject*)Py_TYPE(value))) claimed.reset();
        PyObject* k = claimed.get();
        // A value that claims int, float, str or bytes is passed through unchanged, like a real
        // one.
        if (claims(k, &PyLong_Type) || claims(k, &PyFloat_Type) || claims(k, &PyUnicode_Type) ||
            claims(k, &PyBytes_Type))
            return Ref::borrow(value);
        if (claims(k, &PyTuple_Type)) tag = RT_ID("tuple");
        else if (claims(k, &PyList_Type)) tag = RT_ID("list");
        else if (claims(k, &PySet_Type) || claims(k, &PyFrozenSet_Type)) tag = RT_ID("set");
        else if (claims(k, &PyDict_Type)) tag = RT_ID("dict");
        else return cx.s.unsafe;
    } else if (!tag) {
        // A set, frozenset or dict (or a subclass) that reached this point; no other kind passes
        // the test above.
        tag = PyDict_Check(value) ? RT_ID("dict") : RT_ID("set");
    }
    // Every tag comes from RT_ID above, so comparing pointers is enough to pick the branch.
    if (tag == RT_ID("set")) {
        if (Ref fn = replaced(cx, RT_ID("_canonicalize_set_like"), cx.s.set_like)) return rt::call(fn.get(), {value});
        return canonicalize_set_like(cx, value);
    }
    if (tag == RT_ID("dict")) {
        if (Ref fn = replaced(cx, RT_ID("_canonicalize_dict"), cx.s.dict)) return rt::call(fn.get(), {value});
        return canonicalize_dict(cx, value);
    }
    // Tuples and lists share one function, which receives the tag as a second argument.
    if (Ref fn = replaced(cx, RT_ID("_canonicalize_sequence"), cx.s.sequence)) return rt::call(fn.get(), {value, tag});
    return canonicalize_sequence(cx, value, tag);
}

Ref canonicalize_sequence(const Ctx& cx, PyObject* value, PyObject* tag) {
    rt::RecursionGuard depth("");
    std::vector<Ref> items;
    // The reserve is only a size hint for exact tuples and lists; the list may still change while
    // it is walked.
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) items.reserve((size_t)Py_SIZE(value));
    // Every element first: a later element's error surfaces even after an unsafe one.
    for_each_item(value, [&](PyObject* item) { items.push_back(call_canonicalize(cx, item)); });
    // Only after all elements are done is the first unsafe one returned, and it is the shared
    // sentinel.
    for (const Ref& item : items)
        if (cx.unsafe(item.get())) return Ref::borrow(item.get());
    // Example: [1, (2, 3)] becomes ("list", (1, ("tuple", (2, 3)))). Element order is kept, so [1,
    // 2] and [2, 1] give different keys.
    Ref payload = rt::tuple_of(std::move(items));
    return tagged(tag, payload.get());
}

/// Sorts `items` in place with the interpreter's stable sort under the key function `key`.
void sort_by(PyObject* items, PyObject* key) {
    // The keyword-name tuple ("key",) is built on first use and kept for the life of the process.
    static PyObject* key_kw = rt::tuple({rt::intern("key")}).release();  // kept, like the name it holds
    PyObject* args[] = {items, key};
    // args[0] is the list itself and counts as the single positional argument; `key` is the one
    // keyword. The None that sort returns is discarded.
    Ref done = Ref::steal(PyObject_VectorcallMethod(RT_ID("sort"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, key_kw));
}

Ref canonicalize_set_like(const Ctx& cx, PyObject* value) {
    rt::RecursionGuard depth("");
    rt::Scratch<8> forms;
    // Set iteration order is arbitrary, so the forms are collected first and sorted below; equal
    // sets then give equal keys. Example: {2, 1} becomes ("set", (1, 2)).
    for_each_item(value, [&](PyObject* item) { forms.push(call_canonicalize(cx, item)); });
    for (size_t i = 0; i < (size_t)forms.size(); i++)
        if (cx.unsafe(forms[i])) return Ref::borrow(forms[i]);
    // The key function is read by its module name each time, so a rebound `_canonical_sort_key` is
    // what the sort uses.
    Ref key = rt::load_global(cx.globals, RT_ID("_canonical_sort_key"));
    // Sorted as a list, by the interpreter, as `sorted` sorts its own.
    Ref items = forms.take_list();
    // An empty set skips the sort call entirely and yields ("set", ()).
    if (PyList_GET_SIZE(items.get())) sort_by(items.get(), key.get());
    Ref payload = Ref::steal(PyList_AsTuple(items.get()));
    return tagged(RT_ID("set"), payload.get());
}

Ref canonicalize_dict(const Ctx& cx, PyObject* value) {
    rt::RecursionGuard depth("");
    rt::Scratch<8> canonical_pairs;
    // False when the pair is unsafe: the whole dictionary is, and later pairs are left alone.
    auto add = [&](PyObject* key, PyObject* item) {
        // Key before value, for each pair in turn: when both fail, the key's error is the one
        // seen.
        Ref canonical_key = call_canonicalize(cx, key);
        Ref canonical_value = call_canonicalize(cx, item);
        if (cx.unsafe(canonical_key.get()) || cx.unsafe(canonical_value.get())) return false;
        canonical_pairs.push(rt::tuple({canonical_key.get(), canonical_value.get()}));
        return true;
    };
    // Only an exact dict is walked directly. A subclass goes through its own `items()`, so an
    // overridden `items` decides the pairs.
    if (PyDict_CheckExact(value)) {
        if (!for_each_pair(value, add)) return cx.s.unsafe;
    } else {
        Py_ssize_t n = 0;
        Ref view = rt::call_method(value, RT_ID("items"));
        Ref it = Ref::steal(PyObject_GetIter(view.get()));
        while (rt::Ref pair = rt::next(it.get())) {
            tick(n);
            // Each item from `items()` must unpack into exactly two parts.
            Ref both = rt::unpack(pair.get(), 2);
            if (!add(PyTuple_GET_ITEM(both.get(), 0), PyTuple_GET_ITEM(both.get(), 1))) return cx.s.unsafe;
        }
    }
    // Ordered by the canonical keys alone; the values never take part.
    Ref pairs = canonical_pairs.take_list();
    // The stable sort keeps walk order for pairs whose key sort keys are equal. Example: {"b": 1,
    // "a": 2} becomes ("dict", (("a", 2), ("b", 1))).
    if (PyList_GET_SIZE(pairs.get())) sort_by(pairs.get(), cx.s.pair_key.get());
    Ref payload = Ref::steal(PyList_AsTuple(pairs.get()));
    return tagged(RT_ID("dict"), payload.get());
}

// `==` with the comparison's errors propagated. Any `__eq__` of a foreign str subclass may run
// here.
bool equals(PyObject* a, PyObject* b) { return rt::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

/// A tuple of the sort keys of the items of the tuple `items` (held by the caller), in order.
Ref sort_keys_of(const Ctx& cx, PyObject* items) {
    rt::Scratch<8> keys;
    // Each item is keyed through the module-level name, so a rebound key function also keys nested
    // items.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); i++) keys.push(call_sort_key(cx, PyTuple_GET_ITEM(items, i)));
    return keys.take_tuple();
}

Ref small_int(long v) { return Ref::steal(PyLong_FromLong(v)); }

// Gives primitives (tag, value) and containers (6, tag, keys). Other tuples get (7, keys). Tuples
// compare element by element, so the group number settles order across kinds.
Ref sort_key(const Ctx& cx, PyObject* value) {
    rt::RecursionGuard depth("");
    {
        PyObject* tag;
        // PyDict_GetItemRef looks up the exact type and returns -1 on error, 0 with a null tag
        // when absent, and 1 with a new reference.
        if (PyDict_GetItemRef(cx.s.tags.get(), (PyObject*)Py_TYPE(value), &tag) < 0) rt::throw_error();
        if (tag) {
            Ref held = Ref::steal(tag);
            // Example: None becomes (0, "none"), True becomes (1, True), 3 becomes (2, 3), "x"
            // becomes (4, "x"). Every int sorts before every float, so 5 sorts before 0.5.
            return rt::tuple({tag, value == Py_None ? RT_ID("none") : value});
        }
    }
    // A subclass of a primitive misses the exact-type table above; unless it is a tuple, it ends
    // here with TypeError.
    if (!PyTuple_Check(value)) rt::raise(PyExc_TypeError, "Unsupported canonical value type");
    if (PyTuple_GET_SIZE(value) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(value, 0))) {
        Ref tag = Ref::borrow(PyTuple_GET_ITEM(value, 0));
        Ref payload = Ref::borrow(PyTuple_GET_ITEM(value, 1));
        bool container = false;
        // Tags are matched by equality, not identity, so a canonical value built elsewhere with
        // equal strings is recognised.
        for (PyObject* name : {RT_ID("tuple"), RT_ID("set"), RT_ID("list"), RT_ID("dict")})
            if ((container = equals(name, tag.get()))) break;
        if (container) {
            // A container tag whose payload is not a tuple is no canonical form.
            if (!PyTuple_Check(payload.get())) rt::raise(PyExc_TypeError, "Unsupported canonical payload shape");
            if (equals(tag.get(), RT_ID("dict"))) {
                const Py_ssize_t n = PyTuple_GET_SIZE(payload.get());
                rt::Scratch<8> pairs;
                for (Py_ssize_t i = 0; i < n; i++) {
                    PyObject* pair = PyTuple_GET_ITEM(payload.get(), i);
                    // Malformed entries are skipped here and counted at the end, so they fail only
                    // after the well-formed pairs were keyed.
                    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
                    Ref key = call_sort_key(cx, PyTuple_GET_ITEM(pair, 0));
                    Ref item = call_sort_key(cx, PyTuple_GET_ITEM(pair, 1));
                    pairs.push(rt::tuple({key.get(), item.get()}));
                }
                // Example: a payload of three entries, one of them not a 2-tuple, leaves two
                // pairs, and 2 < 3 raises.
                if (pairs.size() < n) rt::raise(PyExc_TypeError, "Unsupported canonical dict pair shape");
                Ref keys = pairs.take_tuple();
                Ref six = small_int(6);
                // Dict keys keep the canonical (already sorted) pair order: (6, "dict", ((key of
                // k, key of v), ...)).
                return rt::tuple({six.get(), tag.get(), keys.get()});
            }
            // Only the dict tag was handled above, so this loop always finds the container's tag
            // among the three.
            for (PyObject* name : {RT_ID("tuple"), RT_ID("list"), RT_ID("set")}) {
                if (!equals(tag.get(), name)) continue;
                Ref keys = sort_keys_of(cx, payload.get());
                Ref six = small_int(6);
                return rt::tuple({six.get(), tag.get(), keys.get()});
            }
        }
    }
    // Any other tuple, including a two-item tuple led by a str that is not a container tag, sorts
    // after all containers under group 7.
    Ref keys = sort_keys_of(cx, value);
    Ref seven = small_int(7);
    return rt::tuple({seven.get(), keys.get()});
}

// Thin entry points that build a Ctx from the call. Those reached from native code dispatch back
// through the module names again.
Ref fn_canonicalize_for_cache(Call& c) { return canonicalize(ctx_of(c), c[0]); }
Ref fn_canonicalize_sequence(Call& c) { return canonicalize_sequence(ctx_of(c), c[0], c[1]); }
Ref fn_canonicalize_set_like(Call& c) { return canonicalize_set_like(ctx_of(c), c[0]); }
Ref fn_canonicalize_dict(Call& c) { return canonicalize_dict(ctx_of(c), c[0]); }
Ref fn_canonical_sort_key(Call& c) { return sort_key(ctx_of(c), c[0]); }

/// The key of a dictionary's (canonical key, canonical value) pair: the sort key of its key.
Ref fn_pair_sort_key(Call& c) {
    Ctx cx = ctx_of(c);
    // item[0], the canonical key; the canonical value is never looked at.
    Ref key = Ref::steal(PySequence_GetItem(c[0], 0));
    return call_sort_key(cx, key.get());
}

// ---- Lazy ------------------------------------------------------------------------------------------

Ref lazy_init(Call& c) {
    // The fields are stored unchecked; only the factories validate their inputs.
    PyObject* self = c[0];
    rt::setattr(self, RT_ID("_mode"), c[1]);
    rt::setattr(self, RT_ID("_runtime_name"), c[2]);
    rt::setattr(self, RT_ID("_fn"), c[3]);
    rt::setattr(self, RT_ID("_arg_name"), c[4]);
    return rt::none();
}

/// `Lazy(mode=LazyMode.<member>, ...)` through the module's names, so a subclass's factory still
/// builds a plain binding.
Ref make_lazy(Call& c, PyObject* member, std::initializer_list<rt::KW> rest) {
    // Both names are looked up in the module at call time, so rebinding `Lazy` or `LazyMode`
    // changes what the factories build.
    Ref lazy_cls = c.global(RT_ID("Lazy"));
    Ref modes = c.global(RT_ID("LazyMode"));
    Ref mode = rt::getattr(modes.get(), member);
    // Callers pass one keyword (from_runtime) or two (the resolver factories); `mode` always comes
    // first.
    if (rest.size() == 1) return rt::call(lazy_cls.get(), {}, {{"mode", mode.get()}, rest.begin()[0]});
    return rt::call(lazy_cls.get(), {}, {{"mode", mode.get()}, rest.begin()[0], rest.begin()[1]});
}

Ref lazy_from_runtime(Call& c) {
    PyObject* name = c[0];
    // Example: "" or 5 is rejected before any binding is made.
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0)
        rt::raise(PyExc_TypeError, "Invalid init_kwargs binding for 'from_runtime': name must be a non-empty string");
    return make_lazy(c, RT_ID("RUNTIME"), {{"runtime_name", name}});
}

bool non_empty_str(PyObject* o) { return PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) > 0; }

Ref lazy_validate_resolver_inputs(Call& c) {
    PyObject* fn = c[0];
    PyObject* arg_name = c[1];
    if (!PyCallable_Check(fn))
        rt::raise(PyExc_TypeError, "Invalid init_kwargs binding for resolver: fn must be callable");
    // None means the resolver is called without arguments.
    if (arg_name == Py_None) return rt::none();
    bool valid = false;
    if (PyUnicode_Check(arg_name)) {
        valid = PyUnicode_GET_LENGTH(arg_name) > 0;
    } else if (PyList_Check(arg_name)) {
        valid = true;
        // The size is reread each pass, so the loop never indexes past a list shortened meanwhile.
        // ["a", ""] fails on its second item.
        for (Py_ssize_t i = 0; valid && i < PyList_GET_SIZE(arg_name); i++)
            valid = non_empty_str(PyList_GET_ITEM(arg_name, i));
    }
    if (!valid)
        rt::raise(PyExc_TypeError,
                  "Invalid init_kwargs binding for resolver: arg_name must be str, list[str], or None");
    return rt::none();
}

Ref lazy_make_resolver(Call& c, PyObject* member) {
    PyObject* fn = c[0];
    PyObject* arg_name = c[1];
    Ref lazy_cls = c.global(RT_ID("Lazy"));
    // Validation goes through the class attribute, so a replacement `_validate_resolver_inputs` on
    // `Lazy` is the one run. It is called with keywords, and its return value is ignored.
    Ref validate = rt::getattr(lazy_cls.get(), RT_ID("_validate_resolver_inputs"));
    rt::call(validate.get(), {}, {{"fn", fn}, {"arg_name", arg_name}});
    return make_lazy(c, member, {{"fn", fn}, {"arg_name", arg_name}});
}

Ref lazy_resolver(Call& c) { return lazy_make_resolver(c, RT_ID("RESOLVER")); }
Ref lazy_async_resolver(Call& c) { return lazy_make_resolver(c, RT_ID("ASYNC_RESOLVER")); }

[[noreturn]] void missing_binding(PyObject* what) {
    Ref empty = rt::str("");
    // format(what, "") is the text of the name or list. Example: ['a', 'b'] gives "Missing
    // required runtime binding: ['a', 'b']".
    Ref text = Ref::steal(PyObject_Format(what, empty.get()));
    rt::raise(PyExc_ValueError, "Missing required runtime binding: %U", text.get());
}

// The `in` operator, so a mapping's own `__contains__` decides.
bool has_key(PyObject* mapping, PyObject* key) { return rt::check(PySequence_Contains(mapping, key)) != 0; }

bool mode_is(PyObject* mode, PyObject* globals, PyObject* member) {
    Ref modes = rt::load_global(globals, RT_ID("LazyMode"));
    Ref expected = rt::getattr(modes.get(), member);
    // `==` against the member that `LazyMode` holds now, and the truth of the result; a plain
    // "runtime" str equals the StrEnum member.
    Ref same = Ref::steal(PyObject_RichCompare(mode, expected.get(), Py_EQ));
    return rt::truthy(same.get());
}

/// The resolver's result and the consumed names, before any await.
Ref call_resolver(PyObject* self, PyObject* runtime_kwargs, PyObject* consumed) {
    Ref fn = rt::getattr(self, RT_ID("_fn"));
    // Only None is caught here; any other non-callable fails when it is called below.
    if (fn.is_none()) rt::raise(PyExc_TypeError, "Invalid init_kwargs binding for resolver: fn must be callable");
    Ref arg_name = rt::getattr(self, RT_ID("_arg_name"));
    if (arg_name.is_none()) return rt::call(fn.get());
    if (PyUnicode_Check(arg_name.get())) {
        // The name is marked consumed before the value is read.
        if (!has_key(runtime_kwargs, arg_name.get())) missing_binding(arg_name.get());
        rt::check(PySet_Add(consumed, arg_name.get()));
        Ref value = Ref::steal(PyObject_GetItem(runtime_kwargs, arg_name.get()));
        return rt::call(fn.get(), {value.get()});
    }
    // Any other iterable of names, read once and held: hashing and comparing a name runs the caller's
    // code, which reaches every list there is.
    std::vector<Ref> names = rt::items_of(arg_name.get());
    std::vector<Ref> missing;
    for (const Ref& name : names)
        if (!has_key(runtime_kwargs, name.get())) missing.push_back(name);
    // All missing names are reported together as one list, and nothing has been added to
    // `consumed` at that point.
    if (!missing.empty()) missing_binding(rt::list_of(std::move(missing)).get());
    Ref kwargs = rt::dict();
    for (const Ref& name : names) rt::check(PySet_Add(consumed, name.get()));
    for (const Ref& name : names) {
        Ref value = Ref::steal(PyObject_GetItem(runtime_kwargs, name.get()));
        // A name listed twice is read twice, and the later value wins in the keyword dict.
        rt::check(PyDict_SetItem(kwargs.get(), name.get(), value.get()));
    }
    Ref no_args = rt::tuple({});
    // fn(**kwargs) with no positional arguments.
    return Ref::steal(PyObject_Call(fn.get(), no_args.get(), kwargs.get()));
}

bool is_awaitable(PyObject* globals, PyObject* value) {
    // The module's own `inspect` name is used, so its isawaitable decides.
    Ref inspect = rt::load_global(globals, RT_ID("inspect"));
    Ref verdict = rt::call_method(inspect.get(), RT_ID("isawaitable"), {value});
    return rt::truthy(verdict.get());
}

rt::Async lazy_resolve(rt::Args c) {
    PyObject* self = c[0];
    PyObject* runtime_kwargs = c[1];
    FrameRef mode = rt::getattr(self, RT_ID("_mode"));
    // Runtime mode reads one invocation argument directly and never calls a function.
    if (mode_is(mode.get(), c.globals(), RT_ID("RUNTIME"))) {
        Ref name = rt::getattr(self, RT_ID("_runtime_name"));
        // A None name also counts as missing, and the message then shows "None".
        if (name.is_none() || !has_key(runtime_kwargs, name.get())) missing_binding(name.get());
        Ref value = Ref::steal(PyObject_GetItem(runtime_kwargs, name.get()));
        Ref consumed = Ref::steal(PySet_New(nullptr));
        rt::check(PySet_Add(consumed.get(), name.get()));
        // Returns (value, {name}).
        co_return rt::tuple({value.get(), consumed.get()});
    }
    // Any mode that is not RUNTIME takes the resolver path.
    FrameRef consumed = Ref::steal(PySet_New(nullptr));
    FrameRef result = call_resolver(self, runtime_kwargs, consumed.get());
    // Only ASYNC_RESOLVER awaits, and only an awaitable result; a plain RESOLVER result is
    // returned even if it is a coroutine. A sync function therefore works under async_resolver.
    if (mode_is(mode.get(), c.globals(), RT_ID("ASYNC_RESOLVER")) && is_awaitable(c.globals(), result.get())) {
        Ref awaited = co_await result;
        result = std::move(awaited);
    }
    co_return rt::tuple({result.get(), consumed.get()});
}

// ---- DynamicComponent ------------------------------------------------------------------------------

/// What DynamicComponent's methods share (their closure): the class's own methods, whose work an
/// invocation does directly while the instance's class keeps them.
struct DynamicState : rt::State<DynamicState> {
    // Filled once at module set-up with the functions the class was given; finds_own compares
    // against them.
    Ref resolve_init_kwargs, resolve_or_create, get_cache_lock, cleanup_cache_lock, build_cache_key;
    auto refs() {
        return std::tie(resolve_init_kwargs, resolve_or_create, get_cache_lock, cleanup_cache_lock, build_cache_key);
    }
};

Ref dynamic_init(Call& c) {
    PyObject* self = c[0];
    PyObject* component_class = c[1];
    PyObject* init_kwargs = c[2];
    PyObject* cache_instances = c[3];
    PyObject* cache_size = c[4];
    Ref component = c.global(RT_ID("Component"));
    // Example: Component itself, an instance, or an unrelated class raises TypeError; a Component
    // subclass passes.
    if (!PyType_Check(component_class) || component_class == component.get() ||
        !rt::check(PyObject_IsSubclass(component_class, component.get())))
        rt::raise(PyExc_TypeError, "component_class must be a concrete Component subtype");
    // Dict subclasses are accepted; a plain mapping that is not a dict is not.
    if (init_kwargs != Py_None && !PyDict_Check(init_kwargs))
        rt::raise(PyExc_TypeError, "Invalid init_kwargs binding for 'init_kwargs': expected dict or None");
    if (cache_size != Py_None) {
        bool valid = PyLong_Check(cache_size);
        if (valid) {
            Ref zero = small_int(0);
            // Example: 0 or -5 raises, 256 passes; the comparison runs through int's `>`.
            valid = rt::check(PyObject_RichCompareBool(cache_size, zero.get(), Py_GT)) != 0;
        }
        if (!valid)
            rt::raise(PyExc_TypeError, "Invalid init_kwargs binding for 'cache_size': expected positive int or None");
    }
    rt::setattr(self, RT_ID("_component_class"), component_class);
    // An empty or None init_kwargs gets a fresh dict. Otherwise dict(init_kwargs) copies it, so
    // later changes to the caller's dict do not reach the bindings.
    Ref bindings = rt::truthy(init_kwargs) ? rt::call((PyObject*)&PyDict_Type, {init_kwargs}) : rt::dict();
    rt::setattr(self, RT_ID("_init_kwargs"), bindings.get());
    rt::setattr(self, RT_ID("_cache_instances"), cache_instances);
    rt::setattr(self, RT_ID("_cache_size"), cache_size);
    Ref ordered = c.global(RT_ID("OrderedDict"));
    // An OrderedDict keeps recency order for the bounded cache: hits and inserts move to the end,
    // and eviction takes the front.
    Ref cache = rt::call(ordered.get());
    rt::setattr(self, RT_ID("_instance_cache"), cache.get());
    // One lock per cache key, created and removed under the single guard lock below.
    Ref locks = rt::dict();
    rt::setattr(self, RT_ID("_cache_locks"), locks.get());
    Ref asyncio = c.global(RT_ID("asyncio"));
    Ref guard = rt::call_method(asyncio.get(), RT_ID("Lock"));
    rt::setattr(self, RT_ID("_cache_locks_guard"), guard.get());
    return rt::none();
}

// The cache and lock tables (and the size bound) are read from the wrapper anew for each statement that
// uses them, as the methods' Python statements read them: hashing and comparing a key and building a
// component run code that may replace them.

/// The part of the cache section that holds the key's lock: a hit, or a build, store and eviction.
Ref cached_or_built(PyObject* self, PyObject* cache_key, PyObject* resolved) {
    // A miss is a None from get(); a stored None would count as a miss and be rebuilt.
    Ref cached = rt::call_method(rt::getattr(self, RT_ID("_instance_cache")).get(), RT_ID("get"), {cache_key});
    if (!cached.is_none()) {
        // A hit becomes the most recently used entry.
        rt::call_method(rt::getattr(self, RT_ID("_instance_cache")).get(), RT_ID("move_to_end"), {cache_key});
        return cached;
    }
    Ref component = rt::call_method(self, RT_ID("_build_inner_component"), {resolved});
    // The new entry is stored, then moved to the end, so a key that reappeared meanwhile also
    // counts as newest.
    rt::check(PyObject_SetItem(rt::getattr(self, RT_ID("_instance_cache")).get(), cache_key, component.get()));
    rt::call_method(rt::getattr(self, RT_ID("_instance_cache")).get(), RT_ID("move_to_end"), {cache_key});
    // With no bound the cache only grows.
    if (!rt::getattr(self, RT_ID("_cache_size")).is_none()) {
        const Py_ssize_t n = PyObject_Size(rt::getattr(self, RT_ID("_instance_cache")).get());
        if (n < 0) rt::throw_error();
        Ref count = Ref::steal(PyLong_FromSsize_t(n));
        Ref size = rt::getattr(self, RT_ID("_cache_size"));
        // At most one entry is evicted per insertion. Example: cache_size 2 holding A, B;
        // inserting C makes 3 > 2, and A goes.
        if (rt::check(PyObject_RichCompareBool(count.get(), size.get(), Py_GT))) {
            Ref popitem = rt::getattr(rt::getattr(self, RT_ID("_instance_cache")).get(), RT_ID("popitem"));
            rt::call(popitem.get(), {}, {{"last", Py_False}});
        }
    }
    return component;
}

/// Runs `section(self, key, lock)` under the guard of the lock table: `async with
/// self._cache_locks_guard:` around a section that awaits nothing.
rt::Async under_guard(Ref self, Ref cache_key, Ref lock, Ref (*section)(PyObject*, PyObject*, PyObject*)) {
    FrameRef guard = rt::getattr(self.get(), RT_ID("_cache_locks_guard"));
    rt::AsyncWith scope;
    // enter_now tries to enter synchronously. Only when it cannot is the asynchronous entry
    // awaited.
    if (!scope.enter_now(guard.get())) {
        FrameRef entering = scope.enter(guard);
        co_await entering;
    }
    std::optional<rt::Error> failure;
    FrameRef result;
    try {
        result = section(self.get(), cache_key.get(), lock.get());
    } catch (...) {
        // The error is captured so the guard is always left before anything propagates.
        failure = rt::current_error();
    }
    // The captured error, if any, is handed to the guard's exit. A True from the exit drops it,
    // and the section's result becomes None.
    Ref suppressed = co_await scope.leave(failure);
    if (suppressed.is(Py_True)) co_return rt::none();
    co_return result;
}

Ref lock_of_key(PyObject* self, PyObject* cache_key, PyObject* lock_cls) {
    // The lookup yields None for an absent key; under the guard, two coroutines asking for one key
    // get the same lock.
    Ref lock = rt::mapping_get(rt::getattr(self, RT_ID("_cache_locks")).get(), cache_key);
    if (lock.is_none()) {
        lock = rt::call(lock_cls);
        rt::check(PyObject_SetItem(rt::getattr(self, RT_ID("_cache_locks")).get(), cache_key, lock.get()));
    }
    return lock;
}

Ref drop_unused_lock(PyObject* self, PyObject* cache_key, PyObject* cache_lock) {
    Ref current = rt::mapping_get(rt::getattr(self, RT_ID("_cache_locks")).get(), cache_key);
    // The lock is removed only if the table still maps the key to this very lock and nobody holds
    // it now; a lock held elsewhere stays for its holder.
    if (current.is(cache_lock)) {
        Ref held = rt::call_method(cache_lock, RT_ID("locked"));
        if (!rt::truthy(held.get()))
            rt::call_method(rt::getattr(self, RT_ID("_cache_locks")).get(), RT_ID("pop"), {cache_key, Py_None});
    }
    return rt::none();
}

rt::Async get_cache_lock_body(Ref self, Ref cache_key, Ref globals) {
    FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
    // asyncio.Lock is read from the module's name on each call and handed to the section as its
    // `lock` argument.
    FrameRef lock_cls = rt::getattr(asyncio.get(), RT_ID("Lock"));
    rt::Async guarded = under_guard(self, cache_key, lock_cls, lock_of_key);
    Ref lock = co_await guarded;
    co_return lock;
}

rt::Async dynamic_get_cache_lock(rt::Args c) {
    return get_cache_lock_body(c.ref(0), c.ref(1), Ref::borrow(c.globals()));
}

rt::Async cleanup_cache_lock_body(Ref self, Ref cache_key, Ref cache_lock) {
    rt::Async guarded = under_guard(self, cache_key, cache_lock, drop_unused_lock);
    co_await guarded;
    co_return rt::none();
}

rt::Async dynamic_cleanup_cache_lock(rt::Args c) { return cleanup_cache_lock_body(c.ref(0), c.ref(1), c.ref(2)); }

Ref build_cache_key(PyObject* self, PyObject* resolved, PyObject* globals) {
    // The canonicaliser is called through its module name, so a rebound one makes the key.
    Ref canonicalize = rt::load_global(globals, RT_ID("_canonicalize_for_cache"));
    Ref canonical = Ref::steal_or_null(PyObject_CallOneArg(canonicalize.get(), resolved));
    if (!canonical) {
        // Arguments that cannot be put in order (a str subclass as a key, an enum member in a set)
        // make no key: the invocation runs uncached rather than failing.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return rt::none();
        }
        rt::throw_error();
    }
    Ref unsafe = rt::load_global(globals, RT_ID("_UNSAFE"));
    // Example: a resolved value holding an arbitrary object canonicalises to `_UNSAFE`, and the
    // build runs uncached.
    if (canonical.is(unsafe.get())) return rt::none();
    Ref component_class = rt::getattr(self, RT_ID("_component_class"));
    // Example: {"a": 1} gives (cls, ("dict", (("a", 1),))). The class is part of the key, so equal
    // arguments for different classes never share an entry.
    return rt::tuple({component_class.get(), canonical.get()});
}

Ref dynamic_build_cache_key(Call& c) { return build_cache_key(c[0], c[1], c.globals()); }

rt::Async resolve_or_create_body(Ref self_ref, Ref resolved_ref, Ref state, Ref globals) {
    PyObject* self = self_ref.get();
    PyObject* resolved = resolved_ref.get();
    DynamicState& st = rt::state<DynamicState>(state.get());
    FrameRef caching = rt::getattr(self, RT_ID("_cache_instances"));
    // With caching off, every invocation builds a new component.
    if (!rt::truthy(caching.get())) co_return rt::call_method(self, RT_ID("_build_inner_component"), {resolved});
    // When the method found on self is still the class's own, its work runs natively; otherwise
    // the override is called.
    FrameRef cache_key = rt::finds_own(self, RT_ID("_build_cache_key"), st.build_cache_key.get())
                             ? build_cache_key(self, resolved, globals.get())
                             : rt::call_method(self, RT_ID("_build_cache_key"), {resolved});
    // No key, no cache: the build runs without a lock.
    if (cache_key.is_none()) co_return rt::call_method(self, RT_ID("_build_inner_component"), {resolved});
    FrameRef cache_lock;
    if (rt::finds_own(self, RT_ID("_get_cache_lock"), st.get_cache_lock.get())) {
        rt::Async getting = get_cache_lock_body(self_ref, cache_key, globals);
        Ref lock = co_await getting;
        cache_lock = std::move(lock);
    } else {
        FrameRef getting = rt::call_method(self, RT_ID("_get_cache_lock"), {cache_key.get()});
        Ref lock = co_await getting;
        cache_lock = std::move(lock);
    }

    // From the acquisition on, whatever happens, the lock entry is cleaned up before the result or the
    // error goes on: the error is kept out of its handler while the clean-up is awaited.
    std::optional<rt::Error> failure;
    FrameRef component;
    // Entering the lock sits inside the try, so an error while acquiring it also reaches the
    // clean-up below.
    try {
        rt::AsyncWith scope;
        if (!scope.enter_now(cache_lock.get())) {
            FrameRef entering = scope.enter(cache_lock);
            co_await entering;
        }
        std::optional<rt::Error> body_failure;
        try {
            // Look-up, build, store and eviction all run under the key's lock, so one key is built
            // only once at a time.
            component = cached_or_built(self, cache_key.get(), resolved);
        } catch (...) {
            body_failure = rt::current_error();
        }
        // The lock is released with the body's error, if any.
        Ref suppressed = co_await scope.leave(body_failure);
        if (suppressed.is(Py_True)) component = rt::none();  // the block's error was swallowed: it returned nothing
    } catch (...) {
        failure = rt::current_error();
    }
    // The clean-up runs after the lock is released, so drop_unused_lock finds it free unless
    // another coroutine holds it.
    std::optional<rt::Error> cleanup_failure;
    try {
        if (rt::finds_own(self, RT_ID("_cleanup_cache_lock"), st.cleanup_cache_lock.get())) {
            rt::Async cleaning = cleanup_cache_lock_body(self_ref, cache_key, cache_lock);
            co_await cleaning;
        } else {
            FrameRef cleaning = rt::call_method(self, RT_ID("_cleanup_cache_lock"),
                                                {cache_key.get(), cache_lock.get()});
            co_await cleaning;
        }
    } catch (...) {
        cleanup_failure = rt::current_error();
    }
    if (cleanup_failure) {
        // A clean-up error wins, and it carries the body's error as its context.
        if (failure) rt::chain_context(cleanup_failure->value(), failure->value());
        throw *cleanup_failure;
    }
    if (failure) throw *failure;
    co_return component;
}

rt::Async dynamic_resolve_or_create(rt::Args c) {
    return resolve_or_create_body(c.ref(0), c.ref(1), Ref::borrow(c.closure()), Ref::borrow(c.globals()));
}

Ref dynamic_build_inner(Call& c) {
    PyObject* self = c[0];
    Ref component_class = rt::getattr(self, RT_ID("_component_class"));
    Ref no_args = rt::tuple({});
    PyObject* resolved = c[1];
    Ref kwargs;
    // A mapping that is not a dict is copied into a dict first; a dict subclass is passed as it
    // is.
    if (!PyDict_Check(resolved)) {
        kwargs = rt::dict();
        rt::check(PyDict_Merge(kwargs.get(), resolved, 1));
        resolved = kwargs.get();
    }
    // cls(**resolved) with no positional arguments.
    Ref component = Ref::steal(PyObject_Call(component_class.get(), no_args.get(), resolved));
    Ref base = c.global(RT_ID("Component"));
    // A constructor whose `__new__` returns something other than a Component raises here.
    if (!rt::isinstance(component.get(), base.get())) rt::raise(PyExc_TypeError, "Resolved object is not a Component");
    return component;
}

rt::Async resolve_init_kwargs_body(Ref self_ref, Ref runtime_kwargs_ref, Ref globals) {
    PyObject* self = self_ref.get();
    PyObject* runtime_kwargs = runtime_kwargs_ref.get();
    // The bindings are read anew from the instance on each invocation.
    FrameRef bindings = rt::getattr(self, RT_ID("_init_kwargs"));
    FrameRef resolved = rt::dict();
    FrameRef consumed = Ref::steal(PySet_New(nullptr));
    // The bindings' names and their coroutines, gathered out of Python code's reach and made tuples
    // once the walk is done.
    FrameRef names, coros;
    {
        std::vector<Ref> pending_names, pending;
        Ref lazy_cls = rt::load_global(globals.get(), RT_ID("Lazy"));
        // Each pair from `items()` is unpacked into name and value.
        Ref view = rt::call_method(bindings.get(), RT_ID("items"));
        Ref it = Ref::steal(PyObject_GetIter(view.get()));
        while (rt::Ref item = rt::next(it.get())) {
            Ref pair = rt::unpack(item.get(), 2);
            PyObject* name = PyTuple_GET_ITEM(pair.get(), 0);
            PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
            // Checked against whatever the module's `Lazy` name holds now.
            if (rt::isinstance(value, lazy_cls.get())) {
                // Made now, run by the gather below.
                Ref resolving = rt::call_method(value, RT_ID("resolve"), {runtime_kwargs});
                pending_names.push_back(Ref::borrow(name));
                pending.push_back(std::move(resolving));
            } else {
                // Literal values go in at once, and bindings only after the gather. Example: {"a":
                // Lazy, "b": 1} gives a resolved dict ordered b, then a.
                rt::check(PyObject_SetItem(resolved.get(), name, value));
            }
        }
        names = rt::tuple_of(std::move(pending_names));
        coros = rt::tuple_of(std::move(pending));
    }
    if (PyTuple_GET_SIZE(coros.get())) {
        FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
        FrameRef gather = rt::getattr(asyncio.get(), RT_ID("gather"));
        // All pending resolutions go to `asyncio.gather` together, and its results come back in
        // the order of `coros`.
        FrameRef gathering = rt::fast::gather_coroutines(gather.get(), coros.get());
        // This frame's reference to the coroutine tuple is dropped as soon as they are handed
        // over.
        coros.reset();
        Ref results = co_await gathering;
        Ref it = Ref::steal(PyObject_GetIter(results.get()));
        // Results are matched to names by position, and the loop stops early if the results run
        // out.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); i++) {
            Ref name = Ref::borrow(PyTuple_GET_ITEM(names.get(), i));
            Ref result = Ref::steal_or_null(PyIter_Next(it.get()));
            if (!result) {
                if (PyErr_Occurred()) rt::throw_error();
                break;
            }
            // Each result must be a (value, consumed names) pair. Its names are merged into the
            // one consumed set.
            Ref pair = rt::unpack(result.get(), 2);
            rt::check(PyObject_SetItem(resolved.get(), name.get(), PyTuple_GET_ITEM(pair.get(), 0)));
            rt::call_method(consumed.get(), RT_ID("update"), {PyTuple_GET_ITEM(pair.get(), 1)});
        }
    }
    co_return rt::tuple({resolved.get(), consumed.get()});
}

rt::Async dynamic_resolve_init_kwargs(rt::Args c) {
    return resolve_init_kwargs_body(c.ref(0), c.ref(1), Ref::borrow(c.globals()));
}

/// The invocation's keyword arguments that no binding consumed, in their order. The membership test may
/// run code that changes the invocation's arguments (the bindings saw that dict and may have kept it).
Ref forwarded_kwargs(PyObject* kwargs, PyObject* consumed) {
    Ref forwarded = rt::dict();
    for_each_pair(kwargs, [&](PyObject* key, PyObject* value) {
        // Example: kwargs {"user": u, "q": "x"} with consumed {"user"} forwards {"q": "x"}.
        if (!has_key(consumed, key)) rt::check(PyDict_SetItem(forwarded.get(), key, value));
        return true;
    });
    return forwarded;
}

rt::Async run_body(Ref self_ref, Ref kwargs_ref, Ref state, Ref globals) {
    PyObject* self = self_ref.get();
    PyObject* kwargs = kwargs_ref.get();
    DynamicState& st = rt::state<DynamicState>(state.get());
    FrameRef parts;
    // Each step runs natively while self's lookup still finds the class's own method, and calls
    // the override otherwise.
    if (rt::finds_own(self, RT_ID("_resolve_init_kwargs"), st.resolve_init_kwargs.get())) {
        rt::Async resolving = resolve_init_kwargs_body(self_ref, kwargs_ref, globals);
        Ref pair = co_await resolving;
        parts = rt::unpack(pair.get(), 2);
    } else {
        FrameRef resolving = rt::call_method(self, RT_ID("_resolve_init_kwargs"), {kwargs});
        Ref pair = co_await resolving;
        parts = rt::unpack(pair.get(), 2);
    }
    // The resolved dict feeds construction; the consumed names (item 1) are used only for
    // forwarding below.
    FrameRef resolved = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));
    FrameRef inner;
    if (rt::finds_own(self, RT_ID("_resolve_or_create_inner_component"), st.resolve_or_create.get())) {
        rt::Async creating = resolve_or_create_body(self_ref, resolved, state, globals);
        Ref made = co_await creating;
        inner = std::move(made);
    } else {
        FrameRef creating = rt::call_method(self, RT_ID("_resolve_or_create_inner_component"), {resolved.get()});
        Ref made = co_await creating;
        inner = std::move(made);
    }
    // Forwarding is computed only after the inner component exists.
    FrameRef forwarded = forwarded_kwargs(kwargs, PyTuple_GET_ITEM(parts.get(), 1));
    FrameRef run = rt::getattr(inner.get(), RT_ID("run"));
    // inner.run(**forwarded) with no positional arguments; whatever it returns is awaited.
    FrameRef running = Ref::steal(PyObject_VectorcallDict(run.get(), nullptr, 0, forwarded.get()));
    Ref result = co_await running;
    co_return result;
}

rt::Async dynamic_run(rt::Args c) {
    return run_body(c.ref(0), c.ref(1), Ref::borrow(c.closure()), Ref::borrow(c.globals()));
}

}  // namespace
RT_MODULE(tavo_core_schema_dynamic_component, "tavo_core.schema.dynamic_component",
          "Dynamic runtime component wrapper and lazy constructor bindings.") {
    // The module has annotations: the interpreter sets up their dict before the first statement.
    Ref module_annotations = rt::dict();
    // Set before any other name, as a module with annotations has it.
    m.set("__annotations__", module_annotations);
    m.bind_from("__future__", "annotations");
    m.bind_import("asyncio");
    m.bind_import("inspect");
    m.bind_from("collections", "OrderedDict");
    m.bind_from("collections.abc", "Awaitable");
    m.bind_from("collections.abc", "Callable");
    Ref StrEnum = m.bind_from("enum", "StrEnum");
    Ref Generic = m.bind_from("typing", "Generic");
    Ref TypeVar = m.bind_from("typing", "TypeVar");
    m.bind_from("typing", "cast");
    // The base class every inner component and DynamicComponent itself derive from.
    Ref Component = m.bind_from("tavo_core.schema.component", "Component");

    Ref T = rt::call(TypeVar.get(), {RT_ID("T")});
    m.set("T", T);
    // ComponentT is bound to Component; T is unbounded.
    Ref ComponentT = rt::call(TypeVar.get(), {RT_ID("ComponentT")}, {{"bound", Component.get()}});
    m.set("ComponentT", ComponentT);

    auto text = [](const char* s) { return rt::str(s); };

    // Only an alias of object, used in annotations.
    m.set("CanonicalValue", (PyObject*)&PyBaseObject_Type);
    // A fresh object() compared by identity everywhere; nothing else can equal it.
    Ref unsafe = Ref::steal(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));
    m.set("_UNSAFE", unsafe);
    m.set("_PAIR_SIZE", small_int(2));
    Ref tags = rt::dict();
    {
        long tag = 0;
        for (PyObject* type : {(PyObject*)Py_TYPE(Py_None), (PyObject*)&PyBool_Type, (PyObject*)&PyLong_Type,
                               (PyObject*)&PyFloat_Type, (PyObject*)&PyUnicode_Type, (PyObject*)&PyBytes_Type}) {
            Ref value = small_int(tag++);
            rt::check(PyDict_SetItem(tags.get(), type, value.get()));
        }
    }
    m.set("_PRIMITIVE_SORT_TAGS", tags);
    {
        Ref ann = text("dict[type[object], int]");
        rt::check(PyDict_SetItem(module_annotations.get(), RT_ID("_PRIMITIVE_SORT_TAGS"), ann.get()));
    }

    // A StrEnum whose members equal the strings "runtime", "resolver" and "async_resolver".
    rt::make_enum(m, StrEnum.get(), "LazyMode", "Supported resolution modes for `Lazy` bindings.",
                  {{"RUNTIME", text("runtime")},
                   {"RESOLVER", text("resolver")},
                   {"ASYNC_RESOLVER", text("async_resolver")}});

    // The canonicalisation functions share one state, filled once all of them exist.
    Ref canon_state = rt::make_state<CanonState>();
    // A reference into the state object, kept alive by canon_state and by each function's closure.
    CanonState& cs = rt::state<CanonState>(canon_state.get());
    Ref canonical = text("CanonicalValue");
    Ref canonicalize_for_cache =
        rt::function(m, "_canonicalize_for_cache", {{"value", ParamKind::Pos, {}, text("object")}},
                     fn_canonicalize_for_cache,
                     FnOptions{.doc = "Return a deterministic hashable representation or `_UNSAFE`.",
                               .closure = canon_state,
                               .returns = canonical});
    m.set("_canonicalize_for_cache", canonicalize_for_cache);
    Ref canonicalize_sequence = rt::function(m, "_canonicalize_sequence",
                                             {{"value", ParamKind::Pos, {}, text("tuple[object, ...] | list[object]")},
                                              {"tag", ParamKind::Pos, {}, text("str")}},
                                             fn_canonicalize_sequence,
                                             FnOptions{.doc = "Canonicalise a tuple or list, keeping its order.",
                                                       .closure = canon_state,
                                                       .returns = canonical});
    m.set("_canonicalize_sequence", canonicalize_sequence);
    Ref canonicalize_set_like = rt::function(m, "_canonicalize_set_like",
                                             {{"value", ParamKind::Pos, {}, text("set[object] | frozenset[object]")}},
                                             fn_canonicalize_set_like,
                                             FnOptions{.doc = "Canonicalise a set or frozenset into sorted order.",
                                                       .closure = canon_state,
                                                       .returns = canonical});
    m.set("_canonicalize_set_like", canonicalize_set_like);
    Ref canonicalize_dict =
        rt::function(m, "_canonicalize_dict", {{"value", ParamKind::Pos, {}, text("dict[object, object]")}},
                     fn_canonicalize_dict,
                     FnOptions{.doc = "Canonicalise a dictionary into pairs sorted by their canonical keys.",
                               .closure = canon_state,
                               .returns = canonical});
    m.set("_canonicalize_dict", canonicalize_dict);
    Ref canonical_sort_key = rt::function(m, "_canonical_sort_key", {{"value", ParamKind::Pos, {}, canonical}},
                                          fn_canonical_sort_key,
                                          FnOptions{.doc = "Return a total-order sort key for a canonical value.\n\n"
                                                           "Raises:\n"
                                                           "    TypeError: If the value is not a canonical form.",
                                                    .closure = canon_state,
                                                    .returns = text("tuple[object, ...]")});
    m.set("_canonical_sort_key", canonical_sort_key);
    // Named like the lambda it stands for. It is not set on the module and is reached only through
    // the state's pair_key.
    Ref pair_sort_key = rt::function(m, "_canonicalize_dict.<locals>.<lambda>", {{"item"}}, fn_pair_sort_key,
                                     FnOptions{.closure = canon_state});
    // The state is filled only now, after all five functions exist; none of them is called before
    // this point.
    cs.canonicalize = canonicalize_for_cache;
    cs.sequence = canonicalize_sequence;
    cs.set_like = canonicalize_set_like;
    cs.dict = canonicalize_dict;
    cs.sort_key = canonical_sort_key;
    cs.pair_key = pair_sort_key;
    cs.unsafe = unsafe;
    cs.tags = tags;

    // Lazy: generic over the type of the resolved value.
    Ref lazy_base = Ref::steal(PyObject_GetItem(Generic.get(), T.get()));
    rt::ClassBuilder lazy(m, "Lazy", {lazy_base.get()});
    lazy.doc("Runtime binding definition for `DynamicComponent` constructor fields.\n\n"
             "A binding stands in a `DynamicComponent`'s `init_kwargs` in place of a literal value and says how\n"
             "the value is obtained from the keyword arguments of each invocation: read directly\n"
             "(`from_runtime`), or computed by a resolver function (`resolver`, `async_resolver`) that receives\n"
             "the invocation arguments named by `arg_name`. The arguments a binding reads are not passed on to\n"
             "the inner component's run.");
    Ref names_ann = text("str | list[str] | None");
    // All four fields are keyword-only; `mode` has no default.
    lazy.method("__init__",
                {{"self"},
                 {"mode", ParamKind::KwOnly, {}, text("LazyMode")},
                 {"runtime_name", ParamKind::KwOnly, rt::none(), text("str | None")},
                 {"fn", ParamKind::KwOnly, rt::none(), text("Callable[..., object] | None")},
                 {"arg_name", ParamKind::KwOnly, rt::none(), names_ann}},
                lazy_init,
                FnOptions{.doc = "Initializes the binding; prefer the factories, which validate their inputs.\n\n"
                                 "Args:\n"
                                 "    mode (LazyMode): How the binding resolves.\n"
                                 "    runtime_name (str | None, optional): The invocation argument read in runtime "
                                 "mode. Defaults to None.\n"
                                 "    fn (Callable[..., object] | None, optional): The resolver function. Defaults to "
                                 "None.\n"
                                 "    arg_name (str | list[str] | None, optional): The invocation arguments the "
                                 "resolver receives. Defaults to None.",
                          .returns = text("None")});
    lazy.staticmethod("from_runtime", {{"name", ParamKind::Pos, {}, text("str")}}, lazy_from_runtime,
                      FnOptions{.doc = "Bind the constructor argument to the invocation argument `name`.\n\n"
                                       "Raises:\n"
                                       "    TypeError: If `name` is not a non-empty string.",
                                .returns = text("Lazy[object]")});
    lazy.staticmethod("resolver",
                      {{"fn", ParamKind::Pos, {}, text("Callable[..., T]")},
                       {"arg_name", ParamKind::KwOnly, rt::none(), names_ann}},
                      lazy_resolver,
                      FnOptions{.doc = "Bind the constructor argument to the result of a synchronous function.\n\n"
                                       "Without `arg_name` the function is called with no arguments; with a name, "
                                       "with that\n"
                                       "invocation argument as its only positional argument; with a list of names, "
                                       "with those\n"
                                       "invocation arguments as keyword arguments.\n\n"
                                       "Raises:\n"
                                       "    TypeError: If `fn` is not callable or `arg_name` is invalid.",
                                .returns = text("Lazy[T]")});
    lazy.staticmethod("async_resolver",
                      {{"fn", ParamKind::Pos, {}, text("Callable[..., Awaitable[T]] | Callable[..., T]")},
                       {"arg_name", ParamKind::KwOnly, rt::none(), names_ann}},
                      lazy_async_resolver,
                      FnOptions{.doc = "Bind the constructor argument to the result of a function, awaited when it "
                                       "is awaitable.\n\n"
                                       "The function receives its arguments as with `resolver`.\n\n"
                                       "Raises:\n"
                                       "    TypeError: If `fn` is not callable or `arg_name` is invalid.",
                                .returns = text("Lazy[T]")});
    lazy.staticmethod("_validate_resolver_inputs",
                      {{"fn", ParamKind::KwOnly, {}, text("Callable[..., object]")},
                       {"arg_name", ParamKind::KwOnly, {}, names_ann}},
                      lazy_validate_resolver_inputs,
                      FnOptions{.doc = "Check the inputs of the resolver factories.\n\n"
                                       "Raises:\n"
                                       "    TypeError: If `fn` is not callable or `arg_name` is not a non-empty "
                                       "string, a list of\n"
                                       "        non-empty strings or None.",
                                .returns = text("None")});
    lazy.method("resolve", {{"self"}, {"runtime_kwargs", ParamKind::Pos, {}, text("dict[str, object]")}},
                rt::async_method<lazy_resolve>,
                FnOptions{.doc = "Resolve the binding against the invocation's keyword arguments.\n\n"
                                 "Returns:\n"
                                 "    tuple[T, set[str]]: The value and the names of the invocation arguments the "
                                 "binding consumed.\n\n"
                                 "Raises:\n"
                                 "    ValueError: If an invocation argument the binding reads is missing.\n"
                                 "    TypeError: If a resolver binding has no function.",
                          .is_async = true,
                          .returns = text("tuple[T, set[str]]")});
    // Lists the instance attributes that the methods set.
    lazy.attr("__static_attributes__",
              rt::tuple({RT_ID("_arg_name"), RT_ID("_fn"), RT_ID("_mode"), RT_ID("_runtime_name")}));
    lazy.build();

    // DynamicComponent: a Component, generic over the inner component class.
    Ref dynamic_generic = Ref::steal(PyObject_GetItem(Generic.get(), ComponentT.get()));
    rt::ClassBuilder b(m, "DynamicComponent", {Component.get(), dynamic_generic.get()});
    b.doc("Instantiate an inner component at runtime from invocation kwargs.\n\n"
          "Each invocation resolves the `Lazy` bindings of `init_kwargs` from its own keyword arguments,\n"
          "builds (or, with `cache_instances`, reuses) an instance of the inner component class with the\n"
          "resolved constructor arguments, and runs it with the invocation's keyword arguments minus those\n"
          "a binding consumed.");
    Ref resolved_ann = text("dict[str, object]");
    Ref key_ann = text("tuple[type[ComponentT], CanonicalValue]");
    // Defaults: no bindings, no caching, and a bound of 256 when caching is on.
    b.method("__init__",
             {{"self"},
              {"component_class", ParamKind::Pos, {}, text("type[ComponentT]")},
              {"init_kwargs", ParamKind::Pos, rt::none(), text("dict[str, object | Lazy[object]] | None")},
              {"cache_instances", ParamKind::Pos, rt::boolean(false), text("bool")},
              {"cache_size", ParamKind::Pos, small_int(256), text("int | None")}},
             dynamic_init,
             FnOptions{.doc = "Initializes the dynamic component.\n\n"
                              "Args:\n"
                              "    component_class (type[ComponentT]): The inner component class, a subclass of "
                              "Component.\n"
                              "    init_kwargs (dict[str, object | Lazy[object]] | None, optional): Constructor "
                              "keyword\n"
                              "        arguments of the inner class, literal values or `Lazy` bindings. Defaults to "
                              "None.\n"
                              "    cache_instances (bool, optional): Reuse inner component instances for equal "
                              "resolved init kwargs.\n"
                              "        Defaults to False.\n"
                              "    cache_size (int | None, optional): The largest number of cached instances, the "
                              "least recently\n"
                              "        used evicted first; None for no bound. Defaults to 256.\n\n"
                              "Raises:\n"
                              "    TypeError: If `component_class` is not a concrete Component subtype, "
                              "`init_kwargs` is not a\n"
                              "        dict or None, or `cache_size` is not a positive int or None.",
                       .returns = text("None")});
    // The methods share a state naming the class's own ones (see DynamicState).
    Ref dyn_state = rt::make_state<DynamicState>();
    DynamicState& ds = rt::state<DynamicState>(dyn_state.get());
    // The invocation's keyword arguments arrive as one dict, `kwargs`.
    Ref fn_run = b.fn("_run", {{"self"}, {"kwargs", ParamKind::VarKw}}, rt::async_method<dynamic_run>,
                      FnOptions{.doc = "Resolve the bindings, get or build the inner component and run it.\n\n"
                                       "Returns:\n"
                                       "    object: What the inner component's run returned.",
                                .is_async = true,
                                .closure = dyn_state,
                                .returns = text("object")});
    b.attr("_run", fn_run);
    Ref fn_resolve_init_kwargs =
        b.fn("_resolve_init_kwargs", {{"self"}, {"runtime_kwargs", ParamKind::Pos, {}, resolved_ann}},
             rt::async_method<dynamic_resolve_init_kwargs>,
             FnOptions{.doc = "Resolve the constructor arguments, the bindings concurrently in one gather.\n\n"
                              "Returns:\n"
                              "    tuple[dict[str, object], set[str]]: The resolved constructor arguments and the "
                              "names of the\n"
                              "        invocation arguments the bindings consumed.",
                       .is_async = true,
                       .closure = dyn_state,
                       .returns = text("tuple[dict[str, object], set[str]]")});
    b.attr("_resolve_init_kwargs", fn_resolve_init_kwargs);
    // Each method is recorded in the shared state right after being set, so finds_own can tell it
    // from an override.
    ds.resolve_init_kwargs = fn_resolve_init_kwargs;
    Ref fn_resolve_or_create_inner_component =
        b.fn("_resolve_or_create_inner_component",
             {{"self"}, {"resolved_init_kwargs", ParamKind::Pos, {}, resolved_ann}},
             rt::async_method<dynamic_resolve_or_create>,
             FnOptions{.doc = "Return cached inner component or build a new one.\n\n"
                              "The look-up and the construction for one cache key hold that key's lock, to "
                              "prevent duplicate\n"
                              "concurrent construction.",
                       .is_async = true,
                       .closure = dyn_state,
                       .returns = text("ComponentT")});
    b.attr("_resolve_or_create_inner_component", fn_resolve_or_create_inner_component);
    ds.resolve_or_create = fn_resolve_or_create_inner_component;
    Ref fn_get_cache_lock = b.fn("_get_cache_lock", {{"self"}, {"cache_key", ParamKind::Pos, {}, key_ann}},
                                 rt::async_method<dynamic_get_cache_lock>,
                                 FnOptions{.doc = "Return the lock of a cache key, creating it when absent.",
                                           .is_async = true,
                                           .closure = dyn_state,
                                           .returns = text("asyncio.Lock")});
    b.attr("_get_cache_lock", fn_get_cache_lock);
    ds.get_cache_lock = fn_get_cache_lock;
    Ref fn_cleanup_cache_lock = b.fn("_cleanup_cache_lock",
                                     {{"self"},
                                      {"cache_key", ParamKind::Pos, {}, key_ann},
                                      {"cache_lock", ParamKind::Pos, {}, text("asyncio.Lock")}},
                                     rt::async_method<dynamic_cleanup_cache_lock>,
                                     FnOptions{.doc = "Remove a per-key lock once no coroutine uses it.",
                                               .is_async = true,
                                               .closure = dyn_state,
                                               .returns = text("None")});
    b.attr("_cleanup_cache_lock", fn_cleanup_cache_lock);
    ds.cleanup_cache_lock = fn_cleanup_cache_lock;
    Ref fn_build_cache_key =
        b.fn("_build_cache_key", {{"self"}, {"resolved_init_kwargs", ParamKind::Pos, {}, resolved_ann}},
             dynamic_build_cache_key,
             FnOptions{.doc = "Return the cache key of the resolved constructor arguments, or None when they "
                              "cannot be\n"
                              "canonicalised (the invocation is then not cached).",
                       .closure = dyn_state,
                       .returns = text("tuple[type[ComponentT], CanonicalValue] | None")});
    b.attr("_build_cache_key", fn_build_cache_key);
    ds.build_cache_key = fn_build_cache_key;
    // This one is not recorded in the state, so every build goes through method lookup on self.
    Ref fn_build_inner_component =
        b.fn("_build_inner_component", {{"self"}, {"resolved_init_kwargs", ParamKind::Pos, {}, resolved_ann}},
             dynamic_build_inner,
             FnOptions{.doc = "Build the inner component from the resolved constructor arguments.\n\n"
                              "Raises:\n"
                              "    TypeError: If the constructed object is not a Component.",
                       .closure = dyn_state,
                       .returns = text("ComponentT")});
    b.attr("_build_inner_component", fn_build_inner_component);
    b.attr("__static_attributes__",
           rt::tuple({RT_ID("_cache_instances"), RT_ID("_cache_locks"), RT_ID("_cache_locks_guard"),
                      RT_ID("_cache_size"), RT_ID("_component_class"), RT_ID("_init_kwargs"),
                      RT_ID("_instance_cache")}));
    // Creates the class from everything collected above.
    b.build();
}
