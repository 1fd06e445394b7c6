// tavo_core.logging: the log modes, their handlers and formatter, and the process-wide LoggerManager.
#include "runtime/dict_walk.h"
#include "runtime/classes.h"
#include "runtime/with.h"
#include "runtime/iter.h"
#include "runtime/traceback.h"

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Param;
using rt::Ref;

// ---- small helpers ------------------------------------------------------------------------------

/// The class a method was defined in, from the cell its class builder filled.
PyObject* own_class(Call& c) { return c.state<rt::ClassCell>().cls.get(); }

/// `super().<name>` as a zero-argument super in a method of `cls` would find it for `self`, without
/// building a super object: the attribute of the next class in `type(self).__mro__`, bound. The class and
/// its MRO are held as super() holds them: a look-up in a class dict may run Python code (a key of another
/// type compares itself with the name) that gives the object a new class or the class a new MRO.
Ref super_attr(PyObject* cls, PyObject* self, PyObject* name) {
    // The start class is held the way super() holds `type(self)`: it is both where the MRO comes
    // from and the owner passed to a found descriptor's `__get__`.
    Ref start = Ref::borrow((PyObject*)Py_TYPE(self));
    PyObject* mro_now = ((PyTypeObject*)start.get())->tp_mro;
    // A type whose MRO is not set yet is left to a real super object, which handles that case
    // itself.
    if (!mro_now) return rt::getattr(rt::super(cls, self).get(), name);
    // The tuple is held by its own reference, so a class-dict look-up that gives the type a new
    // MRO cannot free the tuple still being walked.
    Ref mro = Ref::borrow(mro_now);
    const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    // After the scan, `i` is the index of `cls` in the MRO, or `n` when `cls` is absent; then the
    // loop below finds nothing and super() reports the failure.
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.get(), i) != cls) i++;
    // The search starts after `cls`. For a TextRichHandler whose MRO is (TextRichHandler,
    // RichHandler, Handler, …), the first hit for "emit" comes from RichHandler.
    for (i++; i < n; i++) {
        // PyType_GetDict returns a new reference, which the Ref takes over.
        Ref d = Ref::steal(PyType_GetDict((PyTypeObject*)PyTuple_GET_ITEM(mro.get(), i)));
        PyObject* found;
        // PyDict_GetItemRef returns -1 on error, 0 with `found` null when the key is absent, and 1
        // with a new reference when it is present.
        if (PyDict_GetItemRef(d.get(), name, &found) < 0) rt::throw_error();
        if (!found) continue;
        Ref attr = Ref::steal(found);
        // A function found in a base dict has `tp_descr_get`, so it is bound to `self` and comes
        // back as a bound method. A plain class attribute has no getter and is returned as it is.
        descrgetfunc get = Py_TYPE(found)->tp_descr_get;
        if (!get) return attr;
        return Ref::steal(get(found, self, start.get()));
    }
    // Not found: let super() raise its own AttributeError.
    return rt::getattr(rt::super(cls, self).get(), name);
}

/// Calls `fn` on each item of an iterable.
template <class F>
void for_each(PyObject* iterable, F&& fn) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    // The loop ends when rt::next yields an empty Ref. Each item is held while `fn` runs, so `fn`
    // may drop the container's own reference to it.
    while (rt::Ref held = rt::next(it.get())) {
        fn(held.get());
    }
}

/// `mapping.get(key, default)` with the dict fast path.
Ref get_item(PyObject* mapping, PyObject* key, PyObject* def) {
    // Only an exact dict takes the direct look-up. A dict subclass or other mapping goes through
    // its own `get`, so an override of `get` is honoured.
    if (PyDict_CheckExact(mapping)) {
        PyObject* v;
        if (PyDict_GetItemRef(mapping, key, &v) < 0) rt::throw_error();
        // A missing key returns the default as a new reference, which matches what the generic
        // `get` call gives back.
        return v ? Ref::steal(v) : Ref::borrow(def);
    }
    Ref get = rt::getattr(mapping, RT_ID("get"));
    return rt::call(get.get(), {key, def});
}

/// `TEXT_COLOR_MAP.get(record.levelno, "white")`, the map read from the module now.
Ref level_color(Call& c, PyObject* record) {
    // The map is fetched from the module globals on each record, so rebinding TEXT_COLOR_MAP takes
    // effect from the next record on.
    Ref colors = c.global(RT_ID("TEXT_COLOR_MAP"));
    Ref levelno = rt::getattr(record, RT_ID("levelno"));
    static PyObject* white = rt::intern("white");
    // Example: a WARNING record has levelno 30, which is a key of the module's map, so "yellow"
    // comes back. A custom level such as 25 is not a key and gives "white".
    return get_item(colors.get(), levelno.get(), white);
}

/// `text.replace(RICH_CLOSE_TAG, "\\" + RICH_CLOSE_TAG)`: a literal "[/" in the text must not close the
/// colour markup around it.
Ref escape_close_tag(Call& c, PyObject* text) {
    Ref tag = c.global(RT_ID("RICH_CLOSE_TAG"));
    // When the module's tag has been rebound to a non-str value, the generic `+` and `replace`
    // calls are used, so the result and any error match the Python expression.
    if (!PyUnicode_Check(tag.get())) {
        Ref escaped = Ref::steal(PyNumber_Add(RT_ID("\\"), tag.get()));
        return rt::call_method(text, RT_ID("replace"), {tag.get(), escaped.get()});
    }
    // PyUnicode_Contains returns -1 on error, 0 when the tag is absent and 1 when it is present.
    int found = PyUnicode_Contains(text, tag.get());
    if (found < 0) rt::throw_error();
    // Text without the tag is returned as the same object, and no new string is built.
    if (!found) return Ref::borrow(text);
    Ref escaped = Ref::steal(PyUnicode_Concat(RT_ID("\\"), tag.get()));
    // A count of -1 replaces every occurrence. Example: "a[/b[/" becomes "a\[/b\[/".
    return Ref::steal(PyUnicode_Replace(text, tag.get(), escaped.get(), -1));
}

