import collections.abc
import copy
import io
import json
import logging
import re
import sys
import threading
import uuid

import pytest
from pythonjsonlogger.json import JsonFormatter
from rich.console import Console
from rich.logging import RichHandler

from _colliding_key import met_before
from _fresh_twin import native_outcome, outcome, python_outcome
from _subprocess import run_python

import tavo_core.logging as tl
from tavo_core.constants import LogMode
from tavo_core.logging import (
    AppJSONFormatter,
    LoggerManager,
    SimpleRichHandler,
    TextRichHandler,
)

ERROR_FIELDS = dict(tl.JSON_ERROR_FIELDS_MAP)
STATE = ("_instance", "_root_logger", "_handlers", "_formatter", "_json_fields", "_filters", "_log_mode")
TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}"
BLUE, WHITE = "\x1b[34m", "\x1b[37m"


def fresh_name():
    # Upper-case first letter: rich would read "[name]" starting in lower case as a style tag.
    return "T" + uuid.uuid4().hex[:10]


class ListHandler(logging.Handler):
    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        self.seen.append((record.msg, record.args, self.format(record)))


@pytest.fixture
def make_manager(monkeypatch):
    """Builds a new singleton in the given mode and puts the process's logging back afterwards."""
    root = logging.getLogger()
    saved_root = (root.handlers[:], root.level, root.propagate)
    saved = {k: LoggerManager.__dict__[k] for k in STATE if k in LoggerManager.__dict__}
    known = set(logging.Logger.manager.loggerDict)

    def make(mode=None):
        if mode is None:
            monkeypatch.delenv("LOG_FORMAT", raising=False)
        else:
            monkeypatch.setenv("LOG_FORMAT", mode)
        LoggerManager._instance = None
        return LoggerManager()

    yield make
    for k in STATE:
        if k in saved:
            setattr(LoggerManager, k, saved[k])
        elif k in LoggerManager.__dict__:
            delattr(LoggerManager, k)
    root.handlers[:] = saved_root[0]
    root.setLevel(saved_root[1])
    root.propagate = saved_root[2]
    for name in set(logging.Logger.manager.loggerDict) - known:
        lg = logging.Logger.manager.loggerDict[name]
        if isinstance(lg, logging.Logger):
            lg.handlers.clear()
            lg.propagate = True


def colour_console(width=160):
    return Console(file=io.StringIO(), width=width, force_terminal=True, color_system="standard")


@pytest.fixture
def text_mode(make_manager):
    m = make_manager("text")
    m._handlers[0].console = colour_console()
    return m, m._handlers[0].console.file


@pytest.fixture
def simple_mode(make_manager):
    m = make_manager("simple")
    m._handlers[0].console = Console(file=io.StringIO(), width=200)
    return m, m._handlers[0].console.file


@pytest.fixture
def json_mode(make_manager):
    m = make_manager("json")
    buf = io.StringIO()
    m._handlers[0].setStream(buf)

    def lines():
        return [json.loads(x) for x in buf.getvalue().splitlines()]

    return m, lines


# ---- module contents ------------------------------------------------------------------------------


def test_constants_and_classes():
    assert tl.DEFAULT_DATE_FORMAT == "%Y-%m-%dT%H:%M:%S%z"
    assert list(tl.TEXT_COLOR_MAP.items()) == [
        (10, "green"), (20, "blue"), (30, "yellow"), (40, "red"), (50, "bold black on red")]
    assert tl.LOG_FORMAT_KEY == "LOG_FORMAT"
    assert tl.RICH_CLOSE_TAG == "[/"
    assert list(tl.JSON_ERROR_FIELDS_MAP.items()) == [
        ("exc_info", "message"), ("stack_info", "stacktrace"), ("error_code", "code")]
    assert tl.JSON_PROTECTED_FIELDS == frozenset(
        {"timestamp", "name", "level", "message", "error", "exc_info", "stack_info", "error_code"})
    assert list(tl.LOG_FORMAT_MAP.items()) == [
        (LogMode.TEXT, "%(message)s"),
        (LogMode.SIMPLE, "[%(asctime)s.%(msecs)03d %(name)s %(levelname)s] %(message)s"),
        (LogMode.JSON, "{asctime} {name} {levelname} {message}"),
    ]
    assert not hasattr(tl, "__all__")
    from pythonjsonlogger.json import JsonFormatter
    from rich.logging import RichHandler

    assert TextRichHandler.__bases__ == (RichHandler,)
    assert SimpleRichHandler.__bases__ == (logging.StreamHandler,)
    assert AppJSONFormatter.__bases__ == (JsonFormatter,)
    assert LoggerManager.__bases__ == (object,)
    assert LoggerManager.__doc__.startswith("A singleton class to manage logging configuration.")
    assert tl.__doc__.startswith(
        "Defines a logger manager to manage logging configuration across the Gen AI application components.")


