// Test exports for the helpers module code shares: typed state, the async-method adapter, the
// with-statement driver, the type-attribute cache, the spread call and the fast paths.
#include "rt_test.h"
#include "runtime/async_method.h"
#include "runtime/fast_paths.h"
#include "runtime/type_cache.h"
#include "runtime/with.h"
#include <optional>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::FrameRef;
using rt::Ref;

// ---- typed state ----------------------------------------------------------------------------------

struct Held : rt::State<Held> {
    Ref value;
    std::vector<Ref> more;
    long calls = 0;
    auto refs() { return std::tie(value, more); }
};

Ref held_get(Call& c) {
    Held& s = c.state<Held>();
    s.calls++;
    return rt::tuple({s.value ? s.value.get() : Py_None, rt::integer(s.calls).get(),
                      rt::integer((long long)s.more.size()).get()});
}

// hold(value, *more): a function `get()` returning (value, calls so far, len(more)), its state typed.
Ref hold(Call& c) {
    Ref state = rt::make_state<Held>();
    Held& s = rt::state<Held>(state.get());
    s.value = Ref::borrow(c[0]);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c[1]); i++) s.more.push_back(Ref::borrow(PyTuple_GET_ITEM(c[1], i)));
    rt::Module m(c.closure());
    return rt::function(m, "hold.<locals>.get", {}, held_get, {.closure = state});
}

// held_state(value): a bare state object holding `value`; a ClassCell state beside it.
Ref held_state(Call& c) {
    Ref held = rt::make_state<Held>();
    rt::state<Held>(held.get()).value = Ref::borrow(c[0]);
    Ref cell = rt::make_state<rt::ClassCell>();
    return rt::tuple({held.get(), cell.get()});
}

// held_value(obj): the value a Held state holds, or "not held" for any other object.
Ref held_value(Call& c) {
    if (Held* s = rt::state_if<Held>(c[0])) return s->value;
    return rt::str("not held");
}

// ---- the async-method adapter ----------------------------------------------------------------------

// awaits(awaitable, tag): awaits the awaitable after the call returned; gives (result, tag).
rt::Async awaits_body(rt::Args c) {
    FrameRef pending = c.ref(0);
    Ref result = co_await pending;
    co_return rt::tuple({result.get(), c[1]});
}

// count_up(n): a generator body through the same adapter.
rt::Gen count_up_body(rt::Args c) {
    const long n = PyLong_AsLong(c[0]);
    for (long i = 0; i < n; i++) co_yield rt::integer(i);
}

// ---- the with-statement driver ---------------------------------------------------------------------

// with_sync(cm, body): `with cm as v: body(v)`; gives (v, body's result) or "suppressed".
Ref with_sync(Call& c) {
    Ref value, result;
    const bool finished = rt::with_cm(c[0], [&](PyObject* v) {
        value = Ref::borrow(v);
        result = rt::call(c[1], {v});
    });
    if (!finished) return rt::str("suppressed");
    return rt::tuple({value.get(), result.get()});
}

// with_abandoned(cm): enters and drops the scope without leaving it (a frame torn down).
Ref with_abandoned(Call& c) {
    rt::With scope;
    return scope.enter(c[0]);
}

// with_async(cm, body): `async with cm as v: return await body(v)`; "suppressed" when suppressed.
rt::Async with_async_body(rt::Args c) {
    rt::AsyncWith scope;
    FrameRef entering = scope.enter(c[0]);
    FrameRef value = co_await entering;
    std::optional<rt::Error> failure;
    FrameRef result;
    try {
        FrameRef pending = rt::call(c[1], {value.get()});
        Ref r = co_await pending;
        result = std::move(r);
    } catch (...) {
        failure = rt::current_error();
    }
    if (failure) {
        Ref suppressed = co_await scope.exit(*failure);
        if (suppressed.is(Py_False)) throw *failure;
        co_return rt::str("suppressed");
    }
    FrameRef exiting = scope.exit();
    co_await exiting;
    co_return result;
}

// with_lock(lock, body): `async with lock: return await body()`, entered at once where the lock allows:
// (entered at once, result).
rt::Async with_lock_body(rt::Args c) {
    rt::AsyncWith scope;
    const bool now = scope.enter_now(c[0]);
    if (!now) {
        FrameRef entering = scope.enter(c[0]);
        co_await entering;
    }
    std::optional<rt::Error> failure;
    FrameRef result;
    try {
        FrameRef pending = rt::call(c[1]);
        Ref r = co_await pending;
        result = std::move(r);
    } catch (...) {
        failure = rt::current_error();
    }
    co_await scope.leave(failure);
    co_return rt::tuple({rt::boolean(now).get(), result.get()});
}

