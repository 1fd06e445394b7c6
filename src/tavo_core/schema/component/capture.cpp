// Component's span capture: the selected inputs and the output of a run, serialised onto its span.
#include "component.h"
#include "runtime/iter.h"

#include <vector>

namespace tavo::component {

namespace {

Ref span_key(PyObject* globals, PyObject* name) {
    Ref keys = rt::load_global(globals, RT_ID("SpanAttribute"));
    return rt::getattr(keys.get(), name);
}

/// The length of `s` encoded as UTF-8, counted without keeping an encoded copy in the string (the
/// text may stay on the span for long); -1 when it holds a surrogate, which does not encode.
Py_ssize_t utf8_length(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s)) return n;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t size = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch < 0x80) size += 1;
        else if (ch < 0x800) size += 2;
        else if (ch >= 0xD800 && ch <= 0xDFFF) return -1;
        else if (ch < 0x10000) size += 3;
        else size += 4;
    }
    return size;
}

/// The serialised content and whether it fits, in one guarded step: any `Exception` here becomes a
/// warning and leaves the attribute unset.
Ref serialize_within_limit(PyObject* self, PyObject* content, PyObject* config) {
    Ref serialized = rt::call_method(self, RT_ID("_serialize_trace_content"), {content});
    Py_ssize_t size = -1;
    if (PyUnicode_CheckExact(serialized.get())) size = utf8_length(serialized.get());
    if (size < 0) {  // not plain text, or the encoder's own error is wanted
        Ref encoded = rt::call_method(serialized.get(), RT_ID("encode"), {RT_ID("utf-8")});
        size = PyObject_Length(encoded.get());
        if (size < 0) rt::throw_error();
    }
    Ref limit = rt::attr(config, RT_ID("max_attribute_bytes"));
    Ref length = rt::integer(size);
    if (rt::check(PyObject_RichCompareBool(length.get(), limit.get(), Py_GT)))
        rt::raise(PyExc_ValueError, "Serialized trace content exceeds the configured attribute size limit.");
    return serialized;
}

}  // namespace

// Each call's method is found before its arguments are made, and the setting is read again for the
// selection: what the test of the first read ran may change it.

void capture_span_input(PyObject* self, PyObject* globals, PyObject* span, PyObject* kwargs, PyObject* config) {
    if (!rt::truthy(rt::attr(config, RT_ID("capture_input")).get())) return;
    Ref select = rt::getattr(self, RT_ID("_select_span_input"));
    Ref selector = rt::attr(config, RT_ID("capture_input"));
    Ref captured = rt::call(select.get(), {kwargs, selector.get()});
    Ref capture = rt::getattr(self, RT_ID("_capture_span_content"));
    Ref key = span_key(globals, RT_ID("COMPONENT_INPUT"));
    rt::call(capture.get(), {span, key.get(), captured.get(), config});
}

void capture_span_output(PyObject* self, PyObject* globals, PyObject* span, PyObject* output, PyObject* config) {
    if (!rt::truthy(rt::attr(config, RT_ID("capture_output")).get())) return;
    Ref capture = rt::getattr(self, RT_ID("_capture_span_content"));
    Ref key = span_key(globals, RT_ID("COMPONENT_OUTPUT"));
    rt::call(capture.get(), {span, key.get(), output, config});
}

Ref component_capture_span_input(Call& c) {
    capture_span_input(c[0], c.globals(), c[1], c[2], c[3]);
    return rt::none();
}

Ref component_capture_span_output(Call& c) {
    capture_span_output(c[0], c.globals(), c[1], c[2], c[3]);
    return rt::none();
}