def test_loading_the_module_configures_nothing():
    out = run_python(
        """
        import logging, sys, json
        before = logging.getLogger().handlers[:]
        import tavo_core.logging as tl
        lm = tl.LoggerManager
        print(json.dumps({
            "same_handlers": logging.getLogger().handlers == before,
            "instance": lm._instance, "handlers": lm._handlers, "has_mode": "_log_mode" in vars(lm),
            "lock": type(lm._lock).__module__ + "." + type(lm._lock).__name__,
            "mods": sorted(m for m in sys.modules if m.startswith("tavo_core")),
        }))
        """
    )
    info = json.loads(out.stdout)
    assert info == {"same_handlers": True, "instance": None, "handlers": None, "has_mode": False,
                    "lock": "_thread.lock", "mods": ["tavo_core", "tavo_core.constants", "tavo_core.logging"]}


# ---- mode selection and the singleton (fresh interpreters) -----------------------------------------


@pytest.mark.parametrize(
    "value, mode, handler",
    [
        (None, "text", "TextRichHandler"),
        ("", "text", "TextRichHandler"),
        ("TEXT", "text", "TextRichHandler"),
        ("xml", "text", "TextRichHandler"),
        (" json", "text", "TextRichHandler"),
        ("JSON", "json", "StreamHandler"),
        ("Json", "json", "StreamHandler"),
        ("Simple", "simple", "SimpleRichHandler"),
    ],
)
def test_log_format_selects_the_mode(value, mode, handler):
    setenv = "os.environ.pop('LOG_FORMAT', None)" if value is None else f"os.environ['LOG_FORMAT'] = {value!r}"
    out = run_python(
        f"""
        import os, json, logging, sys
        {setenv}
        from tavo_core.logging import LoggerManager
        m = LoggerManager()
        root = logging.getLogger()
        h = m._handlers[0]
        print(json.dumps({{
            "mode": str(m._log_mode), "handler": type(h).__name__, "root_handlers": root.handlers == [h],
            "fmt": h.formatter._fmt, "shared": h.formatter is m._formatter, "level": root.level,
            "propagate": root.propagate, "stderr": getattr(h, "stream", None) is sys.stderr,
            "options": [getattr(h, "_log_render").omit_repeated_times, type(h.highlighter).__name__, h.markup]
                       if isinstance(h, __import__("rich.logging").logging.RichHandler) else None,
        }}))
        """
    )
    info = json.loads(out.stdout)
    assert info["mode"] == mode
    assert info["handler"] == handler
    assert info["root_handlers"] and info["shared"]
    assert info["fmt"] == tl.LOG_FORMAT_MAP[LogMode(mode)]
    assert info["level"] == logging.INFO and info["propagate"] is False
    if mode == "text":
        assert info["options"] == [False, "NullHighlighter", True]
    else:
        assert info["stderr"] is True


def test_singleton_takes_over_the_root_logger_once():
    run_python(
        """
        import logging, os
        class Tracking(logging.StreamHandler):
            closed = False
            def close(self):
                Tracking.closed = True
        early = Tracking()
        logging.getLogger().addHandler(early)
        os.environ["LOG_FORMAT"] = "json"
        from tavo_core.logging import LoggerManager, AppJSONFormatter
        a = LoggerManager()
        root = logging.getLogger()
        assert early not in root.handlers and not Tracking.closed
        late = logging.StreamHandler()
        root.addHandler(late)
        os.environ["LOG_FORMAT"] = "simple"
        b = LoggerManager()
        assert a is b is LoggerManager._instance
        assert LoggerManager._log_mode == "json" and isinstance(a._formatter, AppJSONFormatter)
        assert late in root.handlers and len(root.handlers) == 2
        assert not LoggerManager._lock.locked()
        """
    )