// import_from(module, name): `from module import name` as a native function body runs it.
Ref import_from(Call& c) {
    std::string module = rt::to_string(c[0]), name = rt::to_string(c[1]);
    return rt::import_from(c.globals(), module.c_str(), name.c_str());
}

// finds_own(obj, name, fn): whether `obj.<name>` finds exactly `fn` on the type.
Ref finds_own(Call& c) { return rt::boolean(rt::finds_own(c[0], c[1], c[2])); }

// ---- the type-attribute cache ----------------------------------------------------------------------

struct Verdict {
    PyObject* found = nullptr;  // borrowed from the type, compared only
    long computed = 0;
};
rt::TypeCache<Verdict, 4> g_verdicts;
long g_computed = 0;

// class_attr_cached(obj, name): (type(obj).<name> as the class defines it or None, times computed).
Ref class_attr_cached(Call& c) {
    PyObject* name = c[1];
    const Verdict& v = g_verdicts.get(Py_TYPE(c[0]), [&](PyTypeObject* tp) {
        return Verdict{rt::type_lookup(tp, name), ++g_computed};
    });
    return rt::tuple({v.found ? v.found : Py_None, rt::integer(g_computed).get()});
}

Ref generic_getattr(Call& c) { return rt::boolean(rt::generic_getattr(Py_TYPE(c[0]))); }

// peek_attr(obj, name): (True, value) when read from the instance dict without Python code, else (False, None).
Ref peek_attr(Call& c) {
    PyObject* v = rt::peek_instance_attr(c[0], c[1]);
    return rt::tuple({v ? Py_True : Py_False, v ? v : Py_None});
}

// read_fields(objs, names): [[getattr(o, n) for n in names] for o in objs] through one InstanceReader.
Ref read_fields(Call& c) {
    Ref names = Ref::steal(PySequence_Tuple(c[1]));
    const Py_ssize_t n = PyTuple_GET_SIZE(names.get());
    if (n != 2) rt::raise(PyExc_ValueError, "two names");
    for (Py_ssize_t i = 0; i < n; i++) PyUnicode_InternInPlace(&PyTuple_GET_ITEM(names.get(), i));
    rt::InstanceReader reader{PyTuple_GET_ITEM(names.get(), 0), PyTuple_GET_ITEM(names.get(), 1)};
    Ref out = rt::list();
    Ref it = Ref::steal(PyObject_GetIter(c[0]));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref obj = Ref::steal(raw);
        Ref row = rt::list();
        for (unsigned i = 0; i < 2; i++) rt::check(PyList_Append(row.get(), reader.get(obj.get(), i).get()));
        rt::check(PyList_Append(out.get(), row.get()));
    }
    if (PyErr_Occurred()) rt::throw_error();
    return out;
}

// ---- the spread call -------------------------------------------------------------------------------

// spread(f, pre, args, kwargs, kw=None, kw_value=None): f(*pre, *args, kw=kw_value, **kwargs).
Ref spread(Call& c) {
    Ref pre = Ref::steal(PySequence_Tuple(c[1]));
    PyObject* kw = c[4] == Py_None ? nullptr : c[4];
    PyObject* kwargs = c[3] == Py_None ? nullptr : c[3];
    switch (PyTuple_GET_SIZE(pre.get())) {
        case 0: return rt::call_spread(c[0], {}, c[2], kwargs, kw, c[5]);
        case 1: return rt::call_spread(c[0], {PyTuple_GET_ITEM(pre.get(), 0)}, c[2], kwargs, kw, c[5]);
        default:
            return rt::call_spread(c[0], {PyTuple_GET_ITEM(pre.get(), 0), PyTuple_GET_ITEM(pre.get(), 1)}, c[2], kwargs,
                                   kw, c[5]);
    }
}

Ref join(Call& c) { return rt::join(c[0], c[1]); }

// matches_class(exc, module, name): whether raising exc would be caught by `except module.name`.
Ref matches_class(Call& c) {
    rt::Error e(Ref::borrow(c[0]));
    return rt::boolean(rt::matches_class(e, rt::to_string(c[1]).c_str(), rt::to_string(c[2]).c_str()));
}

