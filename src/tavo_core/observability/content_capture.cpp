// tavo_core.observability.content_capture: capture domains, their accessors and the domain registry.
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/dict_walk.h"
#include "runtime/with.h"

#include <optional>
#include <vector>

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Param;
using rt::FrameRef;
using rt::Ref;

// ---- small helpers ------------------------------------------------------------------------------

/// Raises `exc` as it stands (cause, context and traceback kept), as a re-raise does.
[[noreturn]] void reraise(PyObject* exc) { throw rt::Error(Ref::borrow(exc)); }

// ---- one domain ---------------------------------------------------------------------------------
//
// The state shared by a domain's four functions, their common closure; it is reachable only through
// them.

struct DomainState : rt::State<DomainState> {
    Ref default_config;  // the configuration the domain was built with
    Ref config_type;     // type(default_config)
    Ref current;         // the process-wide configuration
    Ref lock;            // threading.Lock of this domain alone
    Ref override_var;    // ContextVar of the innermost active scope in the current context
    auto refs() { return std::tie(default_config, config_type, current, lock, override_var); }
};

// The exact-ContextVar path uses the C API directly; any other object must provide a `get()`
// method. With no default passed, an unset variable yields the variable's own default, which is
// None for every domain variable built below.
Ref var_get(PyObject* var) {
    if (PyContextVar_CheckExact(var)) {
        PyObject* v;
        if (PyContextVar_Get(var, nullptr, &v) < 0) rt::throw_error();
        return Ref::steal(v);
    }
    return rt::call_method(var, RT_ID("get"));
}

// Returns the token that var_reset needs to restore the previous value.
Ref var_set(PyObject* var, PyObject* value) {
    if (PyContextVar_CheckExact(var)) return Ref::steal(PyContextVar_Set(var, value));
    return rt::call_method(var, RT_ID("set"), {value});
}

void var_reset(PyObject* var, PyObject* token) {
    if (PyContextVar_CheckExact(var)) {
        rt::check(PyContextVar_Reset(var, token));
        return;
    }
    rt::call_method(var, RT_ID("reset"), {token});
}

/// What a caller passes, turned into the domain's configuration.
Ref normalize(DomainState& state, PyObject* config) {
    // None restores the default the domain was built with, not whatever configure last set.
    if (config == Py_None) return state.default_config;
    PyObject* config_type = state.config_type.get();
    // PyDict_Check also accepts dict subclasses; the pydantic model then validates the keywords
    // against its strict, extra-forbidding config.
    if (PyDict_Check(config)) {
        // config_type(**config): the keyword expansion copies the mapping first.
        Ref kwargs = rt::dict();
        rt::check(PyDict_Merge(kwargs.get(), config, 1));
        Ref no_args = Ref::steal(PyTuple_New(0));
        return Ref::steal(PyObject_Call(config_type, no_args.get(), kwargs.get()));
    }
    // Instances of the config type or its subclasses are returned without a copy; frozen models
    // can be shared. For example, a plain ContentCaptureConfig passed to the component domain
    // fails here and raises "config must be None, a dict, or a ComponentIOCaptureConfig, got
    // ContentCaptureConfig".
    if (rt::isinstance(config, config_type)) return Ref::borrow(config);
    Ref expected = rt::getattr(config_type, RT_ID("__name__"));
    Ref given = rt::getattr((PyObject*)Py_TYPE(config), RT_ID("__name__"));
    Ref expected_s = rt::format_plain(expected.get());
    Ref given_s = rt::format_plain(given.get());
    rt::raise(PyExc_TypeError, "config must be None, a dict, or a %U, got %U", expected_s.get(), given_s.get());
}

// The `_normalize` closure stored in the registry entry, which capture_content uses to validate
// every config before entering any scope.
Ref domain_normalize(Call& c) { return normalize(c.state<DomainState>(), c[0]); }

