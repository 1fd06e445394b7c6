// tavo_core.schema.component: the Component base class and the `main` decorator.
#include "component/component.h"

namespace {

using namespace tavo::component;
using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::Param;
using rt::Ref;

// ---- main --------------------------------------------------------------------------------------

Ref main_decorator(Call& c) {
    // method may be a plain function or a classmethod or staticmethod wrapper. The coroutine test
    // needs the wrapped function, but the marker goes on the object as passed.
    PyObject* method = c[0];
    Ref func = Ref::borrow(method);
    if (PyObject_TypeCheck(method, &PyClassMethod_Type) || PyObject_TypeCheck(method, &PyStaticMethod_Type))
        func = rt::getattr(method, RT_ID("__func__"));
    Ref inspect = c.global(RT_ID("inspect"));
    // inspect is read from the module globals at call time. An async def passes, while a plain def
    // fails even if it returns a coroutine.
    Ref is_coro = rt::call_method(inspect.get(), RT_ID("iscoroutinefunction"), {func.get()});
    if (!rt::truthy(is_coro.get())) {
        // A callable without __name__ is reported as 'unknown'. %R shows the name's repr, e.g.
        // Main method 'handle' must be asynchronous.
        Ref name = rt::getattr_opt(func.get(), RT_ID("__name__"));
        if (!name) name = rt::str("unknown");
        rt::raise(PyExc_TypeError, "Main method %R must be asynchronous", name.get());
    }
    // For classmethod and staticmethod the marker lands on the wrapper itself. The same object is
    // returned, so the decorator never changes the kind of the class attribute.
    rt::setattr(method, RT_ID("__is_main__"), Py_True);
    return Ref::borrow(method);
}

// ---- class creation and the main method ---------------------------------------------------------

Ref component_init_subclass(Call& c) {
    PyObject* cls = c[0];
    PyObject* kwargs = c[1];
    // super() starts from Component, the class held in the shared state, so the hook reached is
    // the one after Component in the new class's MRO rather than this one again.
    Ref parent = rt::super(c.state<ComponentState>().cls.get(), cls);
    Ref hook = rt::getattr(parent.get(), RT_ID("__init_subclass__"));
    Ref no_args = rt::tuple({});
    // The parent hook gets the class keyword arguments unchanged and its result is dropped. When
    // the parent is object, any class keyword makes object.__init_subclass__ raise TypeError.
    Ref::steal(PyObject_Call(hook.get(), no_args.get(), kwargs));
    Ref resolver = c.global(RT_ID("MainMethodResolver"));
    // Validation runs after the parent hook, on the finished subclass. The resolver is read from
    // the module globals at each class creation.
    rt::call_method(resolver.get(), RT_ID("validate_class"), {cls});
    return rt::none();
}

// A new resolver is built for the class and asked to resolve. The lru_cache wrapper installed
// below keeps the result per class, so a later rebinding of MainMethodResolver does not affect
// classes already resolved.
Ref component_get_main(Call& c) {
    Ref resolver_cls = c.global(RT_ID("MainMethodResolver"));
    Ref resolver = rt::call(resolver_cls.get(), {c[0]});
    return rt::call_method(resolver.get(), RT_ID("resolve"));
}

}  // namespace

