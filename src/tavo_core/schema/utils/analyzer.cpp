// tavo_core.schema.utils.analyzer: what a `**kwargs` method reads from its keyword arguments, from its source.
#include "runtime/classes.h"
#include "runtime/iter.h"

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Ref;

/// The node classes of the `ast` module the visitor tells apart, read from the module bound here.
struct AstTypes {
    // These are looked up again on each construction, and every visit and key method builds its
    // own AstTypes. A rebinding of the module's `ast` global therefore takes effect on the next
    // call.
    Ref Name, Attribute, Constant, Load;
    explicit AstTypes(const Call& c) {
        Ref ast = c.global(RT_ID("ast"));
        Name = rt::getattr(ast.get(), RT_ID("Name"));
        Attribute = rt::getattr(ast.get(), RT_ID("Attribute"));
        Constant = rt::getattr(ast.get(), RT_ID("Constant"));
        Load = rt::getattr(ast.get(), RT_ID("Load"));
    }
};

/// True when `node` is the bare name `id` (an `ast.Name` whose `id` equals it).
bool is_bare_name(const AstTypes& t, PyObject* node, PyObject* id) {
    // Nodes that are not `ast.Name`, such as attribute accesses or calls, return false before `id`
    // is read, so they never raise here.
    if (!rt::isinstance(node, t.Name.get())) return false;
    Ref got = rt::getattr(node, RT_ID("id"));
    return rt::check(PyObject_RichCompareBool(got.get(), id, Py_EQ)) != 0;
}

/// `self.profile.<field>` for a list of the profile (or of its `arg_usages` when `usage`).
Ref profile_list(PyObject* self, PyObject* field, bool usage) {
    // Both attributes are fetched fresh on every call, so a profile replaced on `self` after
    // construction is the one written to.
    Ref profile = rt::getattr(self, RT_ID("profile"));
    if (usage) profile = rt::getattr(profile.get(), RT_ID("arg_usages"));
    return rt::getattr(profile.get(), field);
}

// Exact lists take the direct append. Subclasses and other objects go through their own `append`
// method, so an overridden `append` still runs.
void append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) rt::check(PyList_Append(list, item));
    else rt::call_method(list, RT_ID("append"), {item});
}

/// Records the key of a `kwargs[...]` load or of a `kwargs.get(...)` first argument under `field` of
/// the usages; a key expression that is not a string literal is recorded by its text instead.
void record_key(PyObject* self, PyObject* key_node, PyObject* field) {
    // `_get_key` is called by attribute lookup, so a subclass override decides which keys resolve.
    // Only its ValueError is treated as unresolvable; any other error ends the analysis.
    Ref key;
    try {
        key = rt::call_method(self, RT_ID("_get_key"), {key_node});
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        rt::HandledScope handling(e.value());
        Ref text = rt::call_method(self, RT_ID("_expr_to_text"), {key_node});
        // The text always goes to `unresolvable`, whichever field was asked for. For example,
        // `kwargs.get(name)` records "name" there and nothing under `optional`.
        Ref unresolvable = profile_list(self, RT_ID("unresolvable"), true);
        append(unresolvable.get(), text.get());
        return;
    }
    // A falsy key is dropped without being recorded anywhere.
    if (!rt::truthy(key.get())) return;
    // The comparison yields 0 when the key equals "kwargs", so `kwargs["kwargs"]` is skipped.
    // Duplicates are not filtered, so reading `kwargs["a"]` twice appends "a" twice.
    if (rt::check(PyObject_RichCompareBool(key.get(), RT_ID("kwargs"), Py_NE)) == 0) return;
    Ref list = profile_list(self, field, true);
    append(list.get(), key.get());
}

// ---- RunAnalyzer ----------------------------------------------------------------------------------

Ref analyzer_init(Call& c) {
    PyObject* self = c[0];
    // `cls` is only read later to qualify calls on `self`, by its `__name__`.
    rt::setattr(self, RT_ID("cls"), c[1]);
    // `RunProfile` is resolved from the module globals at call time, and each analyzer gets its
    // own new profile with empty lists.
    Ref RunProfile = c.global(RT_ID("RunProfile"));
    Ref profile = rt::call(RunProfile.get());
    rt::setattr(self, RT_ID("profile"), profile.get());
    return rt::none();
}