Ref domain_configure(Call& c) {
    DomainState& state = c.state<DomainState>();
    Ref config = normalize(state, c[0]);  // before the lock: a rejected config changes nothing
    Ref previous;
    rt::with_cm(state.lock.get(), [&] {
        // The old config moves into `previous`, so no reference is dropped while the lock is held.
        previous = std::move(state.current);
        state.current = std::move(config);
    });
    return rt::none();  // `previous` is released after the lock, whatever its finaliser does
}

// normalize never returns None, so a None from the context variable can only mean that no override
// scope is active in this context.
Ref domain_get(Call& c) {
    DomainState& state = c.state<DomainState>();
    Ref scoped = var_get(state.override_var.get());
    if (!scoped.is_none()) return scoped;
#ifdef Py_GIL_DISABLED
    Ref current;
    // The reference is taken under the lock so that a concurrent configure cannot release the
    // object between the read and the increment.
    rt::with_cm(state.lock.get(), [&] { current = state.current; });
    return current;
#else
    // With the GIL, reading the field is one step that no writer can interleave with: the lock only
    // orders writers (and, without the GIL, readers against them).
    return state.current;
#endif
}

// override(config): token = var.set(normalize(config)); try: yield; finally: var.reset(token)
// A generator function for contextlib.contextmanager.
rt::Gen domain_override(rt::Args c) {
    // The config is normalized when the manager is entered, before the variable is touched, so a
    // TypeError leaves the current context unchanged.
    DomainState& state = c.state<DomainState>();
    FrameRef normalized = normalize(state, c[0]);
    // Keeps a reference to the ContextVar that is owned by the generator frame, so `var` stays
    // valid across the suspension at the yield.
    FrameRef var_held = state.override_var;
    PyObject* var = var_held.get();
    // The token lets the reset restore exactly the previous value, so nested scopes unwind to
    // their enclosing scope rather than to None.
    FrameRef token = var_set(var, normalized.get());
    std::optional<rt::Error> thrown;
    try {
        // An exception raised in the with-block is thrown into the generator at this point and
        // caught below.
        co_yield rt::none();
    } catch (rt::Error& e) {
        thrown = std::move(e);
    }
    if (!thrown) {
        var_reset(var, token.get());
        co_return;
    }
    {
        // The reset runs with the thrown exception as the one being handled, so an error raised by
        // the reset gets it as its context.
        rt::HandledScope handling(thrown->value());
        var_reset(var, token.get());
    }
    // The original exception is rethrown after the reset, which lets it propagate out of the
    // with-block.
    throw *thrown;
}

// ---- module functions ---------------------------------------------------------------------------

Ref get_registered_capture_domains(Call& c) {
    // The lock and the registry are looked up by global name at call time, not captured when the
    // module is built.
    Ref lock = c.global(RT_ID("_REGISTRY_LOCK"));
    Ref names;
    rt::with_cm(lock.get(), [&] {
        Ref registry = c.global(RT_ID("_DOMAIN_REGISTRY"));
        // Listing a dict gives its keys. Plain strings and StrEnum members are both str, so they
        // sort together.
        names = Ref::steal(PySequence_List(registry.get()));
        rt::check(PyList_Sort(names.get()));
    });
    // `names` stays unbound only if the block was left without running to its end.
    return names ? names : rt::none();
}

/// Makes one of a domain's functions, as a nested `def` in build_content_capture_accessors would.
Ref local_function(Call& c, const char* name, std::vector<Param> params, rt::Impl impl, Ref closure, Ref returns) {
    // The qualname makes each function look like a nested def, for example
    // `build_content_capture_accessors.<locals>.configure`.
    std::string qualname = std::string("build_content_capture_accessors.<locals>.") + name;
    return rt::function(c, qualname.c_str(), std::move(params), impl,
                        {.closure = std::move(closure), .returns = std::move(returns)});
}

