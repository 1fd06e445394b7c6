// tavo_core.schema.context_config: which fields of a record become context text, and through which template.
#include "runtime/classes.h"
#include "runtime/fast_paths.h"
#include "runtime/iter.h"

#include <vector>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

/// ", ".join(sorted(names)): the interpreter's own ordering of texts.
Ref sorted_joined(PyObject* names) {
    // The names are copied into a new list first, so the set or frozenset passed in is never
    // reordered; sorting compares the items with `<`, so {"title", "body"} gives "body, title".
    Ref items = Ref::steal(PySequence_List(names));
    rt::check(PyList_Sort(items.get()));
    // Created and interned once, on first use, and kept for the life of the process.
    static PyObject* sep = rt::intern(", ");
    return Ref::steal(PyUnicode_Join(sep, items.get()));
}

// A failed membership test (-1) surfaces as an error through rt::check rather than counting as
// false.
bool contains(PyObject* container, PyObject* item) { return rt::check(PySequence_Contains(container, item)) != 0; }

// ---- validation -----------------------------------------------------------------------------------

// Each rule reads the configuration's attributes when it runs, as the validator's statements do: a
// template parser, a set built of the caller's names or a look-up may run Python code that changes them.
Ref validate_context_config(Call& c) {
    PyObject* self = c[0];
    PyObject* metadata = RT_ID("metadata");
    auto fields = [&] { return rt::attr(self, RT_ID("fields")); };
    auto placeholders = [&] { return rt::attr(self, RT_ID("_template_placeholders")); };
    auto template_keys = [&] { return rt::attr(self, RT_ID("_template_keys")); };

    // A truthy metadata_keys needs "metadata" among the fields: metadata_keys ["a"] with fields
    // ["title"] raises, while None or an empty list always passes.
    if (rt::truthy(rt::attr(self, RT_ID("metadata_keys")).get()) && !contains(fields().get(), metadata))
        rt::raise(PyExc_ValueError, "metadata_keys can only be set when fields includes 'metadata'");

    {
        // set(fields) & placeholders; with fields ["context_json", "title"] the intersection is
        // {"context_json"} and the message reads "Reserved context field name(s): context_json.".
        Ref field_set = Ref::steal(PySet_New(fields().get()));
        Ref reserved = Ref::steal(PyNumber_And(field_set.get(), placeholders().get()));
        if (rt::truthy(reserved.get())) {
            Ref names = sorted_joined(reserved.get());
            rt::raise(PyExc_ValueError, "Reserved context field name(s): %U.", names.get());
        }
    }

    // The interpreter's own parser of format strings decides what a replacement field is.
    std::vector<Ref> parsed;  // `list(Formatter().parse(self.template))`, kept out of Python code's reach
    // Formatter.parse yields lazily, so a malformed template such as "{title" fails while items_of
    // walks it; that is inside this try and is rewritten as ValueError("Invalid template syntax:
    // ...") chained from the parser's error.
    try {
        Ref string_mod = c.global(RT_ID("string"));
        Ref formatter_cls = rt::getattr(string_mod.get(), RT_ID("Formatter"));
        Ref formatter = rt::call(formatter_cls.get());
        Ref parse = rt::getattr(formatter.get(), RT_ID("parse"));  // the method is found before the argument is read
        Ref template_ = rt::attr(self, RT_ID("template"));
        Ref items = rt::call(parse.get(), {template_.get()});
        parsed = rt::items_of(items.get());
    } catch (rt::Error& e) {
        // Any other error type leaves the handler unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
        Ref text = rt::pystr(e.value());
        Ref err = rt::call(PyExc_ValueError,
                           {Ref::steal(PyUnicode_FromFormat("Invalid template syntax: %U", text.get())).get()});
        rt::HandledScope handling(e.value());  // raised inside the handler: the caught error is its context too
        rt::raise_from(err.get(), e.value());
    }

    {
        // Literal-only segments give None as the field name and are skipped; "Hi {title}
        // {context_json}" gives {"title", "context_json"}, while a bare "{}" gives the name "",
        // which then fails the unknown-placeholder check.
        Ref keys = Ref::steal(PySet_New(nullptr));
        for (const Ref& parsed_item : parsed) {
            // `for _, name, _, _ in parsed`: a replaced Formatter may give any sequence of four.
            Ref item = rt::unpack(parsed_item.get(), 4);  // (literal, field name, spec, conversion)
            PyObject* name = PyTuple_GET_ITEM(item.get(), 1);
            if (name != Py_None) rt::check(PySet_Add(keys.get(), name));
        }
        // Stored before the remaining checks, which read it back through template_keys(); if a
        // later check raises, the attribute still holds these keys.
        rt::setattr(self, RT_ID("_template_keys"), keys.get());
    }

    Ref allowed;
    {
        Ref held = placeholders();
        Ref field_set = Ref::steal(PySet_New(fields().get()));
        // The names a template may use: the two placeholders plus every selected field name.
        allowed = Ref::steal(PyNumber_Or(held.get(), field_set.get()));
    }
    // Template keys minus allowed names; template "{title}{body}" with fields ["title"] leaves
    // {"body"}, reported with "Supported: context_json, metadata_json, title".
    Ref unknown = Ref::steal(PyNumber_Subtract(template_keys().get(), allowed.get()));
    if (rt::truthy(unknown.get())) {
        Ref names = sorted_joined(unknown.get());
        Ref supported = sorted_joined(allowed.get());
        rt::raise(PyExc_ValueError, "Unknown template placeholder(s): %U. Supported: %U", names.get(), supported.get());
    }
    // context_json would render an empty selection, so it needs at least one field.
    if (contains(template_keys().get(), RT_ID("context_json")) && !rt::truthy(fields().get()))
        rt::raise(PyExc_ValueError, "context_json is present in template but fields is empty.");
    // metadata_json renders the selection's "metadata" entry, which only exists when "metadata" is
    // a field.
    if (contains(template_keys().get(), RT_ID("metadata_json")) && !contains(fields().get(), metadata))
        rt::raise(PyExc_ValueError, "metadata_json is present in template but metadata is not set in fields.");
    // An after-mode validator returns the instance itself.
    return Ref::borrow(self);
}