// The visit methods recurse through the interpreter's generic_visit; their native half counts too.

Ref analyzer_visit_call(Call& c) {
    // The guard counts this native frame toward the interpreter's recursion limit, so deeply
    // nested expressions fail with RecursionError rather than overflowing the native stack.
    rt::RecursionGuard guard(" while analysing source");
    PyObject* self = c[0];
    PyObject* node = c[1];
    AstTypes t(c);

    // Only keywords whose `arg` is None count, that is `**expr` entries. Among those, only a bare
    // `**kwargs` is recorded; `**self.kwargs` or `**options` are ignored.
    Ref keywords = rt::getattr(node, RT_ID("keywords"));
    Ref it = Ref::steal(PyObject_GetIter(keywords.get()));
    while (rt::Ref keyword = rt::next(it.get())) {
        Ref arg = rt::getattr(keyword.get(), RT_ID("arg"));
        if (!arg.is_none()) continue;
        Ref value = rt::getattr(keyword.get(), RT_ID("value"));
        if (!is_bare_name(t, value.get(), RT_ID("kwargs"))) continue;
        // This runs once per matching keyword, so a call that spreads `kwargs` twice appends its
        // callee twice.
        Ref func = rt::getattr(node, RT_ID("func"));
        Ref entry;
        bool on_self = false;
        // `on_self` holds only for `self.<attr>(...)`. A call like `super().run(**kwargs)` has an
        // attribute whose owner is a call, so it is not on `self`.
        if (rt::isinstance(func.get(), t.Attribute.get())) {
            Ref owner = rt::getattr(func.get(), RT_ID("value"));
            on_self = is_bare_name(t, owner.get(), RT_ID("self"));
        }
        // Attributes on anything other than bare `self` reach the last branch, which records only
        // the attribute name. For example, `client.send(**kwargs)` gives "send".
        if (on_self) {
            Ref cls = rt::getattr(self, RT_ID("cls"));
            Ref cls_name = rt::getattr(cls.get(), RT_ID("__name__"));
            Ref attr = rt::getattr(func.get(), RT_ID("attr"));
            // With `cls.__name__` "Runner", `self.step(**kwargs)` gives "Runner.step". The plain
            // name is used, not the qualified name.
            entry = Ref::steal(PyUnicode_FromFormat("%S.%S", cls_name.get(), attr.get()));
        } else if (rt::isinstance(func.get(), t.Name.get())) {
            // `helper(**kwargs)` gives "helper".
            entry = rt::getattr(func.get(), RT_ID("id"));
        } else {
            // A callee that is neither a name nor an attribute access has no `attr`: that error ends
            // the analysis.
            entry = rt::getattr(func.get(), RT_ID("attr"));
        }
        // Full-pass entries live on the profile itself, not under `arg_usages`, hence `usage`
        // false.
        Ref full_pass = profile_list(self, RT_ID("full_pass_methods"), false);
        append(full_pass.get(), entry.get());
    }

    Ref func = rt::getattr(node, RT_ID("func"));
    if (rt::isinstance(func.get(), t.Attribute.get())) {
        Ref attr = rt::getattr(func.get(), RT_ID("attr"));
        // Only calls of the form `kwargs.get(...)` on the bare name are considered. The default
        // argument is never examined, so `kwargs.get("k")` with no default is still recorded as
        // optional.
        if (rt::check(PyObject_RichCompareBool(attr.get(), RT_ID("get"), Py_EQ))) {
            Ref owner = rt::getattr(func.get(), RT_ID("value"));
            if (is_bare_name(t, owner.get(), RT_ID("kwargs"))) {
                Ref args = rt::getattr(node, RT_ID("args"));
                // Only the first positional argument is a key. `kwargs.get()` and
                // `kwargs.get(key="k")` record nothing.
                if (rt::truthy(args.get())) {
                    Ref first = Ref::steal(PySequence_GetItem(args.get(), 0));
                    record_key(self, first.get(), RT_ID("optional"));
                }
            }
        }
    }
    // Children are visited after this node's records, so an outer call's entries come before those
    // found in its arguments. For example, `f(**kwargs, x=kwargs["a"])` records "f" before "a".
    rt::call_method(self, RT_ID("generic_visit"), {node});
    return rt::none();
}

