// tavo_core.utils.binary_handler_factory: four ways of writing bytes as text, chosen by strategy.
#include "runtime/classes.h"

namespace {

using rt::Call;
using rt::Ref;

Ref binary_handler_factory(Call& c) {
    Ref strategy_type = c.global(RT_ID("BinaryHandlingStrategy"));
    // The enum constructor accepts a member or its string value, such as "hex". An unknown string
    // raises ValueError there, before the loop runs.
    Ref strategy = rt::call(strategy_type.get(), {c[0]});
    // The mapping is read afresh on every call, so replacing a handler in the module takes effect.
    static PyObject* const members[] = {rt::intern("SKIP"), rt::intern("BASE64"), rt::intern("HEX"),
                                        rt::intern("SHOW_SIZE")};
    static PyObject* const handlers[] = {rt::intern("skip_handler"), rt::intern("base64_handler"),
                                         rt::intern("hex_handler"), rt::intern("show_size_handler")};
    // Members are compared by equality in the order SKIP, BASE64, HEX, SHOW_SIZE, and the handler
    // at the same index is returned. For example, "hex" matches index 2, giving `hex_handler`.
    for (int i = 0; i < 4; i++) {
        Ref member = rt::getattr(strategy_type.get(), members[i]);
        if (rt::check(PyObject_RichCompareBool(strategy.get(), member.get(), Py_EQ))) return c.global(handlers[i]);
    }
    PyErr_SetObject(PyExc_KeyError, strategy.get());
    rt::throw_error();
}

// Ignores its argument and always returns None, so the bytes produce no text.
Ref skip_handler(Call&) { return rt::none(); }

Ref base64_handler(Call& c) {
    Ref base64 = c.global(RT_ID("base64"));
    // `b64encode` returns bytes, and `decode()` turns them into str, so `b"hi"` becomes "aGk=".
    Ref encoded = rt::call_method(base64.get(), RT_ID("b64encode"), {c[0]});
    return rt::call_method(encoded.get(), RT_ID("decode"));
}

// `bytes.hex()` gives lowercase digits, two per byte, so `b"hi"` becomes "6869".
Ref hex_handler(Call& c) { return rt::call_method(c[0], RT_ID("hex")); }

Ref show_size_handler(Call& c) {
    // Takes any sized object; a failing length propagates its error.
    Py_ssize_t n = PyObject_Size(c[0]);
    if (n < 0) rt::throw_error();
    Ref size = Ref::steal(PyLong_FromSsize_t(n));
    // The "," format spec inserts thousands separators, so 1234567 gives "<Binary Data> (Size:
    // 1,234,567 bytes)".
    Ref text = Ref::steal(PyObject_Format(size.get(), RT_ID(",")));
    return Ref::steal(PyUnicode_FromFormat("<Binary Data> (Size: %U bytes)", text.get()));
}

}  // namespace

RT_MODULE(tavo_core_utils_binary_handler_factory, "tavo_core.utils.binary_handler_factory",
          "Binary handler factory for handling binary data in various formats.") {
    m.bind_import("base64");
    Ref StrEnum = m.bind_from("enum", "StrEnum");
    Ref Callable = m.bind_from("typing", "Callable");

    // Members of a StrEnum are str instances, which is why a member compares equal to its plain
    // value string.
    Ref Strategy = rt::make_enum(m, StrEnum.get(), "BinaryHandlingStrategy",
                                 "Strategies for turning binary data into text.",
                                 {{"SKIP", rt::str("skip")},
                                  {"BASE64", rt::str("base64")},
                                  {"HEX", rt::str("hex")},
                                  {"SHOW_SIZE", rt::str("show_size")}});

    PyObject* bytes_t = (PyObject*)&PyBytes_Type;
    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    Ref str_or_none = Ref::steal(PyNumber_Or(str_t, Py_None));
    // Builds the annotation `Callable[[bytes], str | None]` for the factory's return.
    Ref handler_type = Ref::steal(PyObject_GetItem(Callable.get(),
                                                   rt::tuple({rt::list({bytes_t}).get(), str_or_none.get()}).get()));
    // Builds the annotation `BinaryHandlingStrategy | str` for the accepted argument.
    Ref strategy_or_str = Ref::steal(PyNumber_Or(Strategy.get(), str_t));

    m.set("binary_handler_factory",
          rt::function(m, "binary_handler_factory", {{"handling_type", rt::ParamKind::Pos, {}, strategy_or_str}},
                       binary_handler_factory,
                       rt::FnOptions{.doc = "Return the handler of a binary-handling strategy.\n"
                                            "\n"
                                            "Args:\n"
                                            "    handling_type: A `BinaryHandlingStrategy` member or its value.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    The handler function that turns bytes into text (or None).\n"
                                            "\n"
                                            "Raises:\n"
                                            "    ValueError: If `handling_type` is not one of the strategies.\n",
                                     .returns = handler_type}));

    Ref bytes_ann = Ref::borrow(bytes_t);
    Ref str_ann = Ref::borrow(str_t);
    // Handlers are stored as module globals under the same names that `binary_handler_factory`
    // looks up, so the factory returns these objects.
    m.set("skip_handler", rt::function(m, "skip_handler", {{"v", rt::ParamKind::Pos, {}, bytes_ann}}, skip_handler,
                                       rt::FnOptions{.doc = "Skip binary data.", .returns = rt::none()}));
    m.set("base64_handler",
          rt::function(m, "base64_handler", {{"v", rt::ParamKind::Pos, {}, bytes_ann}}, base64_handler,
                       rt::FnOptions{.doc = "Encode binary data to Base64.", .returns = str_ann}));
    m.set("hex_handler", rt::function(m, "hex_handler", {{"v", rt::ParamKind::Pos, {}, bytes_ann}}, hex_handler,
                                      rt::FnOptions{.doc = "Encode binary data to hex.", .returns = str_ann}));
    m.set("show_size_handler",
          rt::function(m, "show_size_handler", {{"v", rt::ParamKind::Pos, {}, bytes_ann}}, show_size_handler,
                       rt::FnOptions{.doc = "Show the size of binary data.", .returns = str_ann}));
}