Ref fast_paths_available(Call&) { return rt::fast::available(); }

Ref uuid4_text(Call& c) { return rt::fast::uuid4_text(c[0]); }

// json_dumps(json, obj): (True, text) when written natively, (False, None) when left to json.dumps.
Ref json_dumps(Call& c) {
    Ref text = rt::fast::json_dumps_indented(c[0], c[1], 2);
    return rt::tuple({text ? Py_True : Py_False, text ? text.get() : Py_None});
}

Ref model_setattr(Call& c) {
    rt::fast::model_setattr(c[0], c[1], c[2]);
    return rt::none();
}

// start_span(tracer, name): tracer.start_as_current_span(name), through the fast path.
Ref start_span(Call& c) { return rt::fast::start_as_current_span(c[0], c[1]); }

// gather(tasks, return_exceptions): asyncio.gather(*tasks, return_exceptions=...), as asyncio holds it now.
Ref gather(Call& c) {
    Ref asyncio = rt::import("asyncio");
    Ref current = rt::getattr(asyncio.get(), "gather");
    Ref tasks = Ref::steal(PySequence_List(c[0]));
    return rt::fast::gather(current.get(), tasks.get(), rt::truthy(c[1]));
}

// gather_coroutines(*coros): asyncio.gather(*coros) with each coroutine made a task first, in the running loop.
Ref gather_coroutines(Call& c) {
    Ref asyncio = rt::import("asyncio");
    Ref current = rt::getattr(asyncio.get(), "gather");
    return rt::fast::gather_coroutines(current.get(), c[0]);
}

void add(const rt::Module& m, const char* name, std::vector<rt::Param> params, rt::Impl impl, rt::FnOptions opts = {}) {
    Ref f = rt::function(m, name, std::move(params), impl, std::move(opts));
    rt::check(PyModule_AddObjectRef(m.obj(), name, f.get()));
}

rt_test::Export reg(+[](PyObject* module) {
    rt::Module m(module);
    add(m, "hold", {{"value"}, {"more", ParamKind::VarArgs}}, hold, {.closure = Ref::borrow(module)});
    add(m, "held_state", {{"value"}}, held_state);
    add(m, "held_value", {{"obj"}}, held_value);
    add(m, "awaits", {{"awaitable"}, {"tag"}}, rt::async_method<awaits_body>, {.is_async = true});
    add(m, "count_up", {{"n"}}, rt::async_method<count_up_body>);
    add(m, "with_sync", {{"cm"}, {"body"}}, with_sync);
    add(m, "with_abandoned", {{"cm"}}, with_abandoned);
    add(m, "with_async", {{"cm"}, {"body"}}, rt::async_method<with_async_body>, {.is_async = true});
    add(m, "class_attr_cached", {{"obj"}, {"name"}}, class_attr_cached);
    add(m, "generic_getattr", {{"obj"}}, generic_getattr);
    add(m, "with_lock", {{"lock"}, {"body"}}, rt::async_method<with_lock_body>, {.is_async = true});
    add(m, "finds_own", {{"obj"}, {"name"}, {"fn"}}, finds_own);
    add(m, "import_from", {{"module"}, {"name"}}, import_from);
    add(m, "peek_attr", {{"obj"}, {"name"}}, peek_attr);
    add(m, "read_fields", {{"objs"}, {"names"}}, read_fields);
    add(m, "spread",
        {{"f"},
         {"pre"},
         {"args"},
         {"kwargs"},
         {"kw", ParamKind::Pos, rt::none()},
         {"kw_value", ParamKind::Pos, rt::none()}},
        spread);
    add(m, "fast_paths_available", {}, fast_paths_available);
    add(m, "join", {{"sep"}, {"parts"}}, join);
    add(m, "matches_class", {{"exc"}, {"module"}, {"name"}}, matches_class);
    add(m, "model_setattr", {{"model"}, {"name"}, {"value"}}, model_setattr);
    add(m, "uuid4_text", {{"uuid4"}}, uuid4_text);
    add(m, "json_dumps", {{"json"}, {"obj"}}, json_dumps);
    add(m, "start_span", {{"tracer"}, {"name"}}, start_span);
    add(m, "gather", {{"tasks"}, {"return_exceptions", ParamKind::Pos, rt::boolean(false)}}, gather);
    add(m, "gather_coroutines", {{"coros", ParamKind::VarArgs}}, gather_coroutines);
});

}  // namespace