Ref analyzer_visit_subscript(Call& c) {
    rt::RecursionGuard guard(" while analysing source");
    PyObject* self = c[0];
    PyObject* node = c[1];
    AstTypes t(c);

    Ref value = rt::getattr(node, RT_ID("value"));
    // Only subscripts on the bare name `kwargs` are read. The generic visit below still runs for
    // every subscript, so nested reads such as `data[kwargs["i"]]` are found.
    if (is_bare_name(t, value.get(), RT_ID("kwargs"))) {
        Ref ctx = rt::getattr(node, RT_ID("ctx"));
        // Stores and deletions (`kwargs["k"] = v`, `del kwargs["k"]`) are not reads.
        if (rt::isinstance(ctx.get(), t.Load.get())) {
            Ref slice = rt::getattr(node, RT_ID("slice"));
            // `kwargs["a"]` has a `Constant` slice and records "a" as required. `kwargs[k]` has a
            // `Name` slice, raises in `_get_key`, and records "k" as unresolvable.
            record_key(self, slice.get(), RT_ID("required"));
        }
    }
    rt::call_method(self, RT_ID("generic_visit"), {node});
    return rt::none();
}

Ref analyzer_get_key(Call& c) {
    PyObject* node_arg = c[1];
    // A plain string is returned unchanged, which the `str` half of the parameter annotation
    // allows.
    if (PyUnicode_Check(node_arg)) return Ref::borrow(node_arg);
    AstTypes t(c);
    // A non-string constant raises, so `kwargs[0]` ends up recorded as "0" among the unresolvable
    // keys.
    if (rt::isinstance(node_arg, t.Constant.get())) {
        Ref value = rt::getattr(node_arg, RT_ID("value"));
        if (PyUnicode_Check(value.get())) return value;
        rt::raise(PyExc_ValueError, "Non-string constant: %S", value.get());
    }
    // For an attribute key such as `kwargs[Keys.NAME]`, the message names only "NAME", while
    // `record_key` stores the full text "Keys.NAME".
    if (rt::isinstance(node_arg, t.Attribute.get())) {
        Ref attr = rt::getattr(node_arg, RT_ID("attr"));
        rt::raise(PyExc_ValueError, "Attribute key not resolvable: %S", attr.get());
    }
    if (rt::isinstance(node_arg, t.Name.get())) {
        Ref id = rt::getattr(node_arg, RT_ID("id"));
        rt::raise(PyExc_ValueError, "Variable key not supported: %S", id.get());
    }
    // Every other node raises here, for example f-strings, concatenations or nested subscripts.
    // Each failure path raises ValueError, which is the one error `record_key` turns into an
    // unresolvable entry.
    rt::raise(PyExc_ValueError, "Unsupported AST node type for key extraction: %S", (PyObject*)Py_TYPE(node_arg));
}

Ref analyzer_expr_to_text(Call& c) {
    PyObject* expr = c[1];
    Ref ast = c.global(RT_ID("ast"));
    try {
        // The fallback catches subclasses of Exception only; BaseException subclasses such as
        // KeyboardInterrupt still propagate.
        return rt::call_method(ast.get(), RT_ID("unparse"), {expr});
    } catch (rt::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        rt::HandledScope handling(e.value());
        AstTypes t(c);
        // The fallbacks give shorter text than `unparse`. An attribute yields only its last name,
        // a constant yields its `str()`, and any other node yields its class name, for example
        // "BinOp".
        if (rt::isinstance(expr, t.Name.get())) return rt::getattr(expr, RT_ID("id"));
        if (rt::isinstance(expr, t.Attribute.get())) return rt::getattr(expr, RT_ID("attr"));
        if (rt::isinstance(expr, t.Constant.get())) {
            Ref value = rt::getattr(expr, RT_ID("value"));
            return rt::pystr(value.get());
        }
        Ref cls = rt::getattr(expr, RT_ID("__class__"));
        return rt::getattr(cls.get(), RT_ID("__name__"));
    }
}

// ---- records --------------------------------------------------------------------------------------

