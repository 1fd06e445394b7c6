// tavo_core.utils.repr: short previews of values for logs and the printed form of records.
#include "runtime/dict_walk.h"
#include "runtime/classes.h"
#include "runtime/iter.h"
#include "runtime/type_cache.h"

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

// ---- _TruncatedIterable -------------------------------------------------------------------------

Ref truncated_init(Call& c) {
    PyObject* self = c[0];
    Ref items = Ref::steal(PySequence_List(c[1]));
    rt::setattr(self, RT_ID("items"), items.get());
    rt::setattr(self, RT_ID("max_items_preview"), c[2]);
    return rt::none();
}

/// `repr(value)` as an f-string writes `{value!r}`.
Ref repr_field(PyObject* value) { return rt::format_plain(rt::repr(value).get()); }

// `self.items` is read for each use, as the method's expressions read it: a length, a comparison or an
// item's repr may run Python code that replaces it.
Ref truncated_repr(Call& c) {
    PyObject* self = c[0];
    static rt::InstanceReader fields{RT_ID("items"), RT_ID("max_items_preview")};
    auto items = [&] { return fields.get(self, 0); };
    Py_ssize_t n = PyObject_Size(items().get());
    if (n < 0) rt::throw_error();
    Ref count = Ref::steal(PyLong_FromSsize_t(n));
    Ref limit = fields.get(self, 1);
    if (rt::check(PyObject_RichCompareBool(count.get(), limit.get(), Py_LE))) return rt::pystr(items().get());
    static PyObject* first_index = nullptr;
    static PyObject* last_index = nullptr;
    if (!first_index) {
        first_index = rt::integer(0).release();  // small ints: immortal
        last_index = rt::integer(-1).release();
    }
    Ref first = repr_field(Ref::steal(PyObject_GetItem(items().get(), first_index)).get());
    Ref last = repr_field(Ref::steal(PyObject_GetItem(items().get(), last_index)).get());
    return Ref::steal(PyUnicode_FromFormat("[%U, ..., %U]", first.get(), last.get()));
}

// ---- get_value_repr -----------------------------------------------------------------------------

Ref preview(PyObject* globals, PyObject* value);

Ref preview_text(PyObject* globals, PyObject* value) {
    static PyObject* ellipsis = rt::intern("...");
    Ref limit = rt::load_global(globals, RT_ID("MAX_PREVIEW_LENGTH"));
    // Cutting a plain text at a plain int runs no Python code, so one read of the limit serves both uses.
    if (PyUnicode_CheckExact(value) && PyLong_CheckExact(limit.get()))
        return rt::cut_text(value, limit.get(), ellipsis);
    // `value[:MAX_PREVIEW_LENGTH] + ("..." if len(value) > MAX_PREVIEW_LENGTH else "")`, where slicing or
    // measuring may run Python code: the limit is read again for the test.
    Ref bounds = Ref::steal(PySlice_New(nullptr, limit.get(), nullptr));
    Ref head = Ref::steal(PyObject_GetItem(value, bounds.get()));
    Py_ssize_t len = PyObject_Size(value);
    if (len < 0) rt::throw_error();
    Ref length = Ref::steal(PyLong_FromSsize_t(len));
    limit = rt::load_global(globals, RT_ID("MAX_PREVIEW_LENGTH"));
    const bool longer = rt::check(PyObject_RichCompareBool(length.get(), limit.get(), Py_GT)) != 0;
    return Ref::steal(PyNumber_Add(head.get(), longer ? ellipsis : Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR)));
}

Ref preview_dict(PyObject* globals, PyObject* value) {
    // A dictionary that contains itself ends in RecursionError.
    rt::RecursionGuard guard(" while previewing a value");
    Ref out = rt::dict();
    // Walked as a for statement over its items() walks it: a preview may run Python code that changes
    // the dictionary (a subclass gives its pairs through its own items()).
    rt::for_each_item(value, [&](PyObject* key, PyObject* item) {
        Ref shown = preview(globals, item);
        rt::check(PyDict_SetItem(out.get(), key, shown.get()));
    });
    return out;
}

bool is_plain_scalar(PyObject* value) {
    return value == Py_None || PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value);
}

