// Native functions and classes made by the runtime, exported for the function and class tests.
#include "rt_test.h"
#include "runtime/classes.h"
#include <string>
#include <vector>

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Param;
using rt::Ref;
using rt::Impl;

// ---- function bodies ---------------------------------------------------------------------------

// The bound arguments in declaration order; the closure is (parameter count, log list or None).
Ref echo(Call& c) {
    // The closure is the tuple that make_function builds. Item 0 is the parameter count as a
    // Python int, and item 1 is the caller's log list or None. It is read without type checks, so
    // echo only works with that layout.
    PyObject* cl = c.closure();
    // Each declared parameter has one slot, and a VarArgs or VarKw slot adds its tuple or dict as
    // a single item. For example, params (a, b) give n = 2, and a call f(1, 2) returns (1, 2).
    Py_ssize_t n = PyLong_AsSsize_t(PyTuple_GET_ITEM(cl, 0));
    Ref out = Ref::steal(PyTuple_New(n));
    // PyTuple_SET_ITEM steals a reference, so each borrowed argument gets Py_NewRef first and the
    // tuple owns all of its items.
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(out.get(), i, Py_NewRef(c[i]));
    PyObject* log = PyTuple_GET_ITEM(cl, 1);
    // The tuple appended here is the same object that is returned, so a test can compare what each
    // call saw, in call order.
    if (log != Py_None) rt::check(PyList_Append(log, out.get()));
    return out;
}

// The first argument, as `def f(a, ...): return a` does: the benchmark shape.
Ref first(Call& c) { return Ref::borrow(c[0]); }

// The module-level name given as the first argument, looked up at call time.
Ref global(Call& c) { return c.global(c[0]); }

Ref returns_none(Call&) { return rt::none(); }

// Calls the second argument with the first, then gives the bound arguments as `echo` does: a body
// that runs Python code before it reads its defaults and closure.
Ref hook_then_echo(Call& c) {
    // The hook's result is held only until this function returns. echo reads the arguments and the
    // closure only after the hook has finished.
    Ref ignored = rt::call(c[1], {c[0]});
    return echo(c);
}

// It raises on every call. make_abc uses it as the body of both abstract methods, run and arun.
Ref not_implemented(Call&) { rt::raise(PyExc_NotImplementedError, "abstract"); }

// It maps make_function's impl name to a body by exact string match. not_implemented cannot be
// chosen this way, and an unknown name raises ValueError showing the repr of the name.
Impl pick_impl(PyObject* name) {
    std::string n = rt::to_string(name);
    if (n == "echo") return echo;
    if (n == "first") return first;
    if (n == "global") return global;
    if (n == "none") return returns_none;
    if (n == "hook_then_echo") return hook_then_echo;
    rt::raise(PyExc_ValueError, "unknown body %R", name);
}