Ref profile_init(Call& c) {
    PyObject* self = c[0];
    PyObject* data = c[1];
    // `PyDict_GetItemRef` returns a new reference when the key is present, leaves `value` null
    // when it is absent, and signals an error by a negative result. A default is built only for an
    // absent key.
    auto given = [&](PyObject* key, auto make) {
        PyObject* value;
        if (PyDict_GetItemRef(data, key, &value) < 0) rt::throw_error();
        return value ? Ref::steal(value) : make();
    };
    // Defaults are made anew for each instance, so two profiles never share an `ArgUsages`, list
    // or dict.
    Ref arg_usages = given(RT_ID("arg_usages"), [&] {
        Ref ArgUsages = c.global(RT_ID("ArgUsages"));
        return rt::call(ArgUsages.get());
    });
    Ref full_pass_methods = given(RT_ID("full_pass_methods"), [] { return rt::list(); });
    Ref method_signatures = given(RT_ID("method_signatures"), [] { return rt::dict(); });
    // Keys the model does not know are dropped here, as the constructor promises.
    Ref parent = rt::super(c.state<rt::ClassCell>().cls.get(), self);
    Ref init = rt::getattr(parent.get(), RT_ID("__init__"));
    // Only these three values are forwarded, by keyword, so the base model validates them against
    // the annotations.
    rt::call(init.get(), {},
             {{"arg_usages", arg_usages.get()},
              {"full_pass_methods", full_pass_methods.get()},
              {"method_signatures", method_signatures.get()}});
    return rt::none();
}

// ---- analyze_method -------------------------------------------------------------------------------

Ref analyze_method(Call& c) {
    // `c[0]` is the class that qualifies calls on `self`, and `c[1]` is the method whose source is
    // read.
    Ref RunAnalyzer = c.global(RT_ID("RunAnalyzer"));
    Ref analyzer = rt::call(RunAnalyzer.get(), {c[0]});
    Ref inspect = c.global(RT_ID("inspect"));
    Ref source = rt::call_method(inspect.get(), RT_ID("getsource"), {c[1]});
    Ref textwrap = c.global(RT_ID("textwrap"));
    // Dedenting is needed before parsing. The source of a method defined inside a class starts
    // indented, and `ast.parse` would reject it.
    Ref dedented = rt::call_method(textwrap.get(), RT_ID("dedent"), {source.get()});
    Ref ast = c.global(RT_ID("ast"));
    Ref tree = rt::call_method(ast.get(), RT_ID("parse"), {dedented.get()});
    // `visit` dispatches `Call` and `Subscript` nodes to the methods above and walks every other
    // node generically. Nothing here fills `method_signatures`, so it stays the empty dict made by
    // the constructor.
    rt::call_method(analyzer.get(), RT_ID("visit"), {tree.get()});
    return rt::getattr(analyzer.get(), RT_ID("profile"));
}

/// A string enumeration made through the functional API, as `StrEnum(name, pairs, module=..., qualname=...)`.
Ref str_enum(rt::Module& m, PyObject* StrEnum, const char* name,
             std::initializer_list<std::pair<const char*, const char*>> members) {
    // Each member becomes a (name, value) tuple. For example, ("FULL_PASS", "full_pass") makes
    // `FULL_PASS` equal to "full_pass".
    Ref pairs = rt::list();
    for (auto& [k, v] : members) {
        Ref key = rt::str(k), value = rt::str(v);
        Ref pair = rt::tuple({key.get(), value.get()});
        rt::check(PyList_Append(pairs.get(), pair.get()));
    }
    Ref enum_name = rt::str(name);
    Ref module = rt::str(m.name());
    // Passing `module` and `qualname` lets the functional API name the enum as belonging to this
    // module, which pickling and `repr` rely on.
    Ref cls = rt::call(StrEnum, {enum_name.get(), pairs.get()},
                       {{"module", module.get()}, {"qualname", enum_name.get()}});
    // The enum is also bound on the module under its own name.
    m.set(name, cls);
    return cls;
}

}  // namespace