/// What a handler's `except Exception: self.handleError(record)` does: `handleError` reads the handled
/// exception and walks its traceback up to the logging call, so the exception is made the handled one
/// and given the frame of the code that called emit, outside emit's own entry (guarded_emit), so that
/// the walk starts from a frame that has callers.
void report_to_handle_error(PyObject* handler, PyObject* record, rt::Error& e) {
    PyObject* exc = e.value();
    // PyEval_GetFrame is null when no Python frame is running. The exception then keeps only the
    // traceback it already has.
    if (PyFrameObject* frame = PyEval_GetFrame()) {
        // PyTraceBack_Here adds an entry only to the currently raised exception. So the exception
        // is raised for that one call, then taken back, and the extra reference is released.
        PyErr_SetRaisedException(Py_NewRef(exc));
        PyTraceBack_Here(frame);
        Py_DECREF(PyErr_GetRaisedException());
    }
    // The previously handled exception, which may be null, is saved and restored on both paths, so
    // the caller's own `except` state is unchanged after handleError.
    Ref previous = Ref::steal_or_null(PyErr_GetHandledException());
    PyErr_SetHandledException(exc);
    Ref result = Ref::steal_or_null(PyObject_CallMethodOneArg(handler, RT_ID("handleError"), record));
    // An error from handleError is taken out before the handled exception is restored, then raised
    // again afterwards.
    PyObject* raised = result ? nullptr : PyErr_GetRaisedException();
    PyErr_SetHandledException(previous.get());
    if (raised) {
        PyErr_SetRaisedException(raised);
        rt::throw_error();
    }
}

/// The handlers' catch clause: RecursionError and exceptions not derived from Exception propagate;
/// every other error of a badly formed log call is reported, and the logging call returns normally.
/// `c` is the call of `emit(self, record)`, whose entry the reported traceback shows.
template <class F>
void guarded_emit(const Call& c, F&& body) {
    try {
        rt::traced(c.function(), body);
    } catch (rt::Error& e) {
        // A RecursionError, and anything derived only from BaseException, such as
        // KeyboardInterrupt or SystemExit, leaves the logging call unchanged.
        if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
        // `c[0]` is the handler and `c[1]` is the record of the emit call.
        report_to_handle_error(c[0], c[1], e);
    }
}

/// `copy.copy(record)`: a record subclass copies as its own copy protocol says (`__copy__`, `__reduce_ex__`,
/// slots).
Ref copy_record(PyObject* record) {
    Ref copy = rt::import("copy");
    return rt::call_method(copy.get(), RT_ID("copy"), {record});
}

// ---- TextRichHandler ----------------------------------------------------------------------------

Ref text_handler_emit(Call& c) {
    PyObject* self = c[0];
    PyObject* record = c[1];
    guarded_emit(c, [&] {
        // The colour is read from the caller's record, so it follows the record's own levelno.
        Ref color = level_color(c, record);
        Ref name = rt::getattr(record, RT_ID("name"));
        // getMessage already merges `args` into `msg`, so the text put on the copy is final.
        Ref message = rt::call_method(record, RT_ID("getMessage"));
        Ref msg = escape_close_tag(c, message.get());
        // Other handlers of the same logger get the record as the caller made it: only a copy carries
        // the markup.
        Ref styled = Ref::steal(PyUnicode_FromFormat("[%S][%S] %S[/]", color.get(), name.get(), msg.get()));
        Ref copy = copy_record(record);
        rt::setattr(copy.get(), RT_ID("msg"), styled.get());
        // With `args` set to None, formatting the copy does not apply `%` a second time to the
        // already merged message.
        rt::setattr(copy.get(), RT_ID("args"), Py_None);
        // The parent RichHandler's emit receives the styled copy and renders the markup, since the
        // manager builds this handler with `markup=True`.
        Ref emit = super_attr(own_class(c), self, RT_ID("emit"));
        rt::call(emit.get(), {copy.get()});
    });
    return rt::none();
}

// ---- SimpleRichHandler --------------------------------------------------------------------------

Ref simple_handler_init(Call& c) {
    PyObject* self = c[0];
    Ref init = super_attr(own_class(c), self, RT_ID("__init__"));
    // The positional tuple `c[1]` and the keyword dict `c[2]` go to StreamHandler.__init__
    // unchanged. That call must come first, because it sets the `stream` attribute read below.
    Ref r = Ref::steal(PyObject_Call(init.get(), c[1], c[2]));
    Ref Console = c.global(RT_ID("Console"));
    Ref stream = rt::getattr(self, RT_ID("stream"));
    // The Console writes to the same stream the StreamHandler chose, sys.stderr by default, so the
    // colours go where plain output would go.
    Ref console = rt::call(Console.get(), {}, {{"file", stream.get()}});
    rt::setattr(self, RT_ID("console"), console.get());
    return rt::none();
}

