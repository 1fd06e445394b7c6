// Component's run profile: the analysed use of `kwargs` by the legacy `_run`, with the signatures of
// the callables that receive them whole.
#include "component.h"
#include "runtime/iter.h"
#include "runtime/traceback.h"

#include <vector>

namespace tavo::component {

Ref component_run_profile(Call& c) {
    PyObject* self = c[0];
    Ref profile = rt::call_method(self, RT_ID("_analyze_run_method"));
    Ref names = rt::getattr(profile.get(), RT_ID("full_pass_methods"));
    Ref it = Ref::steal(PyObject_GetIter(names.get()));
    while (rt::Ref name = rt::next(it.get())) {
        Ref signature = rt::call_method(self, RT_ID("_get_method_signature"), {name.get()});
        Ref signatures = rt::getattr(profile.get(), RT_ID("method_signatures"));
        rt::check(PyObject_SetItem(signatures.get(), name.get(), signature.get()));
    }
    return profile;
}

Ref component_analyze_run_method(Call& c) {
    PyObject* cls = c[0];
    try {
        // Traced: the warning's traceback shows where in the analysis the error arose.
        return rt::traced(c.function(), [&] {
            Ref run = rt::getattr(cls, RT_ID("_run"));
            Ref analyze = c.global(RT_ID("analyze_method"));
            return rt::call(analyze.get(), {cls, run.get()});
        });
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The analysis is a convenience: its failure is a warning and an empty profile, cached like a
        // result so that it warns once per class.
        rt::HandledScope handling(e.value());
        Ref format_exc = c.global(RT_ID("format_exc"));
        Ref trace = rt::call(format_exc.get());
        Ref message = Ref::steal(PyUnicode_FromFormat("Failed to analyze the _run method: %S.\n%S", e.value(),
                                                      trace.get()));
        rt::warn(PyExc_RuntimeWarning, message.get(), 2);
        Ref RunProfile = c.global(RT_ID("RunProfile"));
        return rt::call(RunProfile.get());
    }
}

static Ref empty_signature(const Call& c) {
    Ref MethodSignature = c.global(RT_ID("MethodSignature"));
    Ref parameters = rt::dict();
    return rt::call(MethodSignature.get(), {}, {{"parameters", parameters.get()}, {"is_async", Py_False}});
}

Ref component_get_method_signature(Call& c) {
    PyObject* cls = c[0];
    PyObject* method_name = c[1];
    Ref name = Ref::borrow(method_name);
    Ref method;
    Ref dot = rt::str(".");
    if (rt::check(PySequence_Contains(method_name, dot.get()))) {
        // "Class.method": a method called on `self`, which only this class's own name can claim.
        Ref one = rt::integer(1);
        Ref parts = rt::call_method(method_name, RT_ID("rsplit"), {dot.get(), one.get()});
        Ref class_name = Ref::steal(PySequence_GetItem(parts.get(), 0));
        name = Ref::steal(PySequence_GetItem(parts.get(), 1));
        Ref own_name = rt::getattr(cls, RT_ID("__name__"));
        if (rt::check(PyObject_RichCompareBool(class_name.get(), own_name.get(), Py_NE))) return empty_signature(c);
    }
    method = rt::getattr_opt(cls, name.get());
    if (!method || method.is_none()) {
        method = rt::call_method(cls, RT_ID("_find_global_function"), {name.get()});
        if (method.is_none()) return empty_signature(c);
    }
    return rt::call_method(cls, RT_ID("_create_method_signature"), {method.get()});
}

Ref component_find_global_function(Call& c) {
    PyObject* func_name = c[0];
    // This module's namespace, not the subclass's: the names it binds and the modules among them.
    PyObject* globals = c.globals();
    PyObject* value;
    if (PyDict_GetItemRef(globals, func_name, &value) < 0) rt::throw_error();
    if (value) {
        Ref found = Ref::steal(value);
        if (PyCallable_Check(found.get())) return found;
    }
    // The modules among the values, held: a module's `__getattr__` may change the namespace.
    std::vector<Ref> modules;
    PyObject *key, *value_of;
    for (Py_ssize_t pos = 0; PyDict_Next(globals, &pos, &key, &value_of);)
        if (PyModule_Check(value_of)) modules.push_back(Ref::borrow(value_of));
    for (const Ref& module : modules) {
        Ref attribute = rt::getattr_opt(module.get(), func_name);
        if (attribute && PyCallable_Check(attribute.get())) return attribute;
    }
    return rt::none();
}

Ref component_create_method_signature(Call& c) {
    PyObject* method = c[0];
    Ref inspect = c.global(RT_ID("inspect"));
    Ref signature = rt::call_method(inspect.get(), RT_ID("signature"), {method});
    Ref mapping = rt::getattr(signature.get(), RT_ID("parameters"));
    Ref values = rt::call_method(mapping.get(), RT_ID("values"));
    // `list(...values())`, held while the parameters' properties run
    std::vector<Ref> params = rt::items_of(values.get());

    auto name_of = [](PyObject* param) { return rt::getattr(param, RT_ID("name")); };
    auto is_self = [](PyObject* name) { return rt::check(PyObject_RichCompareBool(name, RT_ID("self"), Py_EQ)) != 0; };
    // Only the name tells an instance method here: a leading `self` is dropped, wherever it came from.
    bool instance_method = false;
    if (!params.empty()) {
        Ref first = name_of(params[0].get());
        instance_method = is_self(first.get());
    }

    Ref Parameter = rt::getattr(inspect.get(), RT_ID("Parameter"));
    Ref empty = rt::getattr(Parameter.get(), RT_ID("empty"));
    Ref ParameterKind = c.global(RT_ID("ParameterKind"));
    Ref ParameterInfo = c.global(RT_ID("ParameterInfo"));
    Ref dot = rt::str(".");
    Ref parameters = rt::dict();
    for (const Ref& held : params) {
        PyObject* param = held.get();
        Ref name = name_of(param);
        if (instance_method && is_self(name.get())) continue;
        Ref kind = rt::getattr(param, RT_ID("kind"));
        Ref kind_text = rt::pystr(kind.get());
        Ref parts = rt::call_method(kind_text.get(), RT_ID("split"), {dot.get()});
        Ref last = Ref::steal(PySequence_GetItem(parts.get(), -1));
        Ref lowered = rt::call_method(last.get(), RT_ID("lower"));
        Ref kind_value = rt::call(ParameterKind.get(), {lowered.get()});
        Ref def = rt::getattr(param, RT_ID("default"));
        Ref default_text = def.is(empty.get()) ? rt::none() : rt::pystr(def.get());
        Ref annotation = rt::getattr(param, RT_ID("annotation"));
        Ref annotation_text = annotation.is(empty.get()) ? rt::none() : rt::pystr(annotation.get());
        Ref info = rt::call(ParameterInfo.get(), {},
                            {{"kind", kind_value.get()},
                             {"default", default_text.get()},
                             {"annotation", annotation_text.get()}});
        rt::check(PyDict_SetItem(parameters.get(), name.get(), info.get()));
    }
    Ref is_async = rt::call_method(inspect.get(), RT_ID("iscoroutinefunction"), {method});
    Ref MethodSignature = c.global(RT_ID("MethodSignature"));
    return rt::call(MethodSignature.get(), {}, {{"parameters", parameters.get()}, {"is_async", is_async.get()}});
}

}  // namespace tavo::component