// ---- rendering ------------------------------------------------------------------------------------

/// `mapping.get(key, default)`, one look-up for a plain dictionary.
Ref get_or(PyObject* mapping, PyObject* key, PyObject* dflt) {
    // Only an exact dict takes the direct look-up (a new reference, or null with no error when
    // absent); subclasses and other mappings go through their own `get`, so overrides still apply.
    if (PyDict_CheckExact(mapping)) {
        PyObject* v;
        if (PyDict_GetItemRef(mapping, key, &v) < 0) rt::throw_error();
        return v ? Ref::steal(v) : Ref::borrow(dflt);
    }
    return rt::call_method(mapping, RT_ID("get"), {key, dflt});
}

/// `{}` or a copy: what `dict(value)` gives.
Ref dict_of(PyObject* value) {
    // A copy in both branches, so the result can be changed without touching the payload's own
    // metadata.
    if (PyDict_CheckExact(value)) return Ref::steal(PyDict_Copy(value));
    return rt::call((PyObject*)&PyDict_Type, {value});
}

Ref get_metadata_context(Call& c) {
    PyObject* self = c[0];
    PyObject* data = c[1];
    PyObject* metadata_name = RT_ID("metadata");
    Ref fields = rt::attr(self, RT_ID("fields"));
    // Metadata not selected: an empty dict, without reading the payload.
    if (!contains(fields.get(), metadata_name)) return rt::dict();
    Ref empty = rt::dict();
    // A payload without a "metadata" key counts as empty metadata.
    Ref metadata = get_or(data, metadata_name, empty.get());
    // None or an empty metadata_keys keeps all the metadata.
    if (!rt::truthy(rt::attr(self, RT_ID("metadata_keys")).get())) return dict_of(metadata.get());

    // {k: metadata[k] for k in self.metadata_keys if k in metadata}: the keys walked are read after the
    // ones tested, as the statements read them.
    Ref keys = rt::attr(self, RT_ID("metadata_keys"));
    Ref out = rt::dict();
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    while (rt::Ref key = rt::next(it.get())) {
        // Requested keys absent from the metadata are skipped, and a key listed twice only writes
        // the same entry again.
        if (!contains(metadata.get(), key.get())) continue;
        Ref value = Ref::steal(PyObject_GetItem(metadata.get(), key.get()));
        rt::check(PyDict_SetItem(out.get(), key.get(), value.get()));
    }
    return out;
}