Ref simple_handler_emit(Call& c) {
    PyObject* self = c[0];
    PyObject* record = c[1];
    guarded_emit(c, [&] {
        Ref color = level_color(c, record);
        // `self.format` uses the formatter the manager set on this handler, such as the SIMPLE
        // `%`-style format.
        Ref line = rt::call_method(self, RT_ID("format"), {record});
        Ref msg = escape_close_tag(c, line.get());
        // Example: colour "red" and the formatted line L give "[red]L[/]", with every "[/" inside
        // L already escaped.
        Ref styled = Ref::steal(PyUnicode_FromFormat("[%S]%S[/]", color.get(), msg.get()));
        Ref console = rt::getattr(self, RT_ID("console"));
        Ref print = rt::getattr(console.get(), RT_ID("print"));
        // `markup=True` turns the colour tags into styles. `highlight=False` keeps Rich from
        // restyling numbers or other patterns inside the line.
        rt::call(print.get(), {styled.get()}, {{"markup", Py_True}, {"highlight", Py_False}});
    });
    return rt::none();
}

// ---- AppJSONFormatter ---------------------------------------------------------------------------

Ref json_formatter_init(Call& c) {
    PyObject* self = c[0];
    Ref init = super_attr(own_class(c), self, RT_ID("__init__"));
    // `c[1]` holds the positional arguments and `c[4]` the remaining keywords. The two
    // keyword-only arguments, `c[2]` and `c[3]`, are kept out of what JsonFormatter receives.
    Ref r = Ref::steal(PyObject_Call(init.get(), c[1], c[4]));
    // The field table and lock are stored as passed. The manager passes its class-level dict and
    // lock, so fields registered later reach this formatter without a rebuild.
    rt::setattr(self, RT_ID("_json_fields"), c[2]);
    rt::setattr(self, RT_ID("_json_fields_lock"), c[3]);
    return rt::none();
}

/// Walks `map` as a for statement over `map.items()` (`fn(key, value)`, rt::for_each_item) or
/// `map.values()` (`fn(value)`) does: a plain dict in place, each entry held while `fn` runs code that
/// may change the dict, with its iterator's RuntimeErrors (rt::walk_dict); any other mapping by its own
/// view's iterator.
template <bool Items, class F>
void walk_map(PyObject* map, F&& fn) {
    if constexpr (Items) {
        rt::for_each_item(map, fn);
    } else if (PyDict_CheckExact(map)) {
        // Returning true makes rt::walk_dict go on to the next entry.
        rt::walk_dict(map, [&](PyObject*, PyObject* value) {
            fn(value);
            return true;
        });
    } else {
        // Any mapping other than an exact dict is walked through its own `values()` view.
        Ref view = rt::call_method(map, RT_ID("values"));
        Ref it = Ref::steal(PyObject_GetIter(view.get()));
        if (!it) rt::throw_error();
        while (Ref item = rt::next(it.get())) fn(item.get());
    }
}

/// The "error" object of `record`, or null when none of its values is true: every target of the error
/// field map, empty unless its source in `record` is true. Reading a source runs the record's code (a key
/// compared with the name, a mapping's `get`), which may change the map.
Ref error_payload(Call& c, PyObject* record) {
    // Every target is first set to the empty text, so the payload always has the same keys in map
    // order. With the module's map, that is {"message": "", "stacktrace": "", "code": ""}.
    Ref payload = rt::dict();
    Ref field_map = c.global(RT_ID("JSON_ERROR_FIELDS_MAP"));
    // Setting an exact-str key in a fresh dict runs no Python code. Once a target of another type
    // is seen, its hash or comparison may have run code.
    bool plain = PyDict_CheckExact(field_map.get());  // true while no Python code has run
    walk_map<false>(field_map.get(), [&](PyObject* target) {
        plain = plain && PyUnicode_CheckExact(target);
        rt::check(PyDict_SetItem(payload.get(), target, RT_ID("")));
    });
    // The map is read from the module again, unless nothing could have rebound it since.
    if (!plain) field_map = c.global(RT_ID("JSON_ERROR_FIELDS_MAP"));
    bool stored = false;
    walk_map<true>(field_map.get(), [&](PyObject* source, PyObject* target) {
        Ref value = rt::mapping_get(record, source);
        // A false source value, such as None, 0 or "", leaves that target at the empty text.
        if (!rt::truthy(value.get())) return;
        rt::check(PyDict_SetItem(payload.get(), target, value.get()));
        stored = true;
    });
    // An empty Ref tells the caller to add no "error" key at all.
    if (!stored) return Ref();  // every value is the empty text
    // any(error_payload.values()): a value's __bool__ may change the dict, as for its iterator.
    bool any = false;
    // The walk stops at the first true value, because returning false ends rt::walk_dict. Example:
    // only `exc_info` is set, so "message" holds its text and the payload is returned.
    rt::walk_dict(payload.get(), [&](PyObject*, PyObject* value) { return !(any = rt::truthy(value)); });
    return any ? payload : Ref();
}