RT_MODULE(tavo_core_schema_component, "tavo_core.schema.component",
          "Defines the Component base class and the main decorator of executable units.") {
    m.bind_from("__future__", "annotations");
    // Each imported name becomes a module global, which the native methods read at call time
    // instead of capturing here.
    Ref inspect = m.bind_import("inspect");
    Ref logging = m.bind_import("logging");
    m.bind_import("warnings");
    Ref lru_cache = m.bind_from("functools", "lru_cache");
    m.bind_from("traceback", "format_exc");
    for (const char* name : {"TYPE_CHECKING", "Any", "Callable", "Self", "cast"}) m.bind_from("typing", name);
    Ref WeakValueDictionary = m.bind_from("weakref", "WeakValueDictionary");
    m.bind_from("pydantic", "BaseModel");
    m.bind_from("pydantic_core", "to_json");
    m.bind_from("tavo_core.logging", "LoggerManager");
    for (const char* name :
         {"ComponentIOCaptureConfig", "SpanAttribute", "get_component_io_capture_config", "get_tracer"})
        m.bind_from("tavo_core.observability", name);
    m.bind_from("tavo_core.schema.event", "Event");
    m.bind_from("tavo_core.schema.schema_generator", "generate_params_model");
    m.bind_from("tavo_core.schema.tool", "Tool");
    m.bind_from("tavo_core.schema.tool", "tool");
    for (const char* name : {"MethodSignature", "ParameterInfo", "ParameterKind", "RunProfile", "analyze_method"})
        m.bind_from("tavo_core.schema.utils.analyzer", name);
    m.bind_from("tavo_core.schema.utils.main_method_resolver", "MainMethodResolver");

    // Annotations are plain strings such as "Callable | None", so names like Lazy or EventEmitter
    // need no import here.
    auto text = [](const char* s) { return rt::str(s); };

    m.set("main", rt::function(m, "main", {{"method", ParamKind::Pos, {}, text("Callable")}}, main_decorator,
                               FnOptions{.doc = "Marks an asynchronous method as the main method of a component.\n\n"
                                                "Args:\n"
                                                "    method (Callable): The coroutine function to mark; a\n"
                                                "        `classmethod` or `staticmethod` wrapping one is marked\n"
                                                "        on the wrapper itself.\n\n"
                                                "Returns:\n"
                                                "    Callable: The same object, marked with `__is_main__`.\n\n"
                                                "Raises:\n"
                                                "    TypeError: If the method is not a coroutine function.",
                                         .returns = text("Callable")}));

    // lru_cache(maxsize=None) is unbounded. Each wrapped classmethod is keyed by the class, so
    // results, and references to the classes, are kept until the cache is cleared.
    Ref unbounded = rt::call(lru_cache.get(), {}, {{"maxsize", Py_None}});
    // The cache wraps the function and classmethod wraps the cache, in the same order as stacking
    // @classmethod over @lru_cache, so the cls argument becomes the cache key.
    auto cached_classmethod = [&](Ref fn) {
        Ref cached = rt::call(unbounded.get(), {fn.get()});
        return Ref::steal(PyClassMethod_New(cached.get()));
    };

    rt::ClassBuilder b(m, "Component");
    // One state object is shared by the class's closures. class_slot links its cls field to the
    // class being built, which __init_subclass__ needs for super(), and the method fields are
    // filled after build.
    Ref state = rt::make_state<ComponentState>();
    ComponentState& st = rt::state<ComponentState>(state.get());
    b.class_slot(state, st.cls);
    b.doc("An abstract base class for all components used throughout the Gen AI applications.\n\n"
          "Every instance of Component has access to class-level `_default_log_level` and `_logger`, as\n"
          "detailed below. For components that require high observability, it is recommended to set\n"
          "`_default_log_level` to `logging.INFO` or higher.\n\n"
          "A subclass declares its main method with the `@main` decorator (recommended), names it in the\n"
          "class attribute `__main_method__`, or overrides the deprecated `_run` method.\n\n"
          "The `run_profile` property serves pipeline tooling outside this package that analyses the input\n"
          "requirements of a component. It must not be overridden in a subclass and need not be documented\n"
          "in a subclass's own documentation.\n\n"
          "Attributes:\n"
          "    _default_log_level (int): The default log level of the component's instances and the level of\n"
          "        its lifecycle markers. Defaults to `logging.DEBUG`.\n"
          "    _logger (logging.Logger): The logger of the instance, named after its class.");
    // The level is logging.DEBUG as read at import. A subclass overrides this class attribute to
    // change the level of its instances and markers.
    b.attr("_default_log_level", rt::getattr(logging.get(), RT_ID("DEBUG")));
    // None means no global level is set, and per the log_level getter's docs instances then start
    // from _default_log_level.
    b.field("_global_log_level", text("int | None"), rt::none());
    // One WeakValueDictionary is created at import and shared, through the class attribute, by
    // every subclass that does not rebind it. An entry vanishes once its instance is
    // garbage-collected.
    b.field("_instances", text("WeakValueDictionary[int, Component]"), rt::call(WeakValueDictionary.get()));

    // The closure is the shared state, through which component_init_subclass finds Component for
    // super().
    b.method("__init_subclass__", {{"cls"}, {"kwargs", ParamKind::VarKw}}, component_init_subclass,
             FnOptions{.doc = "Validates the main-method declaration of each new subclass.", .closure = state});
    // get_main is cached per class, so the main method is resolved once for each class, and a None
    // result is cached like any other.
    Ref get_main = cached_classmethod(b.fn("get_main", {{"cls"}}, component_get_main,
                                           FnOptions{.doc = "Returns the main method of the class, resolved "
                                                            "once per class.\n\n"
                                                            "Returns:\n"
                                                            "    Callable | None: The main method, or None "
                                                            "when none can be determined.",
                                                     .returns = text("Callable | None")}));
    b.attr("get_main", get_main);
    // The input model is generated once per class as well. Per its docs a failed generation gives
    // None, which is then cached and not retried.
    Ref get_input_params_model =
        cached_classmethod(b.fn("_get_input_params_model", {{"cls"}}, component_get_input_params_model,
                                FnOptions{.doc = "Returns the input-parameter model of the class, generated once "
                                                 "per class.\n\n"
                                                 "A failed generation is logged with its traceback and gives None.",
                                          .returns = text("type[BaseModel] | None")}));
    b.attr("_get_input_params_model", get_input_params_model);
    // By default there are no constructor arguments and no instance caching, and the cache bound
    // is 256; None removes the bound.
    b.classmethod("to_dynamic",
                  {{"cls"},
                   {"init_kwargs", ParamKind::Pos, rt::none(), text("dict[str, object | Lazy[object]] | None")},
                   {"cache_instances", ParamKind::Pos, rt::boolean(false), text("bool")},
                   {"cache_size", ParamKind::Pos, rt::integer(256), text("int | None")}},
                  component_to_dynamic,
                  FnOptions{.doc =
                                "Returns a DynamicComponent that builds an instance of this class per invocation.\n\n"
                                "Args:\n"
                                "    init_kwargs (dict[str, object | Lazy[object]] | None, optional): Constructor "
                                "keyword\n"
                                "        arguments, literal values or `Lazy` bindings resolved from each "
                                "invocation's keyword\n"
                                "        arguments. Defaults to None.\n"
                                "    cache_instances (bool, optional): Reuse instances for equal resolved "
                                "constructor arguments.\n"
                                "        Defaults to False.\n"
                                "    cache_size (int | None, optional): The largest number of cached instances; "
                                "None for no\n"
                                "        bound. Defaults to 256.\n\n"
                                "Returns:\n"
                                "    DynamicComponent[Self]: The wrapper.\n\n"
                                "Raises:\n"
                                "    TypeError: If the class is Component itself, or an argument is invalid.",
                            .returns = text("DynamicComponent[Self]")});
    // A property with only a getter, so assigning input_params on an instance raises
    // AttributeError.
    b.attr("input_params",
           rt::call((PyObject*)&PyProperty_Type,
                    {b.fn("input_params", {{"self"}}, component_input_params,
                          FnOptions{.doc = "The input-parameter model of the component's class, or None.\n\n"
                                           "Build it from the keyword arguments of `run` to validate them first.",
                                    .closure = state,
                                    .returns = text("type[BaseModel] | None")})
                         .get()}));

    {
        Ref fget = b.fn("log_level", {{"self"}}, component_log_level_get,
                        FnOptions{.doc = "The log level of the instance.\n\n"
                                         "Starts at the global level when one is set, else at the class's "
                                         "`_default_log_level`.",
                                  .returns = text("int")});
        Ref fset = b.fn("log_level", {{"self"}, {"level", ParamKind::Pos, {}, text("int")}}, component_log_level_set,
                        FnOptions{.doc = "Sets the log level of the instance and of its logger.\n\n"
                                         "Raises:\n"
                                         "    ValueError: If the level has no registered name."});
        // The getter and setter share the name log_level and form a single property on the class.
        b.attr("log_level", rt::call((PyObject*)&PyProperty_Type, {fget.get(), fset.get()}));
    }
    b.classmethod("set_global_log_level", {{"cls"}, {"level", ParamKind::Pos, {}, text("int")}},
                  component_set_global_log_level,
                  FnOptions{.doc = "Sets one log level for all existing and future component instances.\n\n"
                                   "Levels set on single instances are discarded.\n\n"
                                   "Raises:\n"
                                   "    ValueError: If the level has no registered name.",
                            .returns = text("None")});
    b.staticmethod("_validate_log_level", {{"level", ParamKind::Pos, {}, text("int")}}, component_validate_log_level,
                   FnOptions{.doc = "Refuses a level that is not an integer with a registered level name.\n\n"
                                    "Raises:\n"
                                    "    ValueError: If the level is not a valid logging level.",
                             .returns = text("None")});
    // The property object is held outside the block because the shared state records it after
    // build.
    Ref logger_property;
    {
        Ref fget = b.fn("_logger", {{"self"}}, component_logger_get,
                        FnOptions{.doc = "The logger of the instance, named after its class and set to its level.",
                                  .returns = text("logging.Logger")});
        Ref fset = b.fn("_logger", {{"self"}, {"logger", ParamKind::Pos, {}, text("logging.Logger")}},
                        component_logger_set,
                        FnOptions{.doc = "Replaces the logger of the instance, setting it to the instance's level.\n\n"
                                         "Raises:\n"
                                         "    TypeError: If the logger is not a `logging.Logger`."});
        logger_property = rt::call((PyObject*)&PyProperty_Type, {fget.get(), fset.get()});
        b.attr("_logger", logger_property);
    }

    Ref any_kwargs = text("Any");
    // run is an async method whose closure is the shared state. Through that state it reaches the
    // members recorded at the end of module init.
    b.method("run", {{"self"}, {"kwargs", ParamKind::VarKw, {}, any_kwargs}}, rt::async_method<component_run>,
             FnOptions{.doc = "Runs the component: awaits its main method with the given keyword arguments.\n\n"
                              "The run is traced in one span named after the class, with the selected inputs\n"
                              "and the output recorded when component input/output capture asks for them.\n"
                              "Start and finish markers are logged at the class's default log level when the\n"
                              "logger is enabled for it, and emitted as events through `event_emitter` when one\n"
                              "is passed; the emitter also reaches the main method.\n\n"
                              "Args:\n"
                              "    **kwargs (Any): The keyword arguments of the main method.\n\n"
                              "Returns:\n"
                              "    Any: The result of the main method.",
                       .is_async = true,
                       .closure = state,
                       .returns = text("Any")});
    // _execute_main is built with fn and installed with attr, so the same function object is still
    // at hand for the shared state after build.
    Ref execute_main = b.fn("_execute_main", {{"self"}, {"kwargs", ParamKind::VarKw, {}, any_kwargs}},
                            rt::async_method<component_execute_main>,
                            FnOptions{.doc = "Awaits the resolved main method, or the deprecated `_run` method.",
                                      .is_async = true,
                                      .closure = state,
                                      .returns = text("Any")});
    b.attr("_execute_main", execute_main);
    // Built and kept the same way as _execute_main, since the shared state records it too.
    Ref capture_input =
        b.fn("_capture_span_input",
             {{"self"},
              {"span", ParamKind::Pos, {}, text("Any")},
              {"kwargs", ParamKind::Pos, {}, text("dict[str, Any]")},
              {"config", ParamKind::Pos, {}, text("ComponentIOCaptureConfig")}},
             component_capture_span_input,
             FnOptions{.doc = "Records the selected input keyword arguments on the span when capture asks for them.",
                       .returns = text("None")});
    b.attr("_capture_span_input", capture_input);
    Ref capture_output = b.fn("_capture_span_output",
                              {{"self"},
                               {"span", ParamKind::Pos, {}, text("Any")},
                               {"output", ParamKind::Pos, {}, text("Any")},
                               {"config", ParamKind::Pos, {}, text("ComponentIOCaptureConfig")}},
                              component_capture_span_output,
                              FnOptions{.doc = "Records the output on the span when capture asks for it.",
                                        .returns = text("None")});
    b.attr("_capture_span_output", capture_output);
    // The selector is a bool or a list of names, as annotated.
    b.method("_select_span_input",
             {{"self"},
              {"kwargs", ParamKind::Pos, {}, text("dict[str, Any]")},
              {"selector", ParamKind::Pos, {}, text("bool | list[str]")}},
             component_select_span_input,
             FnOptions{.doc = "Chooses the input keyword arguments to record; `event_emitter` is never recorded.\n\n"
                              "Names in a list selector that the main method does not declare are reported once\n"
                              "per call and left out.",
                       .returns = text("dict[str, Any]")});
    // Cached per class. A None result, meaning the main method takes arbitrary keyword arguments,
    // is cached like any other.
    b.attr("_main_method_param_names",
           cached_classmethod(b.fn("_main_method_param_names", {{"cls"}}, component_main_method_param_names,
                                   FnOptions{.doc = "Returns the parameter names of the main method, or None when "
                                                    "it takes arbitrary keyword arguments.",
                                             .returns = text("set[str] | None")})));

    // should_process and should_log are keyword-only with no defaults, so every call must pass
    // both by name.
    Ref emit_lifecycle_event =
        b.fn("_emit_lifecycle_event",
             {{"self"},
              {"event_message", ParamKind::Pos, {}, text("str")},
              {"event_emitter", ParamKind::Pos, {}, text("EventEmitter | None")},
              {"should_process", ParamKind::KwOnly, {}, text("bool")},
              {"should_log", ParamKind::KwOnly, {}, text("bool")}},
             rt::async_method<component_emit_lifecycle_event>,
             FnOptions{.doc = "Logs and emits one lifecycle marker when the run processes markers.",
                       .is_async = true,
                       .closure = state,
                       .returns = text("None")});
    b.attr("_emit_lifecycle_event", emit_lifecycle_event);
    // With the arguments left as None, per its docs, the name falls back to the class name and the
    // description to the main method's cleaned docstring.
    b.method("as_tool",
             {{"self"},
              {"name", ParamKind::Pos, rt::none(), text("str | None")},
              {"description", ParamKind::Pos, rt::none(), text("str | None")},
              {"title", ParamKind::Pos, rt::none(), text("str | None")}},
             component_as_tool,
             FnOptions{.doc = "Converts the component's main method, bound to this instance, into a Tool.\n\n"
                              "Invoking the tool calls the main method directly, without the span, markers and\n"
                              "capture of `run`.\n\n"
                              "Args:\n"
                              "    name (str | None): The tool name. Defaults to the class name.\n"
                              "    description (str | None): The tool description. Defaults to the main\n"
                              "        method's cleaned docstring.\n"
                              "    title (str | None): The display name of the tool. Defaults to None.\n\n"
                              "Returns:\n"
                              "    Tool: The tool.\n\n"
                              "Raises:\n"
                              "    RuntimeError: If the component declares no main method with `@main` or\n"
                              "        `__main_method__`.",
                       .returns = text("Tool")});
    // The default body does nothing and returns None. It is async so that overrides can await
    // their own releases.
    b.method("release_resources", {{"self"}}, rt::async_method<rt::returns_none>,
             FnOptions{.doc = "Releases the resources held by the component; does nothing by default.\n\n"
                              "Override it in a component that holds a resource (an invoker, a nested\n"
                              "component, a pipeline) to release it.",
                       .is_async = true,
                       .returns = text("None")});
    b.method("_capture_span_content",
             {{"self"},
              {"span", ParamKind::Pos, {}, text("Any")},
              {"attribute", ParamKind::Pos, {}, text("str")},
              {"content", ParamKind::Pos, {}, text("Any")},
              {"config", ParamKind::Pos, {}, text("ComponentIOCaptureConfig")}},
             component_capture_span_content,
             FnOptions{.doc = "Serialises one captured value and records it on the span within the size limit.\n\n"
                              "A value that cannot be serialised, or whose JSON is too long, is skipped with a\n"
                              "warning.",
                       .returns = text("None")});
    b.method("_serialize_trace_content", {{"self"}, {"content", ParamKind::Pos, {}, text("Any")}},
             component_serialize_trace_content,
             FnOptions{.doc = "Returns the compact JSON text of captured content.\n\n"
                              "Override it to redact, summarise or convert types of your own.",
                       .returns = text("str")});
    // Unlike _emit_lifecycle_event, event_emitter defaults to None and should_log to True, so a
    // call may pass only the message.
    Ref log_io_event = b.fn("_log_io_event",
                            {{"self"},
                             {"event_message", ParamKind::Pos, {}, text("str")},
                             {"event_emitter", ParamKind::Pos, rt::none(), text("EventEmitter | None")},
                             {"should_log", ParamKind::KwOnly, rt::boolean(true), text("bool")}},
                            rt::async_method<component_log_io_event>,
                            FnOptions{.doc = "Logs a message and emits it as an `Event` through the emitter, if any.",
                                      .is_async = true,
                                      .closure = state,
                                      .returns = text("None")});
    b.attr("_log_io_event", log_io_event);
    // The base body raises NotImplementedError, so only a subclass that overrides _run can use it
    // as its entry.
    b.method("_run", {{"self"}, {"kwargs", ParamKind::VarKw, {}, any_kwargs}}, rt::async_method<rt::not_implemented>,
             FnOptions{.doc = "The deprecated entry method of components that declare no main method.\n\n"
                              "Raises:\n"
                              "    NotImplementedError: Always, unless a subclass overrides it.",
                       .is_async = true,
                       .returns = text("Any")});
    // A read-only property over the analysed profile; the analysis itself is cached per class by
    // _analyze_run_method.
    b.attr("run_profile",
           rt::call((PyObject*)&PyProperty_Type,
                    {b.fn("run_profile", {{"self"}}, component_run_profile,
                          FnOptions{.doc = "The profile of the class's `_run`: the keys it reads from `kwargs` and\n"
                                           "the signatures of the callables it passes them to whole.\n\n"
                                           "Read by pipeline tooling; do not override it.",
                                    .returns = text("RunProfile")})
                         .get()}));
    // Here lru_cache wraps the function directly, so it uses functools' default bound of 128
    // entries instead of the unbounded cache above. Past 128 classes, the least recently used
    // analyses are dropped and redone on demand.
    b.attr("_analyze_run_method",
           Ref::steal(PyClassMethod_New(
               rt::call(lru_cache.get(),
                        {b.fn("_analyze_run_method", {{"cls"}}, component_analyze_run_method,
                              FnOptions{.doc = "Analyses the class's `_run` once per class; a failure warns and "
                                               "gives an empty profile.",
                                        .returns = text("RunProfile")})
                             .get()})
                   .get())));
    b.classmethod("_get_method_signature", {{"cls"}, {"method_name", ParamKind::Pos, {}, text("str")}},
                  component_get_method_signature,
                  FnOptions{.doc = "Returns the signature record of a callable named in the run profile.\n\n"
                                   "A name qualified with another class, or found nowhere, gives the empty "
                                   "signature.",
                            .returns = text("MethodSignature")});
    // A static method cached by function name, with the same default bound of 128. A result, None
    // included, is reused for as long as its name stays in the cache.
    b.attr("_find_global_function",
           Ref::steal(PyStaticMethod_New(
               rt::call(lru_cache.get(),
                        {b.fn("_find_global_function", {{"func_name", ParamKind::Pos, {}, text("str")}},
                              component_find_global_function,
                              FnOptions{.doc = "Returns a callable of that name among this module's globals or "
                                               "the modules among them, or None.",
                                        .returns = text("Callable | None")})
                             .get()})
                   .get())));
    // Static, so it can build the record from any callable without a class.
    b.staticmethod("_create_method_signature", {{"method", ParamKind::Pos, {}, text("Callable")}},
                   component_create_method_signature,
                   FnOptions{.doc = "Builds the signature record of a callable; a leading `self` is left out.",
                             .returns = text("MethodSignature")});
    // What the compiler records for a class body: the `self.<name>` its methods assign. Stays last.
    b.attr("__static_attributes__", rt::tuple({RT_ID("_log_level"), RT_ID("_logger_instance")}));
    // build creates the class. The state's method fields below are then set from the same objects
    // installed on it.
    b.build();

    // The members run() calls directly while a class keeps them.
    st.execute_main = execute_main;
    st.emit_lifecycle_event = emit_lifecycle_event;
    st.log_io_event = log_io_event;
    st.get_main = get_main;
    // The classmethod's __func__ is its lru_cache wrapper, and the state keeps both objects.
    st.get_main_cached = rt::getattr(get_main.get(), RT_ID("__func__"));
    st.get_input_params_model = get_input_params_model;
    // Kept in the same pair form as get_main: the classmethod and its cached inner function.
    st.get_input_params_model_cached = rt::getattr(get_input_params_model.get(), RT_ID("__func__"));
    // The exact property object installed as _logger, so the state refers to that instance rather
    // than a lookup result.
    st.logger_property = logger_property;
    st.capture_input = capture_input;
    // Both capture functions are recorded as the objects installed on the class, for run to reach
    // through the state.
    st.capture_output = capture_output;
}