RT_MODULE(tavo_core_schema_utils_analyzer, "tavo_core.schema.utils.analyzer",
          "Analyses the source of methods that take their inputs through `**kwargs`.\n"
          "\n"
          "Reports, without running the method, which keys of `kwargs` it reads unconditionally, which it\n"
          "reads with a fallback, which reads use a key that is not a string literal, and which calls hand\n"
          "the whole `kwargs` on to another callable.\n") {
    // The native functions fetch `ast`, `inspect` and `textwrap` by name from the module globals
    // when called, so these names must stay bound.
    Ref ast = m.bind_import("ast");
    m.bind_import("inspect");
    m.bind_import("textwrap");
    Ref StrEnum = m.bind_from("enum", "StrEnum");
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    PyObject* list_t = (PyObject*)&PyList_Type;
    PyObject* dict_t = (PyObject*)&PyDict_Type;
    // These build the annotation objects `str | None` and `list[str]` used by the models below.
    Ref optional_str = rt::union_of({str_t, Py_None});
    Ref list_str = rt::subscript(list_t, {str_t});

    Ref ParameterKind = str_enum(m, StrEnum.get(), "ParameterKind",
                                 {{"POSITIONAL_ONLY", "positional_only"},
                                  {"POSITIONAL_OR_KEYWORD", "positional_or_keyword"},
                                  {"VAR_POSITIONAL", "var_positional"},
                                  {"KEYWORD_ONLY", "keyword_only"},
                                  {"VAR_KEYWORD", "var_keyword"}});
    str_enum(m, StrEnum.get(), "RunArgumentUsageType",
             {{"FULL_PASS", "full_pass"}, {"REQUIRED", "required"}, {"OPTIONAL", "optional"}});

    Ref ParameterInfo;
    {
        rt::ClassBuilder b(m, "ParameterInfo", {BaseModel.get()});
        b.doc("One parameter of a method.\n\n"
              "Attributes:\n"
              "    kind (ParameterKind): The kind of the parameter.\n"
              "    default (str | None): The text form of its default value, or None when it has none.\n"
              "    annotation (str | None): The text form of its annotation, or None when it has none.");
        // `kind` is annotated without a default, so it must be given. The two text fields default
        // to None.
        b.annotate("kind", ParameterKind);
        b.field("default", optional_str, rt::none());
        b.field("annotation", optional_str, rt::none());
        ParameterInfo = b.build();
    }
    Ref MethodSignature;
    {
        rt::ClassBuilder b(m, "MethodSignature", {BaseModel.get()});
        b.doc("The signature of a method.\n\n"
              "Attributes:\n"
              "    parameters (dict[str, ParameterInfo]): Its parameters by name, in declaration order.\n"
              "    is_async (bool): Whether the method is a coroutine function.");
        b.annotate("parameters", rt::subscript(dict_t, {str_t, ParameterInfo.get()}));
        b.annotate("is_async", Ref::borrow((PyObject*)&PyBool_Type));
        MethodSignature = b.build();
    }
    Ref ArgUsages;
    {
        rt::ClassBuilder b(m, "ArgUsages", {BaseModel.get()});
        b.doc("The keys a method reads from its `kwargs`, in the order the source reads them.\n\n"
              "Attributes:\n"
              "    required (list[str]): Keys read as `kwargs[<key>]`.\n"
              "    optional (list[str]): Keys read as `kwargs.get(<key>, ...)`.\n"
              "    unresolvable (list[str]): The source text of key expressions that are not string literals.");
        // `Field(default_factory=list)` gives each instance its own empty list for all three
        // fields.
        for (const char* name : {"required", "optional", "unresolvable"})
            b.field(name, list_str, rt::call(Field.get(), {}, {{"default_factory", list_t}}));
        ArgUsages = b.build();
    }
    Ref RunProfile;
    {
        rt::ClassBuilder b(m, "RunProfile", {BaseModel.get()});
        b.doc("What a run method does with its keyword arguments.\n\n"
              "Attributes:\n"
              "    arg_usages (ArgUsages): The keys the method reads.\n"
              "    full_pass_methods (list[str]): The callables that receive the whole `kwargs`; a method called\n"
              "        on `self` is named with its class.\n"
              "    method_signatures (dict[str, MethodSignature]): The signatures of those callables, by name.");
        // These annotations carry no defaults; `profile_init` supplies them, so `RunProfile()`
        // with no arguments is valid.
        b.annotate("arg_usages", ArgUsages);
        b.annotate("full_pass_methods", list_str);
        b.annotate("method_signatures", rt::subscript(dict_t, {str_t, MethodSignature.get()}));
        // The cell is handed to `__init__` as its closure, where `profile_init` reads it through
        // `c.state<rt::ClassCell>()` to find this class for `super`.
        Ref cell = b.class_cell();
        // Any keywords are gathered into `data`, so `RunProfile(**values)` accepts unknown keys
        // and drops them.
        b.method("__init__", {{"self"}, {"data", ParamKind::VarKw, {}, Any}}, profile_init,
                 FnOptions{.doc = "Makes a profile; the three fields default to empty values and other keys are "
                                  "ignored.",
                           .closure = cell});
        RunProfile = b.build();
    }

    {
        Ref ast_call = rt::getattr(ast.get(), RT_ID("Call"));
        Ref ast_subscript = rt::getattr(ast.get(), RT_ID("Subscript"));
        Ref ast_expr = rt::getattr(ast.get(), RT_ID("expr"));
        Ref ast_node = rt::getattr(ast.get(), RT_ID("AST"));
        Ref NodeVisitor = rt::getattr(ast.get(), RT_ID("NodeVisitor"));
        Ref str_ann = Ref::borrow(str_t);

        // As a `NodeVisitor` subclass, it reaches the methods below through `visit`, which
        // dispatches on the node's class name.
        rt::ClassBuilder b(m, "RunAnalyzer", {NodeVisitor.get()});
        b.doc("Collects the `kwargs` usage of a run method while visiting its syntax tree.\n\n"
              "Attributes:\n"
              "    cls (type): The class whose name qualifies the calls made on `self`.\n"
              "    profile (RunProfile): The profile the visit fills.");
        b.method("__init__", {{"self"}, {"cls", ParamKind::Pos, {}, Ref::borrow((PyObject*)&PyType_Type)}},
                 analyzer_init, FnOptions{.doc = "Prepares an analysis on behalf of `cls` with an empty profile."});
        b.method("visit_Call", {{"self"}, {"node", ParamKind::Pos, {}, ast_call}}, analyzer_visit_call,
                 FnOptions{.doc = "Records calls that pass the whole `kwargs` on and keys read with `kwargs.get`.",
                           .returns = rt::none()});
        b.method("visit_Subscript", {{"self"}, {"node", ParamKind::Pos, {}, ast_subscript}}, analyzer_visit_subscript,
                 FnOptions{.doc = "Records keys read as `kwargs[<key>]`.", .returns = rt::none()});
        b.method("_get_key", {{"self"}, {"node_arg", ParamKind::Pos, {}, rt::union_of({ast_expr.get(), str_t})}},
                 analyzer_get_key,
                 FnOptions{.doc = "Returns the string literal a key expression stands for.\n\n"
                                  "Raises:\n"
                                  "    ValueError: If the key is not a string literal.",
                           .returns = str_ann});
        b.method("_expr_to_text", {{"self"}, {"expr", ParamKind::Pos, {}, ast_node}}, analyzer_expr_to_text,
                 FnOptions{.doc = "Returns the source text of an expression, or a short name for it.",
                           .returns = str_ann});
        // This lists the attributes `__init__` assigns on `self`, as the interpreter records for
        // classes written in source.
        b.attr("__static_attributes__", rt::tuple({RT_ID("cls"), RT_ID("profile")}));
        b.build();
    }

    // Each call builds a new analyzer and a new profile, so results of separate analyses never
    // share lists.
    m.set("analyze_method",
          rt::function(m, "analyze_method",
                       {{"cls", ParamKind::Pos, {}, Ref::borrow((PyObject*)&PyType_Type)},
                        {"method", ParamKind::Pos, {}, Callable}},
                       analyze_method,
                       FnOptions{.doc = "Analyses how a method uses its `kwargs`, from its source text.\n\n"
                                        "Args:\n"
                                        "    cls (type): The class whose name qualifies the calls made on `self`.\n"
                                        "    method (Callable): The function or method whose source is read.\n\n"
                                        "Returns:\n"
                                        "    RunProfile: A new profile of the method.\n\n"
                                        "Raises:\n"
                                        "    OSError: If no source text can be found.\n"
                                        "    TypeError: If the object's source cannot be looked up.\n"
                                        "    SyntaxError: If the source does not parse.",
                                 .returns = RunProfile}));
}