Ref build_content_capture_accessors(Call& c) {
    // `default` is positional and `name` is keyword-only, as declared at module setup.
    PyObject* defaults = c[0];
    PyObject* name = c[1];

    // 1. The name must have some text.
    Ref stripped = rt::call_method(name, RT_ID("strip"));
    // Both "" and "   " fail this check; the error is raised before any lock, variable or registry
    // entry exists.
    if (!rt::truthy(stripped.get())) rt::raise(PyExc_ValueError, "name must be a non-empty string");

    // 2-4. The domain's state.
    Ref threading = c.global(RT_ID("threading"));
    Ref lock = rt::call_method(threading.get(), RT_ID("Lock"));
    Ref ContextVar = c.global(RT_ID("ContextVar"));
    Ref name_text = rt::format_plain(name);
    // For the component domain the variable is named "content_capture_component_io_capture".
    Ref var_name = Ref::steal(PyUnicode_FromFormat("content_capture_%U", name_text.get()));
    Ref var = rt::call(ContextVar.get(), {var_name.get()}, {{"default", Py_None}});

    // default_config and current start as the same object. config_type is the exact class of
    // `defaults`, so a subclass instance makes that subclass the type that configs must match.
    Ref state = rt::make_state<DomainState>();
    DomainState& s = rt::state<DomainState>(state.get());
    s.default_config = Ref::borrow(defaults);
    s.config_type = Ref::borrow((PyObject*)Py_TYPE(defaults));
    s.current = Ref::borrow(defaults);
    s.lock = lock;
    s.override_var = var;

    // 5. The functions, with the annotations their definitions carry.
    Ref T = c.global(RT_ID("T"));
    Ref Any = c.global(RT_ID("Any"));
    Ref Iterator = c.global(RT_ID("Iterator"));
    Ref contextmanager = c.global(RT_ID("contextmanager"));
    Ref dict_str_any = rt::subscript((PyObject*)&PyDict_Type, {(PyObject*)&PyUnicode_Type, Any.get()});
    // The annotation `T | dict[str, Any] | None` shared by configure and override.
    Ref config_ann = rt::union_of({T.get(), dict_str_any.get(), Py_None});

    // `_normalize` has no default for its parameter, while configure and override default `config`
    // to None, which means the domain default.
    Ref normalize_fn = local_function(c, "_normalize", {{"config", ParamKind::Pos, {}, Any}}, domain_normalize, state,
                                      T);
    Ref configure = local_function(c, "configure", {{"config", ParamKind::Pos, rt::none(), config_ann}},
                                   domain_configure, state, rt::none());
    Ref get = local_function(c, "get", {}, domain_get, state, T);
    Ref override_gen = local_function(c, "override", {{"config", ParamKind::Pos, rt::none(), config_ann}},
                                      rt::async_method<domain_override>, state,
                                      rt::subscript(Iterator.get(), {Py_None}));
    // contextmanager wraps the generator function; each `override(...)` call returns a fresh,
    // single-use manager.
    Ref override = rt::call(contextmanager.get(), {override_gen.get()});

    // 6. Names and documentation.
    Ref configure_doc = c.global(RT_ID("_CONFIGURE_DOC"));
    Ref get_doc = c.global(RT_ID("_GET_DOC"));
    Ref override_doc = c.global(RT_ID("_OVERRIDE_DOC"));
    // For name "component_io_capture" this gives configure_component_io_capture,
    // get_component_io_capture_config and override_component_io_capture; the qualnames stay as set
    // above.
    rt::setattr(configure.get(), RT_ID("__name__"),
                Ref::steal(PyUnicode_FromFormat("configure_%U", name_text.get())).get());
    // The docstring templates are module globals whose `{name!r}` field is filled in here with the
    // repr of the name as passed.
    rt::setattr(configure.get(), RT_ID("__doc__"),
                rt::call(rt::getattr(configure_doc.get(), RT_ID("format")).get(), {}, {{"name", name}}).get());
    rt::setattr(get.get(), RT_ID("__name__"), Ref::steal(PyUnicode_FromFormat("get_%U_config", name_text.get())).get());
    rt::setattr(get.get(), RT_ID("__doc__"),
                rt::call(rt::getattr(get_doc.get(), RT_ID("format")).get(), {}, {{"name", name}}).get());
    rt::setattr(override.get(), RT_ID("__name__"),
                Ref::steal(PyUnicode_FromFormat("override_%U", name_text.get())).get());
    rt::setattr(override.get(), RT_ID("__doc__"),
                rt::call(rt::getattr(override_doc.get(), RT_ID("format")).get(), {}, {{"name", name}}).get());

    // 7.
    rt::setattr(get.get(), RT_ID("override"), override.get());

    // 8. Test and store under one acquisition of the registry lock.
    Ref registry_lock = c.global(RT_ID("_REGISTRY_LOCK"));
    // The test and the insert happen under one acquisition, so of two concurrent builds with one
    // name exactly one succeeds. Because "component_io_capture" and CaptureDomain.COMPONENT_IO are
    // equal and hash alike, they count as the same name. A rejected build has already made its
    // functions, but stores nothing.
    rt::with_cm(registry_lock.get(), [&] {
        Ref registry = c.global(RT_ID("_DOMAIN_REGISTRY"));
        if (rt::check(PySequence_Contains(registry.get(), name)))
            rt::raise(PyExc_ValueError, "content-capture domain %R is already registered", name);
        Ref DomainEntry = c.global(RT_ID("_DomainEntry"));
        // Positional arguments follow the field order (override, normalize) declared on
        // _DomainEntry.
        Ref entry = rt::call(DomainEntry.get(), {override.get(), normalize_fn.get()});
        rt::check(PyObject_SetItem(registry.get(), name, entry.get()));
    });

    // 9.
    return rt::tuple({configure.get(), get.get()});
}