Ref preview(PyObject* globals, PyObject* value) {
    static PyObject* binary = rt::intern("(Binary content)");
    // isinstance order: text, bytes, list or tuple, dict. The type checks settle every value whose
    // __class__ is its type; a proxy that claims another class goes through isinstance itself.
    int kind = PyUnicode_Check(value)                          ? 1
               : PyBytes_Check(value)                          ? 2
               : (PyList_Check(value) || PyTuple_Check(value)) ? 3
               : PyDict_Check(value)                           ? 4
                                                               : 0;
    if (!kind && !is_plain_scalar(value)) {
        if (rt::isinstance(value, (PyObject*)&PyUnicode_Type)) kind = 1;
        else if (rt::isinstance(value, (PyObject*)&PyBytes_Type)) kind = 2;
        else if (rt::isinstance(value, (PyObject*)&PyList_Type) || rt::isinstance(value, (PyObject*)&PyTuple_Type))
            kind = 3;
        else if (rt::isinstance(value, (PyObject*)&PyDict_Type)) kind = 4;
    }
    switch (kind) {
        case 1: return preview_text(globals, value);
        case 2: return Ref::borrow(binary);
        case 3: {
            Ref truncated = rt::load_global(globals, RT_ID("_TruncatedIterable"));
            return rt::call(truncated.get(), {value});
        }
        case 4: return preview_dict(globals, value);
        default: return Ref::borrow(value);
    }
}

Ref get_value_repr(Call& c) { return preview(c.globals(), c[0]); }

}  // namespace

RT_MODULE(tavo_core_utils_repr, "tavo_core.utils.repr", "Defines representation utilities.") {
    Ref Any = m.bind_from("typing", "Any");
    Ref Generic = m.bind_from("typing", "Generic");
    Ref Iterable = m.bind_from("typing", "Iterable");
    Ref TypeVar = m.bind_from("typing", "TypeVar");

    m.set("MAX_PREVIEW_LENGTH", rt::integer(25));
    Ref max_items = rt::integer(3);
    m.set("MAX_ITEMS_PREVIEW", max_items);

    Ref T = rt::call(TypeVar.get(), {RT_ID("T")});
    m.set("T", T);

    {
        Ref generic_t = Ref::steal(PyObject_GetItem(Generic.get(), T.get()));
        rt::ClassBuilder b(m, "_TruncatedIterable", {generic_t.get()});
        b.doc("Represents a truncated iterable with first and last elements visible.\n"
              "\n"
              "Attributes:\n"
              "    items: The items, in their order.\n"
              "    max_items_preview: The largest number of items shown whole.\n");
        Ref iterable_t = Ref::steal(PyObject_GetItem(Iterable.get(), T.get()));
        b.method("__init__",
                 {{"self"},
                  {"items", ParamKind::Pos, {}, iterable_t},
                  {"max_items_preview", ParamKind::Pos, max_items, Ref::borrow((PyObject*)&PyLong_Type)}},
                 truncated_init,
                 rt::FnOptions{.doc = "Initializes the truncated iterable.\n"
                                      "\n"
                                      "Args:\n"
                                      "    items: The items to preview.\n"
                                      "    max_items_preview: The largest number of items shown whole.\n",
                               .returns = rt::none()});
        b.method("__repr__", {{"self"}}, truncated_repr,
                 rt::FnOptions{.doc = "Show every item, or only the first and last ones around an ellipsis.",
                               .returns = Ref::borrow((PyObject*)&PyUnicode_Type)});
        b.build();
    }

    m.set("get_value_repr",
          rt::function(m, "get_value_repr", {{"value", ParamKind::Pos, {}, Any}}, get_value_repr,
                       rt::FnOptions{.doc =
                                         "Get the string representation of a value.\n"
                                         "\n"
                                         "Texts are cut to `MAX_PREVIEW_LENGTH` characters, bytes are replaced by a\n"
                                         "placeholder, lists and tuples show their first and last items, and\n"
                                         "dictionaries are previewed value by value.\n"
                                         "\n"
                                         "Args:\n"
                                         "    value: The value to preview.\n"
                                         "\n"
                                         "Returns:\n"
                                         "    The preview, or the value itself when it needs none.\n",
                                     .returns = Any}));
}