Ref get_selected_fields(Call& c) {
    PyObject* self = c[0];
    PyObject* data = c[1];
    PyObject* metadata_name = RT_ID("metadata");
    Ref fields = rt::attr(self, RT_ID("fields"));
    Ref out = rt::dict();
    Ref it = Ref::steal(PyObject_GetIter(fields.get()));
    // The result keeps the order of fields; a repeated field rewrites its first entry, so fields
    // ["a", "b", "a"] yields keys a, b.
    while (rt::Ref field = rt::next(it.get())) {
        if (rt::check(PyObject_RichCompareBool(field.get(), metadata_name, Py_EQ))) {
            // Called through the instance's attribute, so a subclass's _get_metadata_context is
            // the one used.
            Ref metadata = rt::call_method(self, RT_ID("_get_metadata_context"), {data});
            // Empty or falsy metadata is still stored as {}, so the selection is never empty while
            // "metadata" is a field and render then never returns None.
            if (!rt::truthy(metadata.get())) metadata = rt::dict();
            rt::check(PyDict_SetItem(out.get(), metadata_name, metadata.get()));
            continue;
        }
        // `if name in data: selected[name] = data[name]`, two look-ups: a key compared in Python during
        // the first may take the entry out before the second.
        if (contains(data, field.get())) {
            Ref value = Ref::steal(PyObject_GetItem(data, field.get()));
            rt::check(PyDict_SetItem(out.get(), field.get(), value.get()));
        }
    }
    return out;
}

Ref safe_json_dumps(Call& c) {
    Ref json = c.global(RT_ID("json"));
    static PyObject* two = rt::integer(2).release();  // small ints are immortal
    try {
        // The fast path gives a result or nothing; on nothing the general json.dumps call below
        // runs with the same two-space indent and ensure_ascii off. Both are inside the try.
        if (Ref text = rt::fast::json_dumps_indented(json.get(), c[1], 2)) return text;
        Ref dumps = rt::getattr(json.get(), RT_ID("dumps"));
        return rt::call(dumps.get(), {c[1]}, {{"ensure_ascii", Py_False}, {"indent", two}});
    } catch (rt::Error& e) {
        // Unserializable values (TypeError) and circular or otherwise rejected ones (ValueError)
        // both become one TypeError, chained from the cause.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        Ref err = rt::call(PyExc_TypeError, {RT_ID("Context payload must be JSON serializable.")});
        rt::HandledScope handling(e.value());
        rt::raise_from(err.get(), e.value());
    }
}