// make_function(qualname, params, /, *, impl="echo", doc=None, is_async=False, returns=EMPTY,
//               firstlineno=0, module=None, globals=None, log=None)
// `params` holds (name, kind, default, annotation) with inspect's kind numbers and EMPTY for "none".
Ref make_function(Call& c) {
    // EMPTY is the module global set to inspect._empty at registration. It is compared by identity
    // as the marker for "none", so None stays an ordinary value.
    Ref empty = c.global(RT_ID("EMPTY"));
    PyObject* seq = c[1];
    // PySequence_Tuple accepts any iterable. The tuple is kept alive in items, so each row
    // borrowed from it stays valid through the loop.
    Ref items = Ref::steal(PySequence_Tuple(seq));
    std::vector<std::string> names;
    // The reserve is needed because each Param keeps names.back().c_str(). Growing the vector
    // later would move the strings and leave those pointers dangling.
    names.reserve((size_t)PyTuple_GET_SIZE(items.get()));
    std::vector<Param> params;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); i++) {
        PyObject* row = PyTuple_GET_ITEM(items.get(), i);
        // A row that is a list, or a tuple of 3, raises TypeError before any Param is built.
        if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != 4)
            rt::raise(PyExc_TypeError, "a parameter is (name, kind, default, annotation)");
        names.push_back(rt::to_string(PyTuple_GET_ITEM(row, 0)));
        long kind = PyLong_AsLong(PyTuple_GET_ITEM(row, 1));
        // Only a -1 that comes with a pending error is a conversion failure. A genuine -1 falls
        // through to the range check below.
        if (kind == -1 && PyErr_Occurred()) rt::throw_error();
        // inspect's numbers are 0 positional-only, 1 positional-or-keyword, 2 var-positional, 3
        // keyword-only and 4 var-keyword. The value is cast straight to ParamKind with no mapping.
        if (kind < 0 || kind > 4) rt::raise(PyExc_ValueError, "bad kind %ld", kind);
        PyObject* def = PyTuple_GET_ITEM(row, 2);
        PyObject* ann = PyTuple_GET_ITEM(row, 3);
        // A default or annotation that is EMPTY becomes an empty Ref. Any other object, None
        // included, is kept as given.
        params.push_back(Param{names.back().c_str(), (ParamKind)kind, def == empty.get() ? Ref() : Ref::borrow(def),
                               ann == empty.get() ? Ref() : Ref::borrow(ann)});
    }
    // The slots of c follow the registration order: 0 qualname, 1 params, 2 impl, 3 doc, 4
    // is_async, 5 returns, 6 firstlineno, 7 module, 8 globals, 9 log.
    Impl impl = pick_impl(c[2]);
    // The doc text lives in this local std::string, so the pointer stored in opts.doc stays valid
    // through the rt::function call below.
    std::string doc = c[3] == Py_None ? std::string() : rt::to_string(c[3]);
    FnOptions opts;
    opts.doc = c[3] == Py_None ? nullptr : doc.c_str();
    // Python truthiness applies here, so 1 or "yes" make the function async.
    opts.is_async = rt::truthy(c[4]);
    if (c[5] != empty.get()) opts.returns = Ref::borrow(c[5]);
    opts.firstlineno = (int)PyLong_AsLong(c[6]);
    if (opts.firstlineno == -1 && PyErr_Occurred()) rt::throw_error();
    Ref count = rt::integer((long long)params.size());
    // Every body gets the closure (count, log), including bodies that never read it.
    opts.closure = rt::tuple({count.get(), c[9]});
    std::string qualname = rt::to_string(c[0]);
    // If module is given, the function is built against the caller's module and globals objects.
    // Otherwise it is built against this test module, which with_module passed in as
    // make_function's closure.
    if (c[7] != Py_None) return rt::function(c[7], c[8], qualname.c_str(), std::move(params), impl, std::move(opts));
    rt::Module m(c.closure());
    return rt::function(m, qualname.c_str(), std::move(params), impl, std::move(opts));
}

// make_inner(value): a nested function `make_inner.<locals>.inner()` that returns `value`.
Ref make_inner(Call& c) {
    // The closure is the value itself, and inner returns its closure. So make_inner(5)() gives 5
    // on every call.
    return rt::function(c, "make_inner.<locals>.inner", {}, +[](Call& inner) -> Ref {
        return Ref::borrow(inner.closure());
    }, FnOptions{.closure = Ref::borrow(c[0])});
}

// warn_here(message, stacklevel=2): rt::warn as a native function issues it.
Ref warn_here(Call& c) {
    long level = PyLong_AsLong(c[1]);
    if (level == -1 && PyErr_Occurred()) rt::throw_error();
    // The level is narrowed from long to int and passed unchanged to rt::warn.
    rt::warn(PyExc_DeprecationWarning, c[0], (int)level);
    return rt::none();
}

// log_here(logger, message, stacklevel=2): logging's stacklevel as seen from native code.
Ref log_here(Call& c) {
    long level = PyLong_AsLong(c[2]);
    if (level == -1 && PyErr_Occurred()) rt::throw_error();
    Ref method = rt::getattr(c[0], "warning");
    // The caller's stacklevel goes through rt::python_stacklevel before it reaches logger.warning
    // as a keyword argument.
    Ref lvl = rt::integer(rt::python_stacklevel((int)level));
    return rt::call(method.get(), {c[1]}, {{"stacklevel", lvl.get()}});
}

// ---- classes -----------------------------------------------------------------------------------