// capture_content(**domain_configs): resolve every name and normalise every configuration, then
// enter the overrides through one ExitStack; leaving the block leaves them in reverse order.

/// The context managers to enter: one override per keyword, its configuration normalised. Held here:
/// the normalizers and overrides run any code.
std::vector<Ref> resolve_overrides(PyObject* globals, PyObject* domain_configs) {
    Ref registry;
    Ref lock = rt::load_global(globals, RT_ID("_REGISTRY_LOCK"));
    rt::with_cm(lock.get(), [&] {
        Ref shared = rt::load_global(globals, RT_ID("_DOMAIN_REGISTRY"));
        // Only a shallow copy is made under the lock; lookups, normalizers and override calls then
        // run unlocked on that snapshot, so a domain registered meanwhile is not seen by this
        // call.
        registry = rt::call((PyObject*)&PyDict_Type, {shared.get()});
    });
    if (!registry) {
        // The lock's __exit__ swallowed the error: `registry` was never bound.
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'registry' where it is not associated with a value");
    }

    std::vector<Ref> overrides;
    // `for domain_name, config in domain_configs.items()`, with its iterator's errors when the code run
    // changes the dict.
    rt::walk_dict(domain_configs, [&](PyObject* domain_name, PyObject* config) {
        PyObject* found;
        // PyDict_GetItemRef returns a new reference, adopted below; a negative result means the
        // lookup itself raised.
        if (PyDict_GetItemRef(registry.get(), domain_name, &found) < 0) rt::throw_error();
        if (!found) {
            // This reproduces `raise KeyError(msg) from None` inside an `except KeyError` for the
            // lookup: the context is set but suppressed. For an unknown keyword `bogus` the
            // message is "no registered content-capture domain 'bogus'".
            Ref lookup_error = rt::call(PyExc_KeyError, {domain_name});
            Ref msg = Ref::steal(PyUnicode_FromFormat("no registered content-capture domain %R", domain_name));
            Ref err = rt::call(PyExc_KeyError, {msg.get()});
            PyException_SetContext(err.get(), lookup_error.release());
            PyException_SetCause(err.get(), nullptr);
            ((PyBaseExceptionObject*)err.get())->suppress_context = 1;
            reraise(err.get());
        }
        Ref entry = Ref::steal(found);
        Ref normalize_fn = rt::getattr(entry.get(), RT_ID("normalize"));
        // Each config is normalized here, up front, so a bad config for a later keyword raises
        // before any scope is entered.
        Ref normalized = rt::call(normalize_fn.get(), {config});
        Ref override_fn = rt::getattr(entry.get(), RT_ID("override"));
        // Calling the override only creates the manager; its generator has not run yet. When it
        // does run, it normalizes again, but for an instance of the config type that returns the
        // object unchanged.
        overrides.push_back(rt::call(override_fn.get(), {normalized.get()}));
        // Returning true continues the walk over the remaining keywords.
        return true;
    });
    return overrides;
}