Ref render(Call& c) {
    PyObject* self = c[0];
    PyObject* context_json = RT_ID("context_json");
    PyObject* metadata_json = RT_ID("metadata_json");
    Ref selected = rt::call_method(self, RT_ID("_get_selected_fields"), {c[1]});
    // None when nothing was selected, e.g. fields [] or none of the fields present in the payload.
    if (!rt::truthy(selected.get())) return rt::none();

    // The template keys are read once and held: pydantic reads a private attribute through its Python
    // __getattr__, which would cost as much as the rest of the method per read, and only the validator
    // sets them. The other attributes are read where the method's statements read them, as a look-up in
    // the selection or a payload's own code may change them meanwhile.
    Ref keys = rt::attr(self, RT_ID("_template_keys"));
    Ref values = rt::dict();
    // A selected-field key missing from the selection renders as "": "{title}" over a payload
    // without title gives "".
    PyObject* empty = Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR);
    {
        // {k: selected.get(k, "") for k in keys if k not in self._template_placeholders}
        Ref it = Ref::steal(PyObject_GetIter(keys.get()));
        while (rt::Ref key = rt::next(it.get())) {
            // The placeholders are read again for each key, so a change made during a look-up is
            // seen by the next test.
            if (contains(rt::attr(self, RT_ID("_template_placeholders")).get(), key.get())) continue;
            Ref value = get_or(selected.get(), key.get(), empty);
            rt::check(PyObject_SetItem(values.get(), key.get(), value.get()));
        }
    }
    if (contains(keys.get(), context_json)) {
        // context_json is the whole selection, metadata included, as JSON.
        Ref text = rt::call_method(self, RT_ID("_safe_json_dumps"), {selected.get()});
        rt::check(PyDict_SetItem(values.get(), context_json, text.get()));
    }
    if (contains(keys.get(), metadata_json)) {
        Ref dumps = rt::attr(self, RT_ID("_safe_json_dumps"));  // found before its argument is read
        Ref none_yet = rt::dict();
        // No metadata in the selection renders as the JSON text of an empty dict, "{}".
        Ref metadata = get_or(selected.get(), RT_ID("metadata"), none_yet.get());
        Ref text = rt::call(dumps.get(), {metadata.get()});
        rt::check(PyDict_SetItem(values.get(), metadata_json, text.get()));
    }
    Ref template_ = rt::attr(self, RT_ID("template"));
    Ref format = rt::attr(template_.get(), RT_ID("format"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    // template.format(**values): an empty positional tuple and values as keywords, so every name
    // the validator accepted has an entry here.
    return Ref::steal(PyObject_Call(format.get(), no_args.get(), values.get()));
}

// The default factory builds a new list per instance, so instances never share one fields list.
Ref default_fields(Call&) { return rt::list({RT_ID("metadata")}); }

}  // namespace

