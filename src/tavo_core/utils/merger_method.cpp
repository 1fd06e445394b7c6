// tavo_core.utils.merger_method: MergerMethod, the former static-method home of the mergers.
#include "runtime/classes.h"

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Param;
using rt::Ref;

// Looks up the module global `_concatenate` at each call and passes it argument 0. A later
// rebinding of that global in this module therefore changes what the static method returns. The
// three forwarders below work the same way with their own private names.
Ref concatenate(Call& c) { return rt::call(c.global(RT_ID("_concatenate")).get(), {c[0]}); }
Ref pick_first(Call& c) { return rt::call(c.global(RT_ID("_pick_first")).get(), {c[0]}); }
Ref pick_last(Call& c) { return rt::call(c.global(RT_ID("_pick_last")).get(), {c[0]}); }
Ref merge_overlapping_strings(Call& c) {
    return rt::call(c.global(RT_ID("_build_merge_overlapping_strings")).get(), {c[0]});
}

}  // namespace

RT_MODULE(tavo_core_utils_merger_method, "tavo_core.utils.merger_method", "Defines a collection of merger methods.") {
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref deprecated = m.bind_from("tavo_core.utils.imports", "deprecated");
    // Binds the four private mergers into this module's globals, where the forwarders above look
    // them up by name when called.
    for (const char* name : {"_build_merge_overlapping_strings", "_concatenate", "_pick_first", "_pick_last"})
        m.bind_from("tavo_core.utils.mergers", name);

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    Ref str_ann = Ref::borrow(str_t);
    Ref list_any = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, Any.get()));
    Ref list_str = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, str_t));
    // Builds the return annotations: `Callable[[list[Any]], str]` here and `Callable[[list[str]],
    // str]` for the overlap merger.
    Ref any_merger = Ref::steal(PyObject_GetItem(Callable.get(),
                                                 rt::tuple({rt::list({list_any.get()}).get(), str_t}).get()));
    Ref str_merger = Ref::steal(PyObject_GetItem(Callable.get(),
                                                 rt::tuple({rt::list({list_str.get()}).get(), str_t}).get()));

    rt::ClassBuilder b(m, "MergerMethod");
    b.doc("Deprecated. Use functions from tavo_core.utils.mergers directly.");
    Ref deprecated_in = rt::str("0.5.0");
    Ref removed_in = rt::str("0.6.0");
    // Builds one static method of the class. It makes the plain function, applies the `deprecated`
    // decorator configured with the shared version strings and its own details, and stores the
    // result as a staticmethod. Calls through the class or an instance then receive no implicit
    // first argument.
    auto add = [&](const char* name, std::vector<Param> params, rt::Impl impl, Ref returns, const char* doc,
                   const char* details) {
        Ref fn = b.fn(name, std::move(params), impl, rt::FnOptions{.doc = doc, .returns = std::move(returns)});
        Ref details_text = rt::str(details);
        Ref decorator = rt::call(deprecated.get(), {},
                                 {{"deprecated_in", deprecated_in.get()},
                                  {"removed_in", removed_in.get()},
                                  {"details", details_text.get()}});
        Ref wrapped = rt::call(decorator.get(), {fn.get()});
        b.attr(name, Ref::steal(PyStaticMethod_New(wrapped.get())));
    };
    add("concatenate", {{"delimiter", ParamKind::Pos, rt::str("-"), str_ann}}, concatenate, any_merger,
        "Deprecated. Use tavo_core.utils.mergers.concatenate instead.",
        "Use tavo_core.utils.mergers.concatenate instead.");
    add("pick_first", {{"values", ParamKind::Pos, {}, list_any}}, pick_first, Any,
        "Deprecated. Use tavo_core.utils.mergers.pick_first instead.",
        "Use tavo_core.utils.mergers.pick_first instead.");
    add("pick_last", {{"values", ParamKind::Pos, {}, list_any}}, pick_last, Any,
        "Deprecated. Use tavo_core.utils.mergers.pick_last instead.", "Use tavo_core.utils.mergers.pick_last instead.");
    // Only the delimiter is forwarded. `_build_merge_overlapping_strings` therefore uses its own
    // defaults for `min_overlap` and `max_window`.
    add("merge_overlapping_strings", {{"delimiter", ParamKind::Pos, rt::str("\n"), str_ann}}, merge_overlapping_strings,
        str_merger, "Deprecated. Use tavo_core.utils.mergers.merge_overlapping_strings instead.",
        "Use tavo_core.utils.mergers.merge_overlapping_strings instead.");
    // Finishes the class after all four attributes are set.
    b.build();
}