def test_concurrent_first_constructions_initialise_once():
    run_python(
        """
        import threading, time
        from tavo_core.logging import LoggerManager
        original = LoggerManager._initialize_root_logger.__func__
        calls = []
        def slow(cls):
            calls.append(threading.get_ident())
            time.sleep(0.05)
            original(cls)
        LoggerManager._initialize_root_logger = classmethod(slow)
        barrier = threading.Barrier(8)
        got = []
        def construct():
            barrier.wait()
            got.append(LoggerManager())
        threads = [threading.Thread(target=construct) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join(10)
        assert len(calls) == 1, calls
        assert len(got) == 8 and all(g is got[0] for g in got)
        """
    )


def test_failed_first_initialisation_leaves_no_singleton():
    run_python(
        """
        import logging
        import tavo_core.logging as tl
        real = tl.TextRichHandler
        def broken(**kwargs):
            raise RuntimeError("no terminal")
        tl.TextRichHandler = broken
        try:
            tl.LoggerManager()
        except RuntimeError as e:
            assert str(e) == "no terminal"
        else:
            raise AssertionError("no error")
        assert tl.LoggerManager._instance is None
        assert not tl.LoggerManager._lock.locked()
        tl.TextRichHandler = real
        m = tl.LoggerManager()
        assert tl.LoggerManager._instance is m
        assert type(m._handlers[0]) is real and logging.getLogger().handlers == m._handlers
        """
    )


# ---- loggers, level, formats -----------------------------------------------------------------------


def test_get_logger(make_manager):
    m = make_manager()
    root = logging.getLogger()
    assert m.get_logger() is m.get_logger(None) is m.get_logger("") is root
    name = fresh_name()
    a, b = m.get_logger(name), m.get_logger(name=name)
    assert a is b is logging.getLogger(name)
    assert a.handlers == m._handlers and len(a.handlers) == 1
    assert a.propagate is False and a.level == logging.NOTSET
    child = m.get_logger(name + ".child")
    assert child.parent is a and child.handlers == m._handlers


def test_add_handler_reaches_only_loggers_made_afterwards(make_manager):
    m = make_manager("json")
    m._handlers[0].setStream(io.StringIO())
    early = m.get_logger(fresh_name())
    m.add_filter(lambda record: "secret" not in record.getMessage())
    h = ListHandler()
    h.setFormatter(logging.Formatter("old %(message)s"))
    m.add_handler(h)
    assert h.formatter is m._formatter and m._handlers[-1] is h
    assert h in logging.getLogger().handlers
    late = m.get_logger(fresh_name())
    early.info("to early")
    late.info("to late")
    late.info("a secret")
    assert [s[0] for s in h.seen] == ["to late"]
    # A handler put on the root logger directly gets nothing: named loggers do not propagate.
    direct = ListHandler()
    logging.getLogger().addHandler(direct)
    late.info("again")
    assert direct.seen == []


def test_add_filter_applies_to_existing_handlers(make_manager):
    m = make_manager("json")
    m._handlers[0].setStream(io.StringIO())
    h = ListHandler()
    m.add_handler(h)
    only_warnings = logging.Filter()
    only_warnings.filter = lambda record: record.levelno >= logging.WARNING
    m.add_filter(only_warnings)
    assert m._filters == [only_warnings] and only_warnings in m._handlers[0].filters
    lg = m.get_logger(fresh_name())
    lg.info("dropped")
    lg.warning("kept")
    assert [s[0] for s in h.seen] == ["kept"]


def test_set_level(make_manager):
    m = make_manager("json")
    m._handlers[0].setStream(io.StringIO())
    h = ListHandler()
    m.add_handler(h)
    follower, own = m.get_logger(fresh_name()), m.get_logger(fresh_name())
    own.setLevel(logging.WARNING)
    m.set_level(logging.DEBUG)
    assert logging.getLogger().level == logging.DEBUG
    follower.debug("d1")
    own.debug("d2")
    own.info("i2")
    assert [s[0] for s in h.seen] == ["d1"]


def test_format_setters_keep_each_other(make_manager):
    m = make_manager("simple")
    m.set_log_format("%(levelname)s %(message)s")
    assert m._formatter._fmt == "%(levelname)s %(message)s" and m._formatter.datefmt == tl.DEFAULT_DATE_FORMAT
    assert "_formatter" in vars(m) and m._handlers[0].formatter is m._formatter
    m.set_date_format("%H:%M")
    assert (m._formatter._fmt, m._formatter.datefmt) == ("%(levelname)s %(message)s", "%H:%M")
    m.set_log_format("")
    assert (m._formatter._fmt, m._formatter.datefmt) == (tl.LOG_FORMAT_MAP[LogMode.SIMPLE], "%H:%M")