Ref component_select_span_input(Call& c) {
    PyObject* self = c[0];
    PyObject* kwargs = c[1];
    PyObject* selector = c[2];
    // `{key: value for key, value in kwargs.items() if key != "event_emitter"}`, walked as the
    // comprehension walks it: the comparisons and hashes may run Python code, and a change of the
    // mapping meanwhile is the iterator's to report.
    Ref captured = rt::dict();
    {
        Ref items = rt::call_method(kwargs, RT_ID("items"));
        Ref it = Ref::steal(PyObject_GetIter(items.get()));
        while (Ref item = rt::next(it.get())) {
            Ref pair = rt::unpack(item.get(), 2);
            PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
            if (!rt::check(PyObject_RichCompareBool(key, RT_ID("event_emitter"), Py_NE))) continue;
            rt::check(PyDict_SetItem(captured.get(), key, PyTuple_GET_ITEM(pair.get(), 1)));
        }
    }
    if (!rt::isinstance(selector, (PyObject*)&PyList_Type)) return captured;

    Ref known_params;
    {
        PyObject* names = PyObject_CallMethodNoArgs(self, RT_ID("_main_method_param_names"));
        if (names) {
            known_params = Ref::steal(names);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_error();
            rt::Error failure;  // handled: it only costs the name check
            Ref warning = logger_warning(self);
            Ref name = type_name(self);
            Ref message = Ref::steal(PyUnicode_FromFormat(
                "Could not resolve main method parameters for %S; skipping input capture key validation.", name.get()));
            rt::call(warning.get(), {message.get()});
            known_params = rt::none();
        }
    }

    // The selector is walked twice, each time as a `for` statement walks it: Python code run by a
    // step (a name's hash or comparison, a signal handler) may change it.
    std::vector<Ref> unknown_names;  // made a list once the walk is done
    if (!known_params.is_none()) {
        Ref it = Ref::steal(PyObject_GetIter(selector));
        while (Ref name = rt::next(it.get()))
            if (!rt::check(PySequence_Contains(known_params.get(), name.get())))
                unknown_names.push_back(std::move(name));
    }
    if (!unknown_names.empty()) {
        Ref unknown = rt::list_of(std::vector<Ref>(unknown_names));
        Ref warning = logger_warning(self);
        Ref name = type_name(self);
        Ref message =
            Ref::steal(PyUnicode_FromFormat("Ignoring component input capture key(s) %S that are not parameters of %S.",
                                            unknown.get(), name.get()));
        rt::call(warning.get(), {message.get()});
    }
    Ref selected = rt::dict();
    Ref it = Ref::steal(PyObject_GetIter(selector));
    while (Ref name = rt::next(it.get())) {
        PyObject* value;
        if (PyDict_GetItemRef(captured.get(), name.get(), &value) < 0) rt::throw_error();
        if (!value) continue;
        Ref held = Ref::steal(value);
        // `name in unknown`, over the names held here: the comparisons run Python code.
        bool is_unknown = false;
        for (const Ref& u : unknown_names)
            if ((is_unknown = rt::check(PyObject_RichCompareBool(u.get(), name.get(), Py_EQ)) != 0)) break;
        if (is_unknown) continue;
        if (rt::check(PyDict_Contains(selected.get(), name.get()))) continue;
        rt::check(PyDict_SetItem(selected.get(), name.get(), value));
    }
    return selected;
}

Ref component_main_method_param_names(Call& c) {
    PyObject* cls = c[0];
    Ref target = rt::call_method(cls, RT_ID("get_main"));
    if (!rt::truthy(target.get())) target = rt::getattr(cls, RT_ID("_run"));
    Ref inspect = c.global(RT_ID("inspect"));
    Ref signature = rt::call_method(inspect.get(), RT_ID("signature"), {target.get()});
    Ref parameters = rt::getattr(signature.get(), RT_ID("parameters"));
    Ref parameter_cls = rt::getattr(inspect.get(), RT_ID("Parameter"));
    Ref var_keyword = rt::getattr(parameter_cls.get(), RT_ID("VAR_KEYWORD"));
    Ref values = rt::call_method(parameters.get(), RT_ID("values"));
    Ref it = Ref::steal(PyObject_GetIter(values.get()));
    while (rt::Ref parameter = rt::next(it.get())) {
        Ref kind = rt::getattr(parameter.get(), RT_ID("kind"));
        if (kind.is(var_keyword.get())) return rt::none();
    }
    Ref names = Ref::steal(PySet_New(nullptr));
    Ref keys = Ref::steal(PyObject_GetIter(parameters.get()));
    while (rt::Ref name = rt::next(keys.get())) {
        if (rt::check(PyObject_RichCompareBool(name.get(), RT_ID("self"), Py_NE)))
            rt::check(PySet_Add(names.get(), name.get()));
    }
    return names;
}

Ref component_capture_span_content(Call& c) {
    PyObject* self = c[0];
    PyObject* span = c[1];
    PyObject* attribute = c[2];
    PyObject* content = c[3];
    PyObject* config = c[4];
    Ref serialized;
    try {
        serialized = serialize_within_limit(self, content, config);
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // `self._logger.warning(f"Skipping span content for {attribute!r}: {exc}.")`, in that order.
        Ref warning = logger_warning(self);
        Ref shown = rt::repr(attribute);
        Ref text = rt::format_plain(e.value());
        Ref message = Ref::steal(PyUnicode_FromFormat("Skipping span content for %U: %U.", shown.get(), text.get()));
        rt::call(warning.get(), {message.get()});
        return rt::none();
    }
    rt::call_method(span, RT_ID("set_attribute"), {attribute, serialized.get()});
    return rt::none();
}

Ref component_serialize_trace_content(Call& c) {
    Ref to_json = c.global(RT_ID("to_json"));
    Ref data = rt::call(to_json.get(), {c[1]});
    if (PyBytes_CheckExact(data.get()))
        return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.get()), PyBytes_GET_SIZE(data.get()), nullptr));
    return rt::call_method(data.get(), RT_ID("decode"));
}

}  // namespace tavo::component