// class Runner(abc.ABC): abstract run(self, x), abstract async arun(self), describe(self) -> self.run(1)
Ref make_abc(Call& c) {
    // The closure is the test module given by with_module, so the class is built in that module.
    rt::Module m(c.closure());
    Ref abc = rt::import("abc");
    Ref ABC = rt::getattr(abc.get(), "ABC");
    Ref abstract = rt::getattr(abc.get(), "abstractmethod");
    rt::ClassBuilder b(m, "Runner", {ABC.get()});
    b.doc("Runs one step.");
    Ref run = b.fn("run", {{"self"}, {"x"}}, not_implemented, {.doc = "Runs the step."});
    // Storing the result of abc.abstractmethod under the same name marks run as abstract. ABC then
    // refuses to instantiate Runner, or any subclass that leaves run or arun abstract.
    b.attr("run", rt::call(abstract.get(), {run.get()}));
    Ref arun = b.fn("arun", {{"self"}}, not_implemented, {.is_async = true});
    b.attr("arun", rt::call(abstract.get(), {arun.get()}));
    b.method("describe", {{"self"}}, +[](Call& c) -> Ref {
        Ref one = rt::integer(1);
        // run is looked up on the instance, so a subclass override is the one called. If run(1)
        // returns 2, describe gives "ran 2".
        Ref got = rt::call_method(c[0], RT_ID("run"), {one.get()});
        return Ref::steal(PyUnicode_FromFormat("ran %R", got.get()));
    });
    return b.build();
}

// class Item(pydantic.BaseModel) with an after field validator on a native classmethod, one taking
// `info`, an after model validator, a field serializer and a plain method attached afterwards.
Ref make_model(Call& c) {
    rt::Module m(c.closure());
    Ref pydantic = rt::import("pydantic");
    Ref BaseModel = rt::getattr(pydantic.get(), "BaseModel");
    Ref field_validator = rt::getattr(pydantic.get(), "field_validator");
    Ref model_validator = rt::getattr(pydantic.get(), "model_validator");
    Ref field_serializer = rt::getattr(pydantic.get(), "field_serializer");
    Ref after = rt::str("after");

    rt::ClassBuilder b(m, "Item", {BaseModel.get()});
    b.doc("An item in stock.");
    // name has an annotation and no default, so pydantic requires it. qty defaults to 1. tags is
    // annotated with the string "list[str]" and defaults to an empty list.
    b.annotate("name", Ref::borrow((PyObject*)&PyUnicode_Type));
    b.field("qty", Ref::borrow((PyObject*)&PyLong_Type), rt::integer(1));
    b.field("tags", rt::str("list[str]"), rt::list());

    Ref qty_name = rt::str("qty");
    // field_validator("qty", mode="after") returns a decorator. Below, it is applied to a
    // classmethod wrapping the native body, the same stacking as @field_validator over
    // @classmethod.
    Ref fv_qty = rt::call(field_validator.get(), {qty_name.get()}, {{"mode", after.get()}});
    Ref check_qty = b.fn("check_qty", {{"cls"}, {"value"}}, +[](Call& c) -> Ref {
        // The temporary 0 lives until the end of the full expression, and a failed comparison is
        // checked. A qty of 0 or -3 raises ValueError, while 5 is returned unchanged.
        int positive = rt::check(PyObject_RichCompareBool(c[1], rt::integer(0).get(), Py_GT));
        if (!positive) rt::raise(PyExc_ValueError, "qty must be positive");
        return Ref::borrow(c[1]);
    });
    b.attr("check_qty", rt::call(fv_qty.get(), {Ref::steal(PyClassMethod_New(check_qty.get())).get()}));

    Ref name_name = rt::str("name");
    Ref fv_name = rt::call(field_validator.get(), {name_name.get()}, {{"mode", after.get()}});
    // The third parameter receives pydantic's validation info. Its field_name fills the message,
    // so a name of "   " raises "name must not be blank", while "  pen " becomes "pen".
    Ref strip_name = b.fn("strip_name", {{"cls"}, {"value"}, {"info"}}, +[](Call& c) -> Ref {
        Ref stripped = rt::call_method(c[1], "strip");
        if (PyUnicode_GET_LENGTH(stripped.get()) == 0) {
            Ref field = rt::getattr(c[2], "field_name");
            rt::raise(PyExc_ValueError, "%U must not be blank", field.get());
        }
        return stripped;
    });
    b.attr("strip_name", rt::call(fv_name.get(), {Ref::steal(PyClassMethod_New(strip_name.get())).get()}));

    // In mode="after" the model validator gets the built instance and returns it. A name of
    // "reserved" fails validation.
    Ref mv = rt::call(model_validator.get(), {}, {{"mode", after.get()}});
    Ref check_reserved = b.fn("check_reserved", {{"self"}}, +[](Call& c) -> Ref {
        Ref name = rt::getattr(c[0], "name");
        if (PyUnicode_CompareWithASCIIString(name.get(), "reserved") == 0)
            rt::raise(PyExc_ValueError, "name 'reserved' is taken");
        return Ref::borrow(c[0]);
    });
    b.attr("check_reserved", rt::call(mv.get(), {check_reserved.get()}));

    // field_serializer("name") changes only dumped output. "pen" dumps as "PEN", while item.name
    // stays "pen".
    Ref fs = rt::call(field_serializer.get(), {name_name.get()});
    Ref upper = b.fn("upper_name", {{"self"}, {"value"}},
                     +[](Call& c) -> Ref { return rt::call_method(c[1], "upper"); });
    b.attr("upper_name", rt::call(fs.get(), {upper.get()}));

    // label is not decorated. For name "pen" and qty 3 it gives "pen x3", with %S using str(qty).
    b.after("label", b.fn("label", {{"self"}}, +[](Call& c) -> Ref {
        Ref name = rt::getattr(c[0], "name");
        Ref qty = rt::getattr(c[0], "qty");
        return Ref::steal(PyUnicode_FromFormat("%U x%S", name.get(), qty.get()));
    }));
    return b.build();
}