def test_refused_format_changes_nothing(make_manager):
    m = make_manager("text")
    before = m._formatter
    with pytest.raises(ValueError):
        m.set_log_format("{message}")
    assert m._formatter is before and m._handlers[0].formatter is before


@pytest.mark.parametrize(
    "name, factory, error, message",
    [
        (5, str, ValueError, "Global JSON field names must be a non-empty string."),
        ("", str, ValueError, "Global JSON field names must be a non-empty string."),
        (None, str, ValueError, "Global JSON field names must be a non-empty string."),
        ("error_code", str, ValueError, "Global JSON field name 'error_code' is reserved."),
        ("timestamp", str, ValueError, "Global JSON field name 'timestamp' is reserved."),
        ("service", "search", TypeError, "value_factory must be callable."),
        ("", "not callable", ValueError, "Global JSON field names must be a non-empty string."),
    ],
)
def test_register_global_json_field_errors(make_manager, name, factory, error, message):
    m = make_manager("json")
    with pytest.raises(error) as info:
        m.register_global_json_field(name, factory)
    assert str(info.value) == message
    assert m._json_fields == {}


def test_re_registration_keeps_the_position(make_manager):
    m = make_manager()
    first, second, replaced = (lambda: 1), (lambda: 2), (lambda: 3)
    m.register_global_json_field("a", first)
    m.register_global_json_field("b", second)
    m.register_global_json_field("a", replaced)
    assert list(m._json_fields.items()) == [("a", replaced), ("b", second)]


# ---- JSON mode -------------------------------------------------------------------------------------


def test_json_line_shape(json_mode):
    m, lines = json_mode
    name = fresh_name()
    lg = m.get_logger(name)
    m.register_global_json_field("service", lambda: "search")
    lg.error("Connection %s", "failed", extra={"error_code": "E42"})
    lg.info("plain")
    first, second = lines()
    assert list(first) == ["timestamp", "name", "level", "message", "error_code", "error", "service"]
    assert re.fullmatch(TIMESTAMP, first["timestamp"])
    assert (first["name"], first["level"], first["message"]) == (name, "ERROR", "Connection failed")
    assert first["error"] == {"message": "", "stacktrace": "", "code": "E42"}
    assert list(first["error"]) == ["message", "stacktrace", "code"]
    assert list(second) == ["timestamp", "name", "level", "message", "service"]


def test_json_exception_and_stack(json_mode):
    m, lines = json_mode
    lg = m.get_logger(fresh_name())
    try:
        raise ValueError("boom")
    except ValueError:
        lg.exception("Failed")
    lg.info("where", stack_info=True)
    exc, stack = lines()
    assert list(exc) == ["timestamp", "name", "level", "message", "exc_info", "error"]
    assert "ValueError: boom" in exc["exc_info"]
    assert exc["error"] == {"message": exc["exc_info"], "stacktrace": "", "code": ""}
    assert stack["error"] == {"message": "", "stacktrace": stack["stack_info"], "code": ""}


@pytest.mark.parametrize("code", [0, ""])
def test_json_false_error_code_adds_no_error(json_mode, code):
    m, lines = json_mode
    m.get_logger(fresh_name()).info("x", extra={"error_code": code})
    (line,) = lines()
    assert line["error_code"] == code and "error" not in line


def test_json_global_fields(json_mode):
    m, lines = json_mode
    calls = []

    def service():
        calls.append("service")
        return "search"

    def broken():
        raise ValueError("unavailable")

    m.register_global_json_field("service", service)
    m.register_global_json_field("region", broken)
    m.register_global_json_field("pid", lambda: 7)
    lg = m.get_logger(fresh_name())
    lg.info("one", extra={"service": "from-extra"})
    m.set_log_format("{name} {message}")
    lg.info("two")
    one, two = lines()
    assert one["service"] == "from-extra" and calls == ["service", "service"]
    assert "region" not in one and one["pid"] == 7
    assert list(two) == ["name", "message", "service", "pid"]