/// Everything before the yield of `capture_content`: the overrides resolved, then the ExitStack entered
/// in `scope` and each override entered in it. Its scratch stays on the C stack.
void enter_overrides(PyObject* globals, PyObject* domain_configs, rt::With& scope) {
    // Every override is resolved before the ExitStack exists, so a KeyError or TypeError leaves
    // `scope` closed.
    const std::vector<Ref> overrides = resolve_overrides(globals, domain_configs);
    Ref ExitStack = rt::load_global(globals, RT_ID("ExitStack"));
    Ref stack_cm = rt::call(ExitStack.get());
    // The ExitStack is entered in `scope` first, so if entering the k-th override raises, the k-1
    // already entered are unwound when capture_content leaves `scope`.
    Ref stack = scope.enter(stack_cm);
    // The overrides are entered in keyword order and left in reverse.
    for (const Ref& cm : overrides) rt::call_method(stack.get(), RT_ID("enter_context"), {cm.get()});
}

/// A generator function for contextlib.contextmanager.
rt::Gen capture_content(rt::Args c) {
    rt::With scope;
    std::optional<rt::Error> raised;
    try {
        // Errors from resolving and entering the overrides, and exceptions thrown in at the yield,
        // all reach the same handler.
        enter_overrides(c.globals(), c[0], scope);
        co_yield rt::none();
    } catch (rt::Error& e) {
        raised = std::move(e);
    }
    if (!raised) {
        // A normal exit closes the ExitStack, which resets each domain's variable, innermost
        // first.
        scope.exit();
        co_return;
    }
    // Raised before the ExitStack was entered: nothing to leave.
    if (!scope.open()) throw *raised;
    // Suppressed before the yield, the generator ends without yielding, as the Python one would.
    if (scope.exit(*raised)) co_return;
    // The ExitStack did not suppress the exception, so it propagates out of the with-block.
    throw *raised;
}

// ---- docstrings ---------------------------------------------------------------------------------

const char* const kModuleDoc =
    "Shared, reusable opt-in content-capture config primitive.\n"
    "\n"
    "Each capture domain is a named, process-wide configuration with scoped overrides held in a\n"
    "context variable. Domains resolve through a process-global registry, so a domain module must be\n"
    "imported before `capture_content` refers to it by name.\n";

// Enum docstring; the registry itself does not check names against this enum.
const char* const kCaptureDomainDoc =
    "Well-known content-capture domain names.\n"
    "\n"
    "Each value is the string a domain module passes as ``name`` to\n"
    "``build_content_capture_accessors`` and the keyword used with ``capture_content``.\n"
    "Membership is a discoverability aid only: the registry stays open to any name,\n"
    "enumeration member or plain string.\n";

const char* const kConfigDoc =
    "Base for process-wide opt-in content-capture configs.\n"
    "\n"
    "Configs are strict, frozen and reject undeclared fields, so one instance can be shared by every\n"
    "reader without copying. Domain configs subclass this model and add their own fields.\n"
    "\n"
    "Attributes:\n"
    "    max_attribute_bytes: The maximum number of bytes to capture for each attribute.\n";

// Templates for the per-domain docstrings, stored as module globals and filled in with `{name!r}`
// when each domain is built.
const char* const kConfigureDoc =
    "Replace the process-wide {name!r} config; not a per-request control.\n"
    "\n"
    "Active scopes keep precedence in their own contexts.\n"
    "\n"
    "Args:\n"
    "    config: The complete config, as a model instance or a dict of its fields, or None to\n"
    "        restore the default. Defaults to None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: If ``config`` is neither None, a dict, nor an instance of the domain's config\n"
    "        type.\n";