Ref json_formatter_process_log_record(Call& c) {
    PyObject* self = c[0];
    Ref process = super_attr(own_class(c), self, RT_ID("process_log_record"));
    // The parent's processed record is the base that is extended below.
    Ref record = rt::call(process.get(), {c[1]});

    // The result is always a new exact dict. A dict is copied, and any other mapping is merged
    // into a fresh one, so the parent's returned object is never modified.
    Ref logged = PyDict_CheckExact(record.get()) ? Ref::steal(PyDict_Copy(record.get())) : rt::dict();
    if (!PyDict_CheckExact(record.get())) rt::check(PyDict_Merge(logged.get(), record.get(), 1));

    // PyDict_SetItem replaces any "error" key the record already had with the grouped payload.
    if (Ref payload = error_payload(c, record.get()))
        rt::check(PyDict_SetItem(logged.get(), RT_ID("error"), payload.get()));

    // Only the copy of the field table is made under the lock; factories run outside it.
    Ref lock = rt::getattr(self, RT_ID("_json_fields_lock"));
    // The pairs as list(fields.items()) takes them, held here: the factories run any code.
    std::vector<Ref> snapshot;
    bool taken = false;
    // This is the lock that register_global_json_field holds while it stores a factory, so a
    // snapshot never sees a table in the middle of a change.
    rt::with_cm(lock.get(), [&] {
        Ref fields = rt::getattr(self, RT_ID("_json_fields"));
        if (PyDict_CheckExact(fields.get())) {
            snapshot.reserve((size_t)PyDict_GET_SIZE(fields.get()));
            Py_ssize_t pos = 0;
            PyObject *name, *factory;
            while (PyDict_Next(fields.get(), &pos, &name, &factory)) snapshot.push_back(rt::tuple({name, factory}));
        } else {
            Ref items = rt::call_method(fields.get(), RT_ID("items"));
            snapshot = rt::items_of(items.get());
        }
        taken = true;
    });
    // `taken` stays false only when the body raised and the lock's `__exit__` still let with_cm
    // return normally.
    if (!taken) return logged;  // the lock's __exit__ suppressed an error: no fields to add

    for (const Ref& pair : snapshot) {
        // Each pair is unpacked as `for name, factory in …` would unpack it, including its error
        // for a pair that does not have two items.
        Ref fields = rt::unpack(pair.get(), 2);
        PyObject* name = PyTuple_GET_ITEM(fields.get(), 0);
        PyObject* value = PyObject_CallNoArgs(PyTuple_GET_ITEM(fields.get(), 1));
        if (!value) {
            // A failing factory loses only its own field.
            if (PyErr_ExceptionMatches(PyExc_Exception)) {
                PyErr_Clear();
                continue;
            }
            rt::throw_error();
        }
        Ref held = Ref::steal(value);
        int present = rt::check(PyDict_Contains(logged.get(), name));
        // Keys already in the record win. Example: when the record has "user": "a" and a factory
        // is registered for "user", the record keeps "a".
        if (!present) rt::check(PyDict_SetItem(logged.get(), name, held.get()));
    }
    return logged;
}

// ---- LoggerManager ------------------------------------------------------------------------------

Ref manager_new(Call& c) {
    PyObject* cls = c[0];
    // The class lock is a threading.Lock, which is not reentrant. _initialize_root_logger runs
    // while it is held, so that code must not call methods that acquire it again, such as
    // add_handler or add_filter.
    Ref lock = rt::getattr(cls, RT_ID("_lock"));
    Ref result;
    rt::with_cm(lock.get(), [&] {
        Ref instance = rt::getattr(cls, RT_ID("_instance"));
        if (instance.is_none()) {
            // The base `__new__` receives only `cls`. Since the signature takes only `cls`,
            // LoggerManager() accepts no arguments.
            Ref base_new = rt::getattr(rt::super(own_class(c), cls).get(), RT_ID("__new__"));
            Ref obj = rt::call(base_new.get(), {cls});
            // `_instance` is stored before initialisation runs, and it is reset to None if
            // initialisation raises.
            rt::setattr(cls, RT_ID("_instance"), obj.get());
            try {
                rt::call_method(cls, RT_ID("_initialize_root_logger"));
            } catch (rt::Error&) {
                // A failed first initialisation leaves no singleton behind: the next construction
                // starts over instead of handing out a half-configured manager.
                if (PyObject_SetAttr(cls, RT_ID("_instance"), Py_None) < 0) PyErr_Clear();
                throw;
            }
        }
        // Each call returns the stored singleton read back from the class, whether it was just
        // made or already existed.
        result = rt::getattr(cls, RT_ID("_instance"));
    });
    return result;
}