def test_json_factory_exception_outside_exception_propagates(json_mode):
    class Stop(BaseException):
        pass

    def stop():
        raise Stop

    m, _ = json_mode
    m.register_global_json_field("stop", stop)
    with pytest.raises(Stop):
        m.get_logger(fresh_name()).info("x")


def test_json_factories_run_outside_the_lock(json_mode):
    # A factory that registers a field would deadlock if it ran under the manager's lock.
    m, lines = json_mode

    def registering():
        m.register_global_json_field("later", lambda: "yes")
        return "ok"

    m.register_global_json_field("first", registering)
    lg = m.get_logger(fresh_name())
    worker = threading.Thread(target=lambda: (lg.info("a"), lg.info("b")), daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive()
    a, b = lines()
    assert "later" not in a and b["later"] == "yes"


def test_formatter_snapshot_uses_the_given_lock():
    class Recording:
        def __init__(self):
            self.events = []

        def __enter__(self):
            self.events.append("enter")
            return True

        def __exit__(self, *exc):
            self.events.append("exit")

    lock = Recording()
    fields = {"a": lambda: lock.events.append("factory") or 1}
    f = AppJSONFormatter(fmt="{message}", style="{", json_fields=fields, json_fields_lock=lock)
    record = logging.makeLogRecord({"msg": "hi"})
    assert json.loads(f.format(record)) == {"message": "hi", "a": 1}
    assert lock.events == ["enter", "exit", "factory"]
    with pytest.raises(TypeError):
        AppJSONFormatter(fmt="{message}", style="{", json_fields=fields)


class PyAppJSONFormatter(JsonFormatter):
    """AppJSONFormatter as Python would write it."""

    def __init__(self, *args, json_fields, json_fields_lock, **kwargs):
        super().__init__(*args, **kwargs)
        self._json_fields = json_fields
        self._json_fields_lock = json_fields_lock

    def process_log_record(self, log_record):
        record = super().process_log_record(log_record)
        logged_record = dict(record)
        error_payload = {target: "" for target in tl.JSON_ERROR_FIELDS_MAP.values()}
        for source, target in tl.JSON_ERROR_FIELDS_MAP.items():
            value = record.get(source)
            if value:
                error_payload[target] = value
        if any(error_payload.values()):
            logged_record["error"] = error_payload
        with self._json_fields_lock:
            snapshot = tuple(self._json_fields.items())
        for name, factory in snapshot:
            try:
                value = factory()
            except Exception:
                continue
            if name not in logged_record:
                logged_record[name] = value
        return logged_record


class Target:
    def __repr__(self):
        return "Target"


def _map_grows(field_map):
    return met_before("error_code", lambda: field_map.update(extra="x"), error_code="E42")


def _target_renamed(field_map):
    return met_before("exc_info", lambda: field_map.update(error_code="renamed"), error_code="E42")


def _mapping_get_empties_map(field_map):
    # The map holds the only reference to the target of the entry being read.
    field_map["exc" + "_info"] = Target()

    class Record(collections.abc.Mapping):
        def __init__(self, data):
            self.data = data

        def __getitem__(self, key):
            return self.data[key]

        def __iter__(self):
            return iter(self.data)

        def __len__(self):
            return len(self.data)

        def get(self, key, default=None):
            field_map.clear()
            return self.data.get(key, default)

    return Record({"message": "m", "exc_info": "boom"})


@pytest.mark.parametrize(
    "scenario, expected",
    [
        (_map_grows, "RuntimeError"),  # the iterator of the map stops the walk
        (_target_renamed, "ok"),  # the payload keeps the old target, empty, and gets the new one
        (_mapping_get_empties_map, "RuntimeError"),
    ],
)
def test_error_field_map_changed_while_a_record_is_read(monkeypatch, scenario, expected):
    # Reading a source field runs the record's own code (a key compared with the name, a mapping's get),
    # which changes the module's error field map: the formatter walks it as its Python form does.
    results = []
    for cls in (AppJSONFormatter, PyAppJSONFormatter):
        field_map = dict(ERROR_FIELDS)
        monkeypatch.setattr(tl, "JSON_ERROR_FIELDS_MAP", field_map)
        record = scenario(field_map)
        formatter = cls(fmt="{message}", style="{", json_fields={}, json_fields_lock=threading.Lock())
        results.append(outcome(lambda: formatter.process_log_record(record)))
    native, python = results
    assert native == python and native[0] == expected


# ---- text mode -------------------------------------------------------------------------------------


def test_text_line_in_colour(text_mode):
    m, out = text_mode
    lg = m.get_logger(fresh_name())
    lg.info("Loaded %d documents", 3)
    lg.log(25, "custom level")
    first, second = out.getvalue().splitlines()
    assert f"{BLUE}[{lg.name}] Loaded 3 documents" in first and "INFO" in first
    assert f"{WHITE}[{lg.name}] custom level" in second


def test_text_escapes_closing_tags_only(text_mode):
    m, out = text_mode
    m.get_logger(fresh_name()).info("a [/b] and [bold]c[/bold]")
    line = out.getvalue()
    assert "a [/b] and " in line and "c[/bold]" in line
    assert "[bold]" not in line


def test_text_handler_leaves_the_record_to_other_handlers(text_mode):
    m, out = text_mode
    beside = ListHandler()
    m.add_handler(beside)
    lg = m.get_logger(fresh_name())
    lg.info("Loaded %d documents", 3)
    assert beside.seen == [("Loaded %d documents", (3,), "Loaded 3 documents")]
    assert f"[{lg.name}] Loaded 3 documents" in out.getvalue()


def test_text_handler_with_its_own_console():
    buf = io.StringIO()
    h = TextRichHandler(console=Console(file=buf, width=120), markup=True, show_time=False, show_path=False)
    lg = logging.getLogger(fresh_name())
    lg.propagate = False
    lg.addHandler(h)
    lg.warning("careful")
    assert buf.getvalue().rstrip() == f"WARNING  [{lg.name}] careful"


class PyTextRichHandler(RichHandler):
    """TextRichHandler as Python would write it."""

    def emit(self, record):
        try:
            color = tl.TEXT_COLOR_MAP.get(record.levelno, "white")
            name = record.name
            msg = record.getMessage().replace(tl.RICH_CLOSE_TAG, "\\" + tl.RICH_CLOSE_TAG)
            styled = copy.copy(record)
            styled.msg = f"[{color}][{name}] {msg}[/]"
            styled.args = None
            super().emit(styled)
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)