// class Box(Generic[T]): value: T; __init__(self, value); get(self)
Ref make_generic(Call& c) {
    rt::Module m(c.closure());
    Ref typing = rt::import("typing");
    Ref TypeVar = rt::getattr(typing.get(), "TypeVar");
    Ref Generic = rt::getattr(typing.get(), "Generic");
    // T serves as both the Generic parameter and the annotation of value.
    Ref T = rt::call(TypeVar.get(), {rt::str("T").get()});
    Ref GenericT = Ref::steal(PyObject_GetItem(Generic.get(), T.get()));
    rt::ClassBuilder b(m, "Box", {GenericT.get()});
    b.doc("Holds one value.");
    b.annotate("value", T);
    b.method("__init__", {{"self"}, {"value"}}, +[](Call& c) -> Ref {
        rt::setattr(c[0], RT_ID("value"), c[1]);
        return rt::none();
    });
    b.method("get", {{"self"}}, +[](Call& c) -> Ref { return rt::getattr(c[0], RT_ID("value")); });
    return b.build();
}

// class Base: registry = []; native __init_subclass__(cls, /, **kwargs) records subclasses and their
// `tag`, then defers to super(); greet(self) -> "base".
// class Mid(Base): greet(self) -> "mid>" + super().greet(), through its class cell.
Ref make_hierarchy(Call& c) {
    rt::Module m(c.closure());
    rt::ClassBuilder base(m, "Base");
    base.doc("Records its subclasses.");
    // The cell is the closure of __init_subclass__, so the body reaches Base itself through
    // c.state<ClassCell>().cls. The body runs only when a subclass is created, which is after
    // base.build().
    Ref base_cell = base.class_cell();
    base.attr("registry", rt::list());
    // Keywords from a class statement, such as class X(Base, tag="a"), arrive in kwargs because of
    // the VarKw parameter.
    base.method("__init_subclass__", {{"cls", ParamKind::PosOnly}, {"kwargs", ParamKind::VarKw}}, +[](Call& c) -> Ref {
        PyObject* cls = c[0];
        PyObject* kwargs = c[1];
        PyObject* tag;
        // Popping tag keeps it out of the super() call, since object.__init_subclass__ raises
        // TypeError on any keyword. A missing tag leaves tag NULL, and it then becomes None.
        if (PyDict_Pop(kwargs, RT_ID("tag"), &tag) < 0) rt::throw_error();
        Ref tag_ref = tag ? Ref::steal(tag) : rt::none();
        rt::setattr(cls, "tag", tag_ref.get());
        PyObject* owner = c.state<rt::ClassCell>().cls.get();
        Ref registry = rt::getattr(owner, "registry");
        // owner is Base, not cls, so every subclass at any depth appends to Base's one list.
        rt::check(PyList_Append(registry.get(), cls));
        // super(Base, cls) starts the lookup after Base in cls's MRO, so the parent hook receives
        // whatever keywords remain.
        Ref parent = rt::super(owner, cls);
        Ref hook = rt::getattr(parent.get(), RT_ID("__init_subclass__"));
        Ref no_args = rt::tuple({});
        return Ref::steal(PyObject_Call(hook.get(), no_args.get(), kwargs));
    }, {.closure = base_cell});
    base.method("greet", {{"self"}}, +[](Call&) -> Ref { return rt::str("base"); });
    Ref Base = base.build();

    rt::ClassBuilder mid(m, "Mid", {Base.get()});
    Ref mid_cell = mid.class_cell();
    mid.method("greet", {{"self"}}, +[](Call& c) -> Ref {
        // mid_cell holds Mid, so super(Mid, self).greet reaches Base.greet, and Mid().greet()
        // gives "mid>base".
        Ref parent = rt::super(c.state<rt::ClassCell>().cls.get(), c[0]);
        Ref up = rt::call_method(parent.get(), RT_ID("greet"));
        return Ref::steal(PyUnicode_FromFormat("mid>%U", up.get()));
    }, {.closure = mid_cell});
    Ref Mid = mid.build();
    return rt::tuple({Base.get(), Mid.get()});
}