Ref manager_initialize_root_logger(Call& c) {
    PyObject* cls = c[0];
    Ref os = c.global(RT_ID("os"));
    Ref logging = c.global(RT_ID("logging"));
    Ref LogMode = c.global(RT_ID("LogMode"));
    Ref text_mode = rt::getattr(LogMode.get(), RT_ID("TEXT"));

    Ref key = c.global(RT_ID("LOG_FORMAT_KEY"));
    // The default is the LogMode.TEXT member itself, so `.lower()` is called on it when LOG_FORMAT
    // is unset. Upper-case values such as "JSON" are lowered before the look-up.
    Ref raw = rt::call_method(os.get(), RT_ID("getenv"), {key.get(), text_mode.get()});
    Ref log_format = rt::call_method(raw.get(), RT_ID("lower"));
    Ref format_map = c.global(RT_ID("LOG_FORMAT_MAP"));
    // Only keys of LOG_FORMAT_MAP are accepted. Example: LOG_FORMAT=xml gives "xml", which is not
    // a key, so text mode is stored.
    bool known = rt::check(PySequence_Contains(format_map.get(), log_format.get())) != 0;
    rt::setattr(cls, RT_ID("_log_mode"), known ? log_format.get() : text_mode.get());

    Ref root = rt::call_method(logging.get(), RT_ID("getLogger"));
    rt::setattr(cls, RT_ID("_root_logger"), root.get());
    Ref root_handlers = rt::getattr(root.get(), RT_ID("handlers"));
    // list.clear empties the root logger's handler list in place, without calling removeHandler or
    // close on the handlers it drops.
    rt::call_method(root_handlers.get(), RT_ID("clear"));

    // `_json_fields` must exist before `_build_formatter` runs, because the JSON formatter
    // receives this dict object.
    Ref fields = rt::dict();
    rt::setattr(cls, RT_ID("_json_fields"), fields.get());
    Ref filters = rt::list();
    rt::setattr(cls, RT_ID("_filters"), filters.get());

    // With its defaults, `_build_formatter` uses the stored mode's format and DEFAULT_DATE_FORMAT.
    Ref formatter = rt::call_method(cls, RT_ID("_build_formatter"));
    rt::setattr(cls, RT_ID("_formatter"), formatter.get());

    Ref mode = rt::getattr(cls, RT_ID("_log_mode"));
    Ref simple_mode = rt::getattr(LogMode.get(), RT_ID("SIMPLE"));
    Ref handler;
    // Text mode renders the colour tags through `markup=True`. NullHighlighter keeps Rich from
    // colouring the message text itself.
    if (rt::check(PyObject_RichCompareBool(mode.get(), text_mode.get(), Py_EQ))) {
        Ref NullHighlighter = c.global(RT_ID("NullHighlighter"));
        Ref highlighter = rt::call(NullHighlighter.get());
        Ref TextRichHandler = c.global(RT_ID("TextRichHandler"));
        handler = rt::call(TextRichHandler.get(), {},
                           {{"markup", Py_True},
                            {"omit_repeated_times", Py_False},
                            {"highlighter", highlighter.get()}});
    } else if (rt::check(PyObject_RichCompareBool(mode.get(), simple_mode.get(), Py_EQ))) {
        Ref SimpleRichHandler = c.global(RT_ID("SimpleRichHandler"));
        handler = rt::call(SimpleRichHandler.get());
    } else {
        Ref StreamHandler = rt::getattr(logging.get(), RT_ID("StreamHandler"));
        handler = rt::call(StreamHandler.get());
    }
    Ref current = rt::getattr(cls, RT_ID("_formatter"));
    rt::call_method(handler.get(), RT_ID("setFormatter"), {current.get()});
    // `_handlers` records what the manager installed. get_logger, add_filter and _update_formatter
    // act on this list.
    Ref handlers = rt::list({handler.get()});
    rt::setattr(cls, RT_ID("_handlers"), handlers.get());
    rt::call_method(root.get(), RT_ID("addHandler"), {handler.get()});

    Ref info = rt::getattr(logging.get(), RT_ID("INFO"));
    rt::call_method(root.get(), RT_ID("setLevel"), {info.get()});
    rt::setattr(root.get(), RT_ID("propagate"), Py_False);
    return rt::none();
}

Ref manager_build_formatter(Call& c) {
    PyObject* cls = c[0];
    Ref fmt = Ref::borrow(c[1]);
    PyObject* datefmt = c[2];
    Ref mode = rt::getattr(cls, RT_ID("_log_mode"));
    // A false fmt, None or "", falls back to the stored mode's format from LOG_FORMAT_MAP.
    if (!rt::truthy(fmt.get())) {
        Ref format_map = c.global(RT_ID("LOG_FORMAT_MAP"));
        fmt = Ref::steal(PyObject_GetItem(format_map.get(), mode.get()));
    }
    Ref LogMode = c.global(RT_ID("LogMode"));
    Ref json_mode = rt::getattr(LogMode.get(), RT_ID("JSON"));
    // Every mode except JSON uses the standard `%`-style logging.Formatter, matching the `%(...)s`
    // formats in the map.
    if (rt::check(PyObject_RichCompareBool(mode.get(), json_mode.get(), Py_NE))) {
        Ref logging = c.global(RT_ID("logging"));
        Ref Formatter = rt::getattr(logging.get(), RT_ID("Formatter"));
        return rt::call(Formatter.get(), {fmt.get(), datefmt});
    }
    Ref rename = rt::dict();
    // The renames make the JSON keys "timestamp" and "level", two of the names
    // JSON_PROTECTED_FIELDS reserves.
    rt::check(PyDict_SetItem(rename.get(), RT_ID("asctime"), RT_ID("timestamp")));
    rt::check(PyDict_SetItem(rename.get(), RT_ID("levelname"), RT_ID("level")));
    // The class's live field dict and lock are passed, not copies, so later registrations reach
    // this formatter.
    Ref fields = rt::getattr(cls, RT_ID("_json_fields"));
    Ref lock = rt::getattr(cls, RT_ID("_lock"));
    Ref AppJSONFormatter = c.global(RT_ID("AppJSONFormatter"));
    return rt::call(AppJSONFormatter.get(), {},
                    {{"fmt", fmt.get()},
                     {"datefmt", datefmt},
                     {"style", RT_ID("{")},
                     {"rename_fields", rename.get()},
                     {"json_fields", fields.get()},
                     {"json_fields_lock", lock.get()}});
}

Ref manager_get_logger(Call& c) {
    PyObject* self = c[0];
    PyObject* name = c[1];
    Ref root = rt::getattr(self, RT_ID("_root_logger"));
    // A None or empty name returns the root logger itself.
    if (!rt::truthy(name)) return root;
    Ref child = rt::call_method(root.get(), RT_ID("getChild"), {name});
    // The child gets the manager's handlers directly. Propagating to the root would pass each
    // record through the same handlers twice.
    rt::setattr(child.get(), RT_ID("propagate"), Py_False);
    Ref attached = rt::getattr(child.get(), RT_ID("handlers"));
    // Handlers are attached only to a child that has none, so repeated calls do not duplicate
    // them. Handlers added later by add_handler go only to the root and `_handlers`.
    if (!rt::truthy(attached.get())) {
        Ref handlers = rt::getattr(self, RT_ID("_handlers"));
        for_each(handlers.get(), [&](PyObject* h) { rt::call_method(child.get(), RT_ID("addHandler"), {h}); });
    }
    return child;
}