RT_MODULE(tavo_core_schema_context_config, "tavo_core.schema.context_config",
          "Defines schema-agnostic configuration for rendering context strings.") {
    m.bind_import("json");
    m.bind_import("string");
    Ref Any = m.bind_from("typing", "Any");
    Ref ClassVar = m.bind_from("typing", "ClassVar");
    Ref Self = m.bind_from("typing", "Self");

    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");
    Ref PrivateAttr = m.bind_from("pydantic", "PrivateAttr");
    Ref model_validator = m.bind_from("pydantic", "model_validator");

    // The default template renders the whole selection as JSON; it is shared by the module
    // constant and the field default.
    Ref default_template = rt::str("{context_json}");
    m.set("_DEFAULT_CONTEXT_TEMPLATE", default_template);

    // Runtime generic aliases list[str], set[str], frozenset[str] and dict[str, Any], used only as
    // field and parameter annotations.
    Ref list_str = rt::subscript((PyObject*)&PyList_Type, {(PyObject*)&PyUnicode_Type});
    Ref set_str = rt::subscript((PyObject*)&PySet_Type, {(PyObject*)&PyUnicode_Type});
    Ref frozenset_str = rt::subscript((PyObject*)&PyFrozenSet_Type, {(PyObject*)&PyUnicode_Type});
    Ref dict_str_any = rt::subscript((PyObject*)&PyDict_Type, {(PyObject*)&PyUnicode_Type, Any.get()});
    Ref optional_list_str = rt::union_of({list_str.get(), Py_None});
    Ref optional_str = rt::union_of({(PyObject*)&PyUnicode_Type, Py_None});

    rt::ClassBuilder b(m, "ContextConfig", {BaseModel.get()});
    b.doc("Defines selected schema fields rendered as context text.\n"
          "\n"
          "The configuration knows no record type: each schema decides which field names it supports and\n"
          "assembles the payload handed to `render`. Templates can name the selected fields directly and can use\n"
          "two portable placeholders: `{context_json}` (the whole selection as JSON) and `{metadata_json}`\n"
          "(the selected metadata as JSON).\n"
          "\n"
          "Attributes:\n"
          "    fields (list[str]): The payload fields to select, in this order. Defaults to [\"metadata\"].\n"
          "    metadata_keys (list[str] | None): The metadata keys to keep when \"metadata\" is selected; None or an\n"
          "        empty list keeps all metadata. Defaults to None.\n"
          "    template (str): The `str.format` template that receives the selection. Defaults to\n"
          "        \"{context_json}\".\n");

    b.field("fields", list_str,
            rt::call(Field.get(), {}, {{"default_factory", b.fn("<lambda>", {}, default_fields).get()}}));
    b.field("metadata_keys", optional_list_str, rt::none());
    b.field("template", rt::Ref::borrow((PyObject*)&PyUnicode_Type), default_template);
    // Each instance starts with its own empty set until the validator fills it from the template.
    b.field("_template_keys", set_str, rt::call(PrivateAttr.get(), {}, {{"default_factory", (PyObject*)&PySet_Type}}));

    // Marked ClassVar so pydantic keeps it off the fields and every instance reads the one
    // frozenset.
    Ref class_var = rt::subscript(ClassVar.get(), {frozenset_str.get()});
    Ref placeholders = Ref::steal(PyFrozenSet_New(rt::list({RT_ID("context_json"), RT_ID("metadata_json")}).get()));
    b.field("_template_placeholders", class_var, placeholders);

    // model_validator(mode="after") runs the check on the built instance, after the fields
    // themselves are validated.
    Ref after = rt::call(model_validator.get(), {}, {{"mode", RT_ID("after")}});
    Ref f_validate = b.fn("_validate_context_config", {{"self"}}, validate_context_config,
                          {.doc = "Validates the selected fields and the template's placeholders.\n"
                                  "\n"
                                  "Returns:\n"
                                  "    Self: The validated configuration.\n"
                                  "\n"
                                  "Raises:\n"
                                  "    ValueError: If a field name is reserved, the template cannot be parsed, or a\n"
                                  "        placeholder names nothing that the configuration selects.\n",
                           .returns = Self});
    // The decorated validator replaces the plain function under the same name, so pydantic
    // registers it.
    b.attr("_validate_context_config", rt::call(after.get(), {f_validate.get()}));

    // pydantic's metaclass refuses public native callables and turns private ones into private
    // attributes: the methods join the class once it exists.
    Ref data_param = dict_str_any;
    // All four methods take the payload positionally and are added through after, following the
    // comment above.
    b.after("render",
            b.fn("render", {{"self"}, {"data", ParamKind::Pos, {}, data_param}}, render,
                 {.doc = "Renders a payload into context text.\n"
                         "\n"
                         "Args:\n"
                         "    data (dict[str, Any]): The payload assembled by the record type, from field name to\n"
                         "        rendered value.\n"
                         "\n"
                         "Returns:\n"
                         "    str | None: The filled template, or None when nothing is selected.\n",
                  .returns = optional_str}));
    b.after("_get_selected_fields",
            b.fn("_get_selected_fields", {{"self"}, {"data", ParamKind::Pos, {}, data_param}}, get_selected_fields,
                 {.doc = "Selects the configured fields of a payload, in the configured order.",
                  .returns = dict_str_any}));
    b.after("_get_metadata_context",
            b.fn("_get_metadata_context", {{"self"}, {"data", ParamKind::Pos, {}, data_param}}, get_metadata_context,
                 {.doc = "Returns the metadata of a payload, filtered by the configured keys.",
                  .returns = dict_str_any}));
    b.after("_safe_json_dumps",
            b.fn("_safe_json_dumps", {{"self"}, {"data", ParamKind::Pos, {}, data_param}}, safe_json_dumps,
                 {.doc = "Writes a payload as indented JSON text.\n"
                         "\n"
                         "Raises:\n"
                         "    TypeError: If the payload cannot be written as JSON.\n",
                  .returns = Ref::borrow((PyObject*)&PyUnicode_Type)}));
    // Creates the class; the methods queued with after join it at this point.
    b.build();
}