// class Point: __init__(self, x, y), __repr__, norm2 (read-only property), x (read-write property
// over _x), origin (classmethod), add (staticmethod)
Ref make_plain(Call& c) {
    rt::Module m(c.closure());
    rt::ClassBuilder b(m, "Point");
    b.doc("A point in the plane.");
    // y defaults to 0, so Point(3) has y equal to 0.
    b.method("__init__", {{"self"}, {"x"}, {"y", ParamKind::Pos, rt::integer(0)}}, +[](Call& c) -> Ref {
        rt::setattr(c[0], "_x", c[1]);
        rt::setattr(c[0], "y", c[2]);
        return rt::none();
    });
    b.method("__repr__", {{"self"}}, +[](Call& c) -> Ref {
        Ref x = rt::getattr(c[0], "_x");
        Ref y = rt::getattr(c[0], "y");
        // The type's own __name__ is used, so Point(3, 4) shows as "Point(3, 4)" and a subclass
        // shows its own name.
        Ref cls = rt::getattr((PyObject*)Py_TYPE(c[0]), "__name__");
        return Ref::steal(PyUnicode_FromFormat("%U(%R, %R)", cls.get(), x.get(), y.get()));
    });
    b.property("norm2", +[](Call& c) -> Ref {
        Ref x = rt::getattr(c[0], "_x");
        Ref y = rt::getattr(c[0], "y");
        // For the point (3, 4), norm2 is 9 + 16 = 25. No setter is given for it.
        Ref xx = Ref::steal(PyNumber_Multiply(x.get(), x.get()));
        Ref yy = Ref::steal(PyNumber_Multiply(y.get(), y.get()));
        return Ref::steal(PyNumber_Add(xx.get(), yy.get()));
    }, nullptr, "Squared distance from the origin.");
    // Both the getter and the setter go through _x, while y is a plain instance attribute.
    b.property("x", +[](Call& c) -> Ref { return rt::getattr(c[0], "_x"); }, +[](Call& c) -> Ref {
        rt::setattr(c[0], "_x", c[1]);
        return rt::none();
    });
    b.classmethod("origin", {{"cls"}}, +[](Call& c) -> Ref {
        Ref zero = rt::integer(0);
        // cls is called with (0, 0), so origin on a subclass builds an instance of that subclass.
        return rt::call(c[0], {zero.get(), zero.get()});
    });
    // There is no self or cls, so add(2, 3) gives 5 whether it is called on the class or on an
    // instance.
    b.staticmethod("add", {{"a"}, {"b"}}, +[](Call& c) -> Ref { return Ref::steal(PyNumber_Add(c[0], c[1])); });
    return b.build();
}

// class Color(enum.Enum): RED = 1; GREEN = 2 -- through make_enum.
// class Shade(enum.IntEnum): LIGHT = 1; DARK = 2; describe(self) -- a native method is not a member.
Ref make_enums(Call& c) {
    rt::Module m(c.closure());
    Ref enum_mod = rt::import("enum");
    Ref Enum = rt::getattr(enum_mod.get(), "Enum");
    Ref IntEnum = rt::getattr(enum_mod.get(), "IntEnum");
    Ref Color = rt::make_enum(m, Enum.get(), "Color", "Primary colours.",
                              {{"RED", rt::integer(1)}, {"GREEN", rt::integer(2)}});
    rt::ClassBuilder b(m, "Shade", {IntEnum.get()});
    b.doc("Shades.");
    // Plain values in an IntEnum body become members. The native function describe does not, so
    // Shade.DARK.describe() gives "DARK=2".
    b.attr("LIGHT", rt::integer(1));
    b.attr("DARK", rt::integer(2));
    b.method("describe", {{"self"}}, +[](Call& c) -> Ref {
        Ref name = rt::getattr(c[0], "name");
        Ref value = rt::getattr(c[0], "value");
        return Ref::steal(PyUnicode_FromFormat("%U=%S", name.get(), value.get()));
    });
    Ref Shade = b.build();
    return rt::tuple({Color.get(), Shade.get()});
}