Ref manager_set_level(Call& c) {
    Ref root = rt::getattr(c[0], RT_ID("_root_logger"));
    // Children left at their own NOTSET level take this level through getEffectiveLevel, which
    // follows parents whatever `propagate` says.
    rt::call_method(root.get(), RT_ID("setLevel"), {c[1]});
    return rt::none();
}

Ref manager_set_log_format(Call& c) {
    Ref update = rt::getattr(c[0], RT_ID("_update_formatter"));
    // Only `fmt` is given. `_update_formatter` keeps the current date format for the `datefmt` it
    // receives as None.
    rt::call(update.get(), {}, {{"fmt", c[1]}});
    return rt::none();
}

Ref manager_set_date_format(Call& c) {
    Ref update = rt::getattr(c[0], RT_ID("_update_formatter"));
    // Only `datefmt` is given, so the current format string is kept.
    rt::call(update.get(), {}, {{"datefmt", c[1]}});
    return rt::none();
}

Ref manager_register_global_json_field(Call& c) {
    PyObject* self = c[0];
    PyObject* name = c[1];
    PyObject* factory = c[2];
    // Only a non-empty str is accepted, a str subclass included.
    if (!PyUnicode_Check(name) || PyUnicode_GetLength(name) == 0)
        rt::raise(PyExc_ValueError, "Global JSON field names must be a non-empty string.");
    Ref protected_fields = c.global(RT_ID("JSON_PROTECTED_FIELDS"));
    // Example: "level" or "exc_info" is in the reserved set and raises ValueError.
    if (rt::check(PySequence_Contains(protected_fields.get(), name)))
        rt::raise(PyExc_ValueError, "Global JSON field name %R is reserved.", name);
    if (!PyCallable_Check(factory)) rt::raise(PyExc_TypeError, "value_factory must be callable.");
    Ref lock = rt::getattr(self, RT_ID("_lock"));
    rt::with_cm(lock.get(), [&] {
        Ref fields = rt::getattr(self, RT_ID("_json_fields"));
        // PyObject_SetItem replaces an earlier factory registered under the same name.
        rt::check(PyObject_SetItem(fields.get(), name, factory));
    });
    return rt::none();
}

Ref manager_add_handler(Call& c) {
    PyObject* self = c[0];
    PyObject* handler = c[1];
    Ref lock = rt::getattr(self, RT_ID("_lock"));
    // The formatter and the filters are set before the handler reaches the root, so no record goes
    // through it unformatted or unfiltered. The lock keeps add_filter from running between these
    // steps.
    rt::with_cm(lock.get(), [&] {
        Ref formatter = rt::getattr(self, RT_ID("_formatter"));
        rt::call_method(handler, RT_ID("setFormatter"), {formatter.get()});
        Ref filters = rt::getattr(self, RT_ID("_filters"));
        for_each(filters.get(), [&](PyObject* f) { rt::call_method(handler, RT_ID("addFilter"), {f}); });
        Ref root = rt::getattr(self, RT_ID("_root_logger"));
        rt::call_method(root.get(), RT_ID("addHandler"), {handler});
        Ref handlers = rt::getattr(self, RT_ID("_handlers"));
        rt::call_method(handlers.get(), RT_ID("append"), {handler});
    });
    return rt::none();
}

Ref manager_add_filter(Call& c) {
    PyObject* self = c[0];
    PyObject* log_filter = c[1];
    Ref lock = rt::getattr(self, RT_ID("_lock"));
    rt::with_cm(lock.get(), [&] {
        Ref filters = rt::getattr(self, RT_ID("_filters"));
        rt::call_method(filters.get(), RT_ID("append"), {log_filter});
        Ref handlers = rt::getattr(self, RT_ID("_handlers"));
        // Handlers attached to child loggers are the same objects, so the filter applies there as
        // well. The stored filter is also given to handlers added later.
        for_each(handlers.get(), [&](PyObject* h) { rt::call_method(h, RT_ID("addFilter"), {log_filter}); });
    });
    return rt::none();
}

Ref manager_update_formatter(Call& c) {
    PyObject* self = c[0];
    PyObject* fmt = c[1];
    PyObject* datefmt = c[2];
    Ref format_map = c.global(RT_ID("LOG_FORMAT_MAP"));
    Ref mode = rt::getattr(self, RT_ID("_log_mode"));
    Ref default_fmt = Ref::steal(PyObject_GetItem(format_map.get(), mode.get()));
    Ref formatter = rt::getattr(self, RT_ID("_formatter"));

    Ref current_fmt = Ref::borrow(fmt);
    if (fmt == Py_None) {
        // `getattr_opt` yields an empty Ref for a missing attribute. logging.Formatter keeps its
        // format string in `_fmt`, so a date-only change keeps the format.
        current_fmt = rt::getattr_opt(formatter.get(), RT_ID("_fmt"));
        if (!current_fmt) current_fmt = default_fmt;
    }
    Ref current_datefmt = Ref::borrow(datefmt);
    if (datefmt == Py_None) {
        current_datefmt = rt::getattr_opt(formatter.get(), RT_ID("datefmt"));
        // DEFAULT_DATE_FORMAT is read from the module globals at this call.
        if (!current_datefmt) current_datefmt = c.global(RT_ID("DEFAULT_DATE_FORMAT"));
    }
    // Built before anything is stored: a refused format leaves the current formatter everywhere.
    Ref rebuilt = rt::call_method(self, RT_ID("_build_formatter"), {current_fmt.get(), current_datefmt.get()});
    rt::setattr(self, RT_ID("_formatter"), rebuilt.get());
    Ref handlers = rt::getattr(self, RT_ID("_handlers"));
    // Only the handlers in `_handlers` receive the new formatter. A handler attached some other
    // way keeps its own.
    for_each(handlers.get(), [&](PyObject* h) { rt::call_method(h, RT_ID("setFormatter"), {rebuilt.get()}); });
    return rt::none();
}

}  // namespace