def test_text_handler_copies_a_record_subclass_as_copy_does():
    class Tagged(logging.LogRecord):
        __slots__ = ("tag",)

    class TagFormatter(logging.Formatter):
        def format(self, record):
            return f"{record.tag} {super().format(record)}"

    lines = []
    for cls in (TextRichHandler, PyTextRichHandler):
        buf = io.StringIO()
        h = cls(console=Console(file=buf, width=80), show_time=False, show_path=False)
        h.setFormatter(TagFormatter())
        record = Tagged("T", logging.INFO, __file__, 1, "hello", (), None)
        record.tag = "tagged"
        h.emit(record)
        lines.append(buf.getvalue().rstrip())
    assert lines[0] == lines[1] == "INFO     tagged [blue][T] hello[/]"


# ---- simple mode -----------------------------------------------------------------------------------


def test_simple_line_format(simple_mode):
    m, out = simple_mode
    lg = m.get_logger(fresh_name())
    lg.info("Loaded %d documents [/x]", 3)
    line = out.getvalue().rstrip("\n")
    expected = r"\[" + TIMESTAMP + r"\.\d{3} " + lg.name + r" INFO\] Loaded 3 documents \[/x\]"
    assert re.fullmatch(expected, line), line


def test_simple_colours(simple_mode):
    m, _ = simple_mode
    m._handlers[0].console = colour_console()
    lg = m.get_logger(fresh_name())
    lg.info("blue")
    lg.log(25, "white")
    first, second = m._handlers[0].console.file.getvalue().splitlines()
    assert first.startswith(BLUE + "[") and first.endswith("blue\x1b[0m")
    assert second.startswith(WHITE + "[")


def test_simple_handler_console_follows_its_stream():
    buf = io.StringIO()
    h = SimpleRichHandler(buf)
    assert h.stream is buf and h.console.file is buf
    assert SimpleRichHandler().stream is sys.stderr


# ---- faults in logging calls -----------------------------------------------------------------------


def to_buffer(handler, mode):
    """Points the mode's handler at a fresh buffer."""
    if mode == "json":
        handler.setStream(io.StringIO())
    else:
        handler.console = Console(file=io.StringIO(), width=120)