// make_class(name, base=None): an empty class, as `class name(base): pass` makes it.
Ref make_class(Call& c) {
    rt::Module m(c.closure());
    std::string name = rt::to_string(c[0]);
    // A base of None builds the class with no explicit bases.
    if (c[1] == Py_None) return rt::ClassBuilder(m, name.c_str()).build();
    return rt::ClassBuilder(m, name.c_str(), {c[1]}).build();
}

// call_it(fn, *args): fn(*args) from a native frame that holds references of its own.
Ref call_it(Call& c) {
    // c[1] is the VarArgs tuple. A single argument goes through rt::call, and any other count,
    // including zero, goes through PyObject_Call with the tuple itself.
    Ref args = Ref::borrow(c[1]);
    if (PyTuple_GET_SIZE(args.get()) == 1) return rt::call(c[0], {PyTuple_GET_ITEM(args.get(), 0)});
    return Ref::steal(PyObject_Call(c[0], args.get(), nullptr));
}

void add(const rt::Module& m, const char* name, std::vector<Param> params, Impl impl, FnOptions opts = {}) {
    Ref f = rt::function(m, name, std::move(params), impl, std::move(opts));
    // PyModule_AddObjectRef does not steal, so the module takes its own reference and f releases
    // its one at the end of the scope.
    rt::check(PyModule_AddObjectRef(m.obj(), name, f.get()));
}

static rt_test::Export reg(+[](PyObject* module) {
    rt::Module m(module);
    Ref inspect = rt::import("inspect");
    // Exporting inspect._empty as EMPTY gives Python tests the exact object that make_function
    // checks for by identity.
    Ref empty = rt::getattr(inspect.get(), "_empty");
    m.set("EMPTY", empty);
    // Each maker registered with with_module() receives this module as its closure and rebuilds an
    // rt::Module from it. The makers registered without it never read a closure.
    auto with_module = [&] {
        FnOptions o;
        o.closure = Ref::borrow(module);
        return o;
    };
    // returns defaults to EMPTY itself, so leaving it out means the function has no return
    // annotation.
    add(m, "make_function",
        {{"qualname", ParamKind::PosOnly},
         {"params", ParamKind::PosOnly},
         {"impl", ParamKind::KwOnly, rt::str("echo")},
         {"doc", ParamKind::KwOnly, rt::none()},
         {"is_async", ParamKind::KwOnly, rt::boolean(false)},
         {"returns", ParamKind::KwOnly, empty},
         {"firstlineno", ParamKind::KwOnly, rt::integer(0)},
         {"module", ParamKind::KwOnly, rt::none()},
         {"globals", ParamKind::KwOnly, rt::none()},
         {"log", ParamKind::KwOnly, rt::none()}},
        make_function, with_module());
    add(m, "make_inner", {{"value"}}, make_inner);
    add(m, "warn_here", {{"message"}, {"stacklevel", ParamKind::Pos, rt::integer(2)}}, warn_here);
    add(m, "log_here", {{"logger"}, {"message"}, {"stacklevel", ParamKind::Pos, rt::integer(2)}}, log_here);
    add(m, "make_abc", {}, make_abc, with_module());
    add(m, "make_model", {}, make_model, with_module());
    add(m, "make_generic", {}, make_generic, with_module());
    add(m, "make_hierarchy", {}, make_hierarchy, with_module());
    add(m, "make_plain", {}, make_plain, with_module());
    add(m, "make_enums", {}, make_enums, with_module());
    add(m, "call_it", {{"fn", ParamKind::PosOnly}, {"args", ParamKind::VarArgs}}, call_it);
    add(m, "make_class", {{"name"}, {"base", ParamKind::Pos, rt::none()}}, make_class, with_module());
});

}  // namespace