RT_MODULE(tavo_core_logging, "tavo_core.logging",
          "Defines a logger manager to manage logging configuration across the Gen AI application components.") {
    Ref logging = m.bind_import("logging");
    m.bind_import("os");
    Ref threading = m.bind_import("threading");
    Ref Callable = m.bind_from("collections.abc", "Callable");
    Ref Any = m.bind_from("typing", "Any");
    Ref ContextManager = m.bind_from("typing", "ContextManager");
    Ref LogRecord;
    try {
        LogRecord = m.bind_from("pythonjsonlogger.core", "LogRecord");
    } catch (rt::Error& e) {
        // python-json-logger 4 renamed the field-dictionary type to LogData.
        if (!e.matches(PyExc_ImportError)) throw;
        LogRecord = m.bind_from("pythonjsonlogger.core", "LogData", "LogRecord");
    }
    Ref JsonFormatter = m.bind_from("pythonjsonlogger.json", "JsonFormatter");
    m.bind_from("rich.console", "Console");
    m.bind_from("rich.highlighter", "NullHighlighter");
    Ref RichHandler = m.bind_from("rich.logging", "RichHandler");
    Ref LogMode = m.bind_from("tavo_core.constants", "LogMode");

    // One object serves as both DEFAULT_DATE_FORMAT and the default of `_build_formatter`'s
    // `datefmt`.
    Ref default_date_format = rt::str("%Y-%m-%dT%H:%M:%S%z");
    m.set("DEFAULT_DATE_FORMAT", default_date_format);

    Ref colors = rt::dict();
    const std::pair<const char*, const char*> level_colors[] = {{"DEBUG", "green"},
                                                                {"INFO", "blue"},
                                                                {"WARNING", "yellow"},
                                                                {"ERROR", "red"},
                                                                {"CRITICAL", "bold black on red"}};
    // The keys are logging's numeric levels, because level_color looks them up by
    // `record.levelno`.
    for (auto& [level, color] : level_colors) {
        Ref levelno = rt::getattr(logging.get(), level);
        rt::check(PyDict_SetItem(colors.get(), levelno.get(), rt::str(color).get()));
    }
    m.set("TEXT_COLOR_MAP", colors);
    m.set("LOG_FORMAT_KEY", rt::str("LOG_FORMAT"));
    m.set("RICH_CLOSE_TAG", rt::str("[/"));

    Ref error_fields = rt::dict();
    // Each entry maps a record key to its key inside the "error" object.
    rt::check(PyDict_SetItem(error_fields.get(), RT_ID("exc_info"), RT_ID("message")));
    rt::check(PyDict_SetItem(error_fields.get(), RT_ID("stack_info"), RT_ID("stacktrace")));
    rt::check(PyDict_SetItem(error_fields.get(), RT_ID("error_code"), RT_ID("code")));
    m.set("JSON_ERROR_FIELDS_MAP", error_fields);
    Ref protected_names = rt::list({RT_ID("timestamp"), RT_ID("name"), RT_ID("level"), RT_ID("message"),
                                    RT_ID("error")});
    // The error source keys are reserved as well, so that a global field never takes the name of
    // one of them. Together with the five names above, that makes eight names.
    Py_ssize_t pos = 0;
    PyObject *source, *target;
    while (PyDict_Next(error_fields.get(), &pos, &source, &target))
        rt::check(PyList_Append(protected_names.get(), source));
    m.set("JSON_PROTECTED_FIELDS", Ref::steal(PyFrozenSet_New(protected_names.get())));

    // Annotations, as the signatures of the module's functions declare them.
    PyObject* str_type = (PyObject*)&PyUnicode_Type;
    Ref log_record_type = rt::getattr(logging.get(), "LogRecord");
    Ref optional_str = rt::union_of({str_type, Py_None});
    // The factory type is `Callable[[], Any]`, matching process_log_record, which calls each
    // factory with no arguments.
    Ref factory_type = rt::subscript(Callable.get(), {rt::list().get(), Any.get()});

    {
        rt::ClassBuilder b(m, "TextRichHandler", {RichHandler.get()});
        b.doc("Custom RichHandler that applies specific colors and log format.");
        // The cell is filled with the class when `build` runs. own_class reads it so that
        // super_attr starts its search after this class.
        Ref cell = b.class_cell();
        b.method("emit", {{"self"}, {"record", ParamKind::Pos, {}, log_record_type}}, text_handler_emit,
                 {.closure = cell, .returns = rt::none()});
        b.build();
    }
    {
        Ref StreamHandler = rt::getattr(logging.get(), "StreamHandler");
        rt::ClassBuilder b(m, "SimpleRichHandler", {StreamHandler.get()});
        b.doc("Custom StreamHandler that utilizes Rich only to apply colors, without columns or Rich formatting.");
        Ref cell = b.class_cell();
        b.method("__init__", {{"self"}, {"args", ParamKind::VarArgs}, {"kwargs", ParamKind::VarKw}},
                 simple_handler_init, {.closure = cell, .returns = rt::none()});
        b.method("emit", {{"self"}, {"record", ParamKind::Pos, {}, log_record_type}}, simple_handler_emit,
                 {.closure = cell, .returns = rt::none()});
        b.build();
    }
    {
        rt::ClassBuilder b(m, "AppJSONFormatter", {JsonFormatter.get()});
        b.doc("JSON formatter that adds global fields and groups error-related fields.");
        Ref cell = b.class_cell();
        Ref fields_type = rt::subscript((PyObject*)&PyDict_Type, {str_type, factory_type.get()});
        // `ContextManager[bool]` matches a threading.Lock, whose `__enter__` returns a bool.
        Ref lock_type = rt::subscript(ContextManager.get(), {(PyObject*)&PyBool_Type});
        b.method("__init__",
                 {{"self"},
                  {"args", ParamKind::VarArgs, {}, Any},
                  {"json_fields", ParamKind::KwOnly, {}, fields_type},
                  {"json_fields_lock", ParamKind::KwOnly, {}, lock_type},
                  {"kwargs", ParamKind::VarKw, {}, Any}},
                 json_formatter_init, {.closure = cell, .returns = rt::none()});
        b.method("process_log_record", {{"self"}, {"log_record", ParamKind::Pos, {}, LogRecord}},
                 json_formatter_process_log_record, {.closure = cell, .returns = LogRecord});
        b.build();
    }

    Ref format_map = rt::dict();
    const std::pair<const char*, const char*> formats[] = {
        {"TEXT", "%(message)s"},
        {"SIMPLE", "[%(asctime)s.%(msecs)03d %(name)s %(levelname)s] %(message)s"},
        {"JSON", "{asctime} {name} {levelname} {message}"},
    };
    // The map is keyed by LogMode members. TEXT and SIMPLE use `%` style, and JSON uses `{}`
    // style, as `_build_formatter` expects.
    for (auto& [member, fmt] : formats) {
        Ref key = rt::getattr(LogMode.get(), member);
        rt::check(PyDict_SetItem(format_map.get(), key.get(), rt::str(fmt).get()));
    }
    m.set("LOG_FORMAT_MAP", format_map);

    {
        rt::ClassBuilder b(m, "LoggerManager");
        b.doc("A singleton class to manage logging configuration.\n"
              "\n"
              "The first construction in a process takes over the root logger: it picks the log mode from the\n"
              "LOG_FORMAT environment variable (text, simple or json), installs that mode's handler and sets the\n"
              "level to INFO. Later constructions return the same object. The configuration is held by the\n"
              "class, so it is process-wide.");
        b.attr("_instance", rt::none());
        b.attr("_root_logger", rt::none());
        b.attr("_handlers", rt::none());
        b.attr("_formatter", rt::none());
        b.attr("_json_fields", rt::none());
        b.attr("_filters", rt::none());
        // One lock is made when the module is imported and is shared by the class, its singleton
        // and the JSON formatter.
        b.attr("_lock", rt::call_method(threading.get(), "Lock"));
        Ref cell = b.class_cell();

        Ref logger_type = rt::getattr(logging.get(), "Logger");
        Ref formatter_type = rt::getattr(logging.get(), "Formatter");
        Ref handler_type = rt::getattr(logging.get(), "Handler");
        Ref filter_type = rt::getattr(logging.get(), "Filter");
        Ref filter_callable = rt::subscript(Callable.get(),
                                            {rt::list({log_record_type.get()}).get(), (PyObject*)&PyBool_Type});
        PyObject* int_type = (PyObject*)&PyLong_Type;

        b.method("__new__", {{"cls"}}, manager_new, {.closure = cell, .returns = rt::str("LoggerManager")});
        b.classmethod("_initialize_root_logger", {{"cls"}}, manager_initialize_root_logger, {.returns = rt::none()});
        // `fmt` defaults to None, which selects the mode's format. `datefmt` defaults to
        // DEFAULT_DATE_FORMAT.
        b.classmethod("_build_formatter",
                      {{"cls"},
                       {"fmt", ParamKind::Pos, rt::none(), optional_str},
                       {"datefmt", ParamKind::Pos, default_date_format, Ref::borrow(str_type)}},
                      manager_build_formatter, {.returns = formatter_type});
        b.method("get_logger", {{"self"}, {"name", ParamKind::Pos, rt::none(), optional_str}}, manager_get_logger,
                 {.returns = logger_type});
        b.method("set_level", {{"self"}, {"level", ParamKind::Pos, {}, Ref::borrow(int_type)}}, manager_set_level,
                 {.returns = rt::none()});
        b.method("set_log_format", {{"self"}, {"log_format", ParamKind::Pos, {}, Ref::borrow(str_type)}},
                 manager_set_log_format, {.returns = rt::none()});
        b.method("set_date_format", {{"self"}, {"date_format", ParamKind::Pos, {}, Ref::borrow(str_type)}},
                 manager_set_date_format, {.returns = rt::none()});
        b.method("register_global_json_field",
                 {{"self"},
                  {"name", ParamKind::Pos, {}, Ref::borrow(str_type)},
                  {"value_factory", ParamKind::Pos, {}, factory_type}},
                 manager_register_global_json_field, {.returns = rt::none()});
        b.method("add_handler", {{"self"}, {"handler", ParamKind::Pos, {}, handler_type}}, manager_add_handler,
                 {.returns = rt::none()});
        b.method("add_filter",
                 {{"self"},
                  {"log_filter", ParamKind::Pos, {}, rt::union_of({filter_type.get(), filter_callable.get()})}},
                 manager_add_filter, {.returns = rt::none()});
        // Both parameters default to None, meaning "keep the current value".
        b.method("_update_formatter",
                 {{"self"},
                  {"fmt", ParamKind::Pos, rt::none(), optional_str},
                  {"datefmt", ParamKind::Pos, rt::none(), optional_str}},
                 manager_update_formatter, {.returns = rt::none()});
        b.build();
    }
}