const char* const kGetDoc = "Return the active scoped {name!r} config for the current context, or the\n"
                            "process-wide config when no scope is active.\n"
                            "\n"
                            "Returns:\n"
                            "    The config set by the innermost active ``.override`` scope, else the process-wide\n"
                            "    config.\n";

const char* const kOverrideDoc =
    "Scope the {name!r} config to the current context for the block.\n"
    "\n"
    "Args:\n"
    "    config: The complete config (model, dict, or None for the default). Defaults to None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: If ``config`` is neither None, a dict, nor the domain's config type.\n";

const char* const kRegisteredDoc = "Return the names of the registered content-capture domains.\n"
                                   "\n"
                                   "Returns:\n"
                                   "    One name per domain built via ``build_content_capture_accessors``, sorted.\n";

const char* const kBuildDoc =
    "Create and register one content-capture domain and return its accessors.\n"
    "\n"
    "The get accessor carries the domain's scoped-override context manager as its ``override``\n"
    "attribute, and the domain becomes reachable by name through ``capture_content``.\n"
    "\n"
    "Args:\n"
    "    default: The domain's default config; its class is the domain's config type.\n"
    "    name: The domain's name, a ``CaptureDomain`` member or any other text.\n"
    "\n"
    "Returns:\n"
    "    The pair (configure accessor, get accessor).\n"
    "\n"
    "Raises:\n"
    "    ValueError: If ``name`` is empty or already registered.\n";

const char* const kCaptureContentDoc =
    "Scope several registered content-capture domains for one block.\n"
    "\n"
    "Every name is resolved and every config normalised before any domain is scoped, so a bad\n"
    "keyword scopes nothing. Domains not named keep whatever applies to them.\n"
    "\n"
    "Args:\n"
    "    **domain_configs: Domain names mapped to their complete config (a model instance, a\n"
    "        dict, or None for the domain's default).\n"
    "\n"
    "Raises:\n"
    "    KeyError: If a keyword names no registered domain.\n"
    "    TypeError: If a config is of the wrong kind for its domain.\n";

}  // namespace

