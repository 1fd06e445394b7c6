// tavo_core.schema.event: the Event record, its value-type inference and its compact JSON form.
#include "runtime/classes.h"
#include "runtime/fast_paths.h"
#include "runtime/iter.h"

namespace {

// ---- value-type contract ------------------------------------------------------------------------

struct Contract {
    PyObject* compatible;  // borrowed from the payload rule
    PyObject* inferred;
};

/// Walks PAYLOAD_TYPE_MAP (read at call time) for the first rule whose payload type `value` is an
/// instance of. `rules` keeps the list alive while the borrowed members are in use.
Contract find_contract(PyObject* globals, PyObject* value, rt::Ref& rules) {
    // The list is loaded from the module globals on every call, so rebinding PAYLOAD_TYPE_MAP at
    // runtime changes which rules apply. Rows are tried in list order: bytes, then dict, then str.
    rules = rt::load_global(globals, RT_ID("PAYLOAD_TYPE_MAP"));
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(rules.get()));
    while (rt::Ref row = rt::next(it.get())) {
        // `for payload_type, compatible, inferred in PAYLOAD_TYPE_MAP`
        rt::Ref unpacked = rt::unpack(row.get(), 3);
        PyObject* type = PyTuple_GET_ITEM(unpacked.get(), 0);
        PyObject* compatible = PyTuple_GET_ITEM(unpacked.get(), 1);
        PyObject* inferred = PyTuple_GET_ITEM(unpacked.get(), 2);
        // The first rule whose type passes isinstance wins, so a subclass of str or dict uses that
        // base's rule. The isinstance call can run Python code through `__instancecheck__`.
        if (rt::check(PyObject_IsInstance(value, type))) {
            rules = unpacked;  // holds the members handed out as borrowed references
            return {compatible, inferred};
        }
    }
    // The message shows the repr of the type's `__name__`, e.g. an int value gives "Unsupported
    // value type: 'int'".
    rt::Ref type_name = rt::getattr((PyObject*)Py_TYPE(value), RT_ID("__name__"));
    rt::raise(PyExc_TypeError, "Unsupported value type: %R", type_name.get());
}

// c[0] is self and c[1] is the value. `rules` owns the matched row until the result tuple has
// taken its own references to both members.
rt::Ref get_value_type_contract(rt::Call& c) {
    rt::Ref rules;
    Contract k = find_contract(c.globals(), c[1], rules);
    return rt::tuple({k.compatible, k.inferred});
}

// ---- serializers ----------------------------------------------------------------------------------

/// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) as ASCII text.
rt::Ref base64_text(const unsigned char* data, Py_ssize_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Guard so that `((n + 2) / 3) * 4` below cannot overflow Py_ssize_t; an oversized input
    // becomes MemoryError instead.
    if (n > (PY_SSIZE_T_MAX / 4) * 3 - 3) {
        PyErr_NoMemory();
        rt::throw_error();
    }
    // Every started group of 3 input bytes gives 4 output characters. For example, n = 5 gives (7
    // / 3) * 4 = 8.
    const Py_ssize_t out_len = ((n + 2) / 3) * 4;
    // A maximum character of 127 makes a compact ASCII string with one byte per character, so the
    // loop can write PyUnicode_1BYTE_DATA directly.
    rt::Ref out = rt::Ref::steal(PyUnicode_New(out_len, 127));
    Py_UCS1* o = PyUnicode_1BYTE_DATA(out.get());
    Py_ssize_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Packs three bytes into 24 bits, which are then split into four 6-bit alphabet indices.
        const unsigned v = (unsigned)data[i] << 16 | (unsigned)data[i + 1] << 8 | data[i + 2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // One leftover byte yields two characters and "==". For example, the single byte 77 gives
    // indices 19 and 16, so the result is "TQ==".
    if (n - i == 1) {
        const unsigned v = (unsigned)data[i] << 16;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        // Two leftover bytes yield three characters and one "=".
        const unsigned v = (unsigned)data[i] << 16 | (unsigned)data[i + 1] << 8;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    return out;
}

// Exact bytes take the native encoder. Any other value that fails the isinstance test is returned
// unchanged, which covers str and dict payloads.
rt::Ref serialize_value(rt::Call& c) {
    PyObject* value = c[1];
    if (PyBytes_Check(value))
        return base64_text((const unsigned char*)PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
    if (!rt::check(PyObject_IsInstance(value, (PyObject*)&PyBytes_Type))) return rt::Ref::borrow(value);
    // Claims to be bytes without being one (a proxy's __class__): let the base64 module decide.
    rt::Ref b64 = c.global(RT_ID("base64"));
    rt::Ref encode = rt::getattr(b64.get(), RT_ID("b64encode"));
    rt::Ref encoded = rt::call(encode.get(), {value});
    rt::Ref ascii = rt::str("ascii");
    return rt::call_method(encoded.get(), RT_ID("decode"), {ascii.get()});
}

// Returns the level's `name` attribute rather than the level object itself.
rt::Ref serialize_level(rt::Call& c) { return rt::getattr(c[1], RT_ID("name")); }

// ---- model validator ------------------------------------------------------------------------------

// The record's fields are read where the validator's statements read them: the contract's isinstance
// tests, the membership test in a rule's compatible types and the look-ups themselves may run Python
// code that changes them.
rt::Ref infer_or_validate_value_type(rt::Call& c) {
    PyObject* self = c[0];
    // The exact-type test lets a plain Event use find_contract directly. Any subclass goes through
    // the `_get_value_type_contract` lookup so that overrides take effect.
    PyObject* cls = c.state<rt::ClassCell>().cls.get();  // the Event class, filled in when it was built
    const bool exact = (PyObject*)Py_TYPE(self) == cls;

    rt::Ref rules, contract;
    Contract k;
    if (exact) {
        rt::Ref value = rt::getattr(self, RT_ID("value"));
        k = find_contract(c.globals(), value.get(), rules);
    } else {
        // A subclass may refine the contract. The method is found before its argument is read.
        rt::Ref method = rt::getattr(self, RT_ID("_get_value_type_contract"));
        rt::Ref value = rt::getattr(self, RT_ID("value"));
        contract = rt::call(method.get(), {value.get()});
        // Any 2-item iterable is accepted. `contract` then holds the unpacked tuple so the two
        // borrowed members stay alive for the rest of the call.
        rt::Ref pair = rt::unpack(contract.get(), 2);  // `compatible, inferred = ...`
        contract = pair;
        k = {PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1)};
    }

    // When no value_type was given, the inferred type is stored. For example, a value of b"..."
    // stores BYTES and a value of {} stores JSON. Returning self is what an "after" model
    // validator hands back.
    if (rt::getattr(self, RT_ID("value_type")).is_none()) {
        rt::fast::model_setattr(self, RT_ID("value_type"), k.inferred);
        return rt::Ref::borrow(self);
    }
    rt::Ref value_type = rt::getattr(self, RT_ID("value_type"));
    // A given value_type passes when it is in the rule's compatible set. For example, bytes with
    // AUDIO passes, because the bytes rule allows BYTES, AUDIO, IMAGE and VIDEO. A str value with
    // JSON fails, because the str rule allows only TEXT.
    if (rt::check(PySequence_Contains(k.compatible, value_type.get()))) return rt::Ref::borrow(self);
    rt::Ref value_text = rt::repr(rt::getattr(self, RT_ID("value")).get());
    // The error quotes the value_type's `value` attribute, not the value_type object itself.
    rt::Ref text = rt::getattr(rt::getattr(self, RT_ID("value_type")).get(), RT_ID("value"));
    rt::Ref text_repr = rt::repr(text.get());
    rt::raise(PyExc_ValueError, "value=%U is incompatible with value_type=%U", value_text.get(), text_repr.get());
}

}  // namespace

RT_MODULE(tavo_core_schema_event, "tavo_core.schema.event",
          "Defines the Event schema, which represents an event emitted by the system.") {
    // The import is bound as a module global so that serialize_value's fallback can find `base64`.
    m.bind_import("base64");
    rt::Ref datetime = m.bind_from("datetime", "datetime");
    rt::Ref Any = m.bind_from("typing", "Any");

    rt::Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    rt::Ref Field = m.bind_from("pydantic", "Field");
    rt::Ref field_serializer = m.bind_from("pydantic", "field_serializer");
    rt::Ref model_validator = m.bind_from("pydantic", "model_validator");

    rt::Ref EventLevel = m.bind_from("tavo_core.constants", "EventLevel");
    rt::Ref EventType = m.bind_from("tavo_core.constants", "EventType");
    rt::Ref EventValueType = m.bind_from("tavo_core.constants", "EventValueType");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    PyObject* bytes_t = (PyObject*)&PyBytes_Type;
    PyObject* dict_t = (PyObject*)&PyDict_Type;
    auto member = [&](const char* name) { return rt::getattr(EventValueType.get(), name); };
    rt::Ref BYTES = member("BYTES"), AUDIO = member("AUDIO"), IMAGE = member("IMAGE"), VIDEO = member("VIDEO");
    rt::Ref JSON = member("JSON"), TEXT = member("TEXT");

    // Annotations as the interpreter evaluates them.
    rt::Ref str_any = rt::tuple({str_t, Any.get()});
    // This builds `dict[str, Any]`, which is used for the value union and for the metadata field.
    rt::Ref dict_str_any = rt::Ref::steal(Py_GenericAlias(dict_t, str_any.get()));
    rt::Ref set_vt = rt::Ref::steal(Py_GenericAlias((PyObject*)&PySet_Type, EventValueType.get()));
    rt::Ref payload = rt::union_of({str_t, bytes_t, dict_str_any.get()});

    // PAYLOAD_TYPE_MAP: list[tuple[type, set[EventValueType], EventValueType]]
    {
        // The annotation built here is `list[tuple[type, set[EventValueType], EventValueType]]`.
        // It is stored in the module `__annotations__` as an annotated assignment would store it.
        rt::Ref rule_args = rt::tuple({(PyObject*)&PyType_Type, set_vt.get(), EventValueType.get()});
        rt::Ref rule = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyTuple_Type, rule_args.get()));
        rt::Ref ann = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyList_Type, rule.get()));
        rt::Ref module_ann = rt::dict();
        rt::check(PyDict_SetItemString(module_ann.get(), "PAYLOAD_TYPE_MAP", ann.get()));
        m.set("__annotations__", module_ann);

        // Each rule is a tuple of (payload type, set of value types accepted for that payload,
        // type inferred when none is given).
        rt::Ref bytes_like = rt::Ref::steal(PySet_New(nullptr));
        for (PyObject* vt : {BYTES.get(), AUDIO.get(), IMAGE.get(), VIDEO.get()})
            rt::check(PySet_Add(bytes_like.get(), vt));
        rt::Ref json_only = rt::Ref::steal(PySet_New(nullptr));
        rt::check(PySet_Add(json_only.get(), JSON.get()));
        rt::Ref text_only = rt::Ref::steal(PySet_New(nullptr));
        rt::check(PySet_Add(text_only.get(), TEXT.get()));
        rt::Ref r1 = rt::tuple({bytes_t, bytes_like.get(), BYTES.get()});
        rt::Ref r2 = rt::tuple({dict_t, json_only.get(), JSON.get()});
        rt::Ref r3 = rt::tuple({str_t, text_only.get(), TEXT.get()});
        m.set("PAYLOAD_TYPE_MAP", rt::list({r1.get(), r2.get(), r3.get()}));
    }

    // Event subclasses pydantic's BaseModel. The fields, serializers and validator below are
    // gathered first and then applied by build().
    rt::ClassBuilder b(m, "Event", {BaseModel.get()});
    b.doc("A data class to store an event attributes.\n"
          "\n"
          "Attributes:\n"
          "    id (str | None): The ID of the event. Defaults to None.\n"
          "    value (str | bytes | dict[str, Any]): The value of the event. Defaults to an empty string.\n"
          "    value_type (EventValueType | None): The type of the value. Inferred from the value when not given.\n"
          "    level (EventLevel): The severity level of the event. Defaults to EventLevel.INFO.\n"
          "    type (str): The type of the event. Defaults to EventType.RESPONSE.\n"
          "    timestamp (datetime): The time the event was created. Defaults to the current local time.\n"
          "    metadata (dict[str, Any]): The metadata of the event. Defaults to an empty dictionary.\n");

    // `datetime.now` is passed uncalled as a default_factory, so each instance gets the time at
    // its own creation.
    rt::Ref now = rt::getattr(datetime.get(), "now");
    b.field("id", rt::union_of({str_t, Py_None}), rt::none());
    b.field("value", payload, rt::str(""));
    b.field("value_type", rt::union_of({EventValueType.get(), Py_None}), rt::none());
    b.field("level", EventLevel, rt::getattr(EventLevel.get(), "INFO"));
    // The default is EventType.RESPONSE's `value`, which matches the str annotation.
    b.field("type", rt::Ref::borrow(str_t), rt::getattr(rt::getattr(EventType.get(), "RESPONSE").get(), "value"));
    b.field("timestamp", datetime, rt::call(Field.get(), {}, {{"default_factory", now.get()}}));
    // Passing `dict` as the factory gives every instance a fresh dictionary instead of one shared
    // default.
    b.field("metadata", dict_str_any, rt::call(Field.get(), {}, {{"default_factory", dict_t}}));

    // The cell is given to the validator as its closure and holds the Event class once build() has
    // created it.
    rt::Ref cell = b.class_cell();

    // `field_serializer("value")` is called first, and the decorator it returns wraps the function
    // before the result is stored as a class attribute.
    rt::Ref value_ser = rt::call(field_serializer.get(), {RT_ID("value")});
    rt::Ref f_value = b.fn("serialize_value", {{"self"}, {"value", rt::ParamKind::Pos, {}, payload}}, serialize_value,
                           {.doc = "Serializes the value of the event.\n\n"
                                   "Bytes are written as their Base64 text; text and maps are kept as they are.",
                            .returns = rt::union_of({str_t, dict_str_any.get()})});
    b.attr("serialize_value", rt::call(value_ser.get(), {f_value.get()}));

    rt::Ref level_ser = rt::call(field_serializer.get(), {RT_ID("level")});
    rt::Ref f_level = b.fn("serialize_level", {{"self"}, {"level", rt::ParamKind::Pos, {}, EventLevel}},
                           serialize_level,
                           {.doc = "Serializes the level of the event by its name.",
                            .returns = rt::Ref::borrow(str_t)});
    b.attr("serialize_level", rt::call(level_ser.get(), {f_level.get()}));

    // With `mode="after"`, the validator runs on the built instance after each field has been
    // validated.
    rt::Ref after = rt::call(model_validator.get(), {}, {{"mode", RT_ID("after")}});
    rt::Ref f_infer = b.fn("infer_or_validate_value_type", {{"self"}}, infer_or_validate_value_type,
                           {.doc = "Infers the value type from the value, or checks that the given one fits it.\n\n"
                                   "Raises:\n"
                                   "    ValueError: If the value type is incompatible with the value.",
                            .closure = cell,
                            .returns = rt::str("Event")});
    b.attr("infer_or_validate_value_type", rt::call(after.get(), {f_infer.get()}));

    // pydantic's metaclass takes a plain callable with a leading underscore for a private attribute:
    // the method joins the class once it exists.
    rt::Ref contract_ann = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyTuple_Type,
                                                          rt::tuple({set_vt.get(), EventValueType.get()}).get()));
    // The contract method's result annotation is `tuple[set[EventValueType], EventValueType]`.
    b.after("_get_value_type_contract",
            b.fn("_get_value_type_contract", {{"self"}, {"value", rt::ParamKind::Pos, {}, payload}},
                 get_value_type_contract,
                 {.doc = "Returns the compatible value types and the inferred value type of a value.\n\n"
                         "Raises:\n"
                         "    TypeError: If the value is of no supported payload type.",
                  .returns = contract_ann}));
    // The finished class is stored in the module and fills the cell that the validator reads.
    b.build();
}