@pytest.mark.parametrize("mode", ["text", "simple", "json"])
def test_bad_arguments_are_reported_not_raised(make_manager, capsys, mode):
    m = make_manager(mode)
    to_buffer(m._handlers[0], mode)
    lg = m.get_logger(fresh_name())
    lg.info("needs a number %d", "text")
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err
    assert "TypeError: %d format: a real number is required, not str" in err
    assert "Message: 'needs a number %d'" in err
    # The stack walk ends at the logging call in this test, not inside logging.
    assert "in test_bad_arguments_are_reported_not_raised" in err
    # The package's own handlers name their emit in the traceback, as a Python emit's frame would.
    if mode != "json":
        assert f'\n  File "{tl.__file__}", line 1, in emit\n' in err


def test_filtered_out_calls_format_nothing(make_manager):
    m = make_manager("json")
    m._handlers[0].setStream(io.StringIO())
    touched = []

    class Probe:
        def __str__(self):
            touched.append("str")
            return "probe"

    m.register_global_json_field("f", lambda: touched.append("factory"))
    lg = m.get_logger(fresh_name())
    lg.debug("value %s", Probe())
    assert touched == []


@pytest.mark.parametrize("mode", ["text", "simple", "json"])
def test_repeated_logging_holds_no_references(make_manager, capsys, mode):
    m = make_manager(mode)
    h = m._handlers[0]
    to_buffer(h, mode)
    value = object()
    factory = lambda: value  # noqa: E731
    m.register_global_json_field("svc", factory)
    lg = m.get_logger(fresh_name())

    def burst():
        for _ in range(100):
            lg.info("value %s", value, extra={"error_code": value})
            lg.info("bad %d", value)
        h.stream.truncate(0) if mode == "json" else h.console.file.truncate(0)
        capsys.readouterr()

    burst()
    before = (sys.getrefcount(value), sys.getrefcount(factory), sys.getrefcount(lg), sys.getrefcount(h))
    burst()
    assert (sys.getrefcount(value), sys.getrefcount(factory), sys.getrefcount(lg), sys.getrefcount(h)) == before


# ---- code run in the middle of a call frees what the call walks -------------------------------------

MRO_REPLACED = """
    import io, logging, warnings
    from rich.console import Console
    from rich.logging import RichHandler

    def run(Handler):
        class Key:  # met where the dict of the class after Handler is searched for "emit"
            armed = False

            def __hash__(self):
                return hash("emit")

            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    H.__bases__ = (Handler,)  # a new MRO: the one being walked is released...
                    junk.extend(tuple(range(i, i + 7)) for i in range(50))  # ...and its memory reused
                return False

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a key that is no text in a class dict
            class Mixin(RichHandler):
                vars()[Key()] = 0

        class H(Handler, Mixin):
            pass

        junk = []
        buf = io.StringIO()
        h = H(console=Console(file=buf, width=80), show_time=False, show_path=False)
        Key.armed = True
        h.emit(logging.LogRecord("T", logging.INFO, "f", 1, "hello", (), None))
        return buf.getvalue().rstrip()
"""

TARGET_HASH_EMPTIES_MAP = """
    import threading
    import tavo_core.logging as tl

    def run(Formatter):
        class Target:  # the map holds the only reference to it
            def __hash__(self):
                tl.JSON_ERROR_FIELDS_MAP.clear()
                return 7

        saved = tl.JSON_ERROR_FIELDS_MAP
        tl.JSON_ERROR_FIELDS_MAP = {"exc_info": "message", "error_code": Target()}
        try:
            f = Formatter(fmt="{message}", style="{", json_fields={}, json_fields_lock=threading.Lock())
            return f.process_log_record({"exc_info": "boom", "error_code": "E42"})
        finally:
            tl.JSON_ERROR_FIELDS_MAP = saved
"""


@pytest.mark.parametrize(
    "source, native, twin",
    [
        # super().emit: a class dict's key compared with "emit" gives the class a new MRO mid-walk
        (MRO_REPLACED, "tavo_core.logging:TextRichHandler", PyTextRichHandler),
        # the error payload: hashing a target empties the map mid-walk
        (TARGET_HASH_EMPTIES_MAP, "tavo_core.logging:AppJSONFormatter", PyAppJSONFormatter),
    ],
)
def test_handlers_and_formatter_hold_what_they_walk(source, native, twin):
    assert native_outcome(source, native) == python_outcome(source, twin)