// The registry, its lock, the TypeVar and the doc templates are set here as module globals because
// the functions look them up by name on each call.
RT_MODULE(tavo_core_observability_content_capture, "tavo_core.observability.content_capture", kModuleDoc) {
    m.bind_import("threading");
    Ref Iterator = m.bind_from("collections.abc", "Iterator");
    Ref AbstractContextManager = m.bind_from("contextlib", "AbstractContextManager");
    m.bind_from("contextlib", "ExitStack");
    Ref contextmanager = m.bind_from("contextlib", "contextmanager");
    m.bind_from("contextvars", "ContextVar");
    Ref StrEnum = m.bind_from("enum", "StrEnum");
    Ref Any = m.bind_from("typing", "Any");
    Ref Callable = m.bind_from("typing", "Callable");
    Ref NamedTuple = m.bind_from("typing", "NamedTuple");
    Ref TypeVar = m.bind_from("typing", "TypeVar");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref ConfigDict = m.bind_from("pydantic", "ConfigDict");
    Ref Field = m.bind_from("pydantic", "Field");

    // This default of 65536 is used both for ContentCaptureConfig and for the exported constant.
    Ref max_bytes = rt::integer(65536);
    m.set("DEFAULT_MAX_ATTRIBUTE_BYTES", max_bytes);

    // The values are the names the domain modules register under; COMPONENT_IO is built by
    // component_io_capture, and the LM_TRACE_CONTENT entry only names a domain.
    rt::make_enum(m, StrEnum.get(), "CaptureDomain", kCaptureDomainDoc,
                  {{"COMPONENT_IO", rt::str("component_io_capture")},
                   {"LM_TRACE_CONTENT", rt::str("lm_trace_content")}});

    Ref ContentCaptureConfig;
    {
        rt::ClassBuilder b(m, "ContentCaptureConfig", {BaseModel.get()});
        b.doc(kConfigDoc);
        // Strict validation means a dict config with `max_attribute_bytes="10"` is rejected rather
        // than coerced. Frozen models can be shared between readers without copying.
        b.attr("model_config",
               rt::call(ConfigDict.get(), {}, {{"strict", Py_True}, {"extra", RT_ID("forbid")}, {"frozen", Py_True}}));
        Ref one = rt::integer(1);
        // `ge=1` rejects 0 and negative byte limits.
        b.field("max_attribute_bytes", Ref::borrow((PyObject*)&PyLong_Type),
                rt::call(Field.get(), {}, {{"default", max_bytes.get()}, {"ge", one.get()}}));
        ContentCaptureConfig = b.build();
    }

    // T is bound to the base config, so each domain's accessors are typed by its own subclass.
    Ref T = rt::call(TypeVar.get(), {RT_ID("T")}, {{"bound", ContentCaptureConfig.get()}});
    m.set("T", T);

    {
        // A NamedTuple whose two fields, in annotation order, are override and normalize;
        // resolve_overrides reads them by attribute.
        rt::ClassBuilder b(m, "_DomainEntry", {NamedTuple.get()});
        b.doc("A registered domain's scoped-override context manager and config normalizer.");
        Ref cm_none = rt::subscript(AbstractContextManager.get(), {Py_None});
        b.annotate("override", rt::subscript(Callable.get(), {Py_Ellipsis, cm_none.get()}));
        Ref any_list = rt::list({Any.get()});
        b.annotate("normalize", rt::subscript(Callable.get(), {any_list.get(), ContentCaptureConfig.get()}));
        b.build();
    }

    // A single registry dict and a single lock are shared by every domain;
    // build_content_capture_accessors writes the registry, and the other two functions read it,
    // all under this lock.
    m.set("_DOMAIN_REGISTRY", rt::dict());
    m.set("_REGISTRY_LOCK", rt::call_method(m.get("threading").get(), RT_ID("Lock")));
    m.set("_CONFIGURE_DOC", rt::str(kConfigureDoc));
    m.set("_GET_DOC", rt::str(kGetDoc));
    m.set("_OVERRIDE_DOC", rt::str(kOverrideDoc));

    Ref list_str = rt::subscript((PyObject*)&PyList_Type, {(PyObject*)&PyUnicode_Type});
    m.set("get_registered_capture_domains",
          rt::function(m, "get_registered_capture_domains", {}, get_registered_capture_domains,
                       rt::FnOptions{.doc = kRegisteredDoc, .returns = list_str}));

    Ref dict_str_any = rt::subscript((PyObject*)&PyDict_Type, {(PyObject*)&PyUnicode_Type, Any.get()});
    Ref config_ann = rt::union_of({T.get(), dict_str_any.get(), Py_None});
    Ref configure_type = rt::subscript(Callable.get(), {rt::list({config_ann.get()}).get(), Py_None});
    Ref get_type = rt::subscript(Callable.get(), {rt::list().get(), T.get()});
    Ref pair_type = rt::subscript((PyObject*)&PyTuple_Type, {configure_type.get(), get_type.get()});
    // `name` is keyword-only, so it is always passed by keyword, as component_io_capture does.
    m.set("build_content_capture_accessors",
          rt::function(m, "build_content_capture_accessors",
                       {{"default", ParamKind::Pos, {}, T},
                        {"name", ParamKind::KwOnly, {}, Ref::borrow((PyObject*)&PyUnicode_Type)}},
                       build_content_capture_accessors, rt::FnOptions{.doc = kBuildDoc, .returns = pair_type}));

    // The keyword values are typed with the base config because each keyword may name a different
    // domain.
    Ref any_config = rt::union_of({ContentCaptureConfig.get(), dict_str_any.get(), Py_None});
    Ref capture = rt::function(m, "capture_content", {{"domain_configs", ParamKind::VarKw, {}, any_config}},
                               rt::async_method<capture_content>,
                               rt::FnOptions{.doc = kCaptureContentDoc,
                                             .returns = rt::subscript(Iterator.get(), {Py_None})});
    // The exported name is the contextmanager wrapper; the raw generator function is not bound in
    // the module.
    m.set("capture_content", rt::call(contextmanager.get(), {capture.get()}));
}
