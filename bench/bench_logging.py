"""The JSON log formatter per record, with three global fields, against a plain-Python twin."""

import logging
import threading

from pythonjsonlogger.json import JsonFormatter

from _report import per_call, report
from tavo_core.logging import JSON_ERROR_FIELDS_MAP, AppJSONFormatter


class PyAppJSONFormatter(JsonFormatter):
    def __init__(self, *args, json_fields, json_fields_lock, **kwargs):
        super().__init__(*args, **kwargs)
        self._json_fields = json_fields
        self._json_fields_lock = json_fields_lock

    def process_log_record(self, log_record):
        record = super().process_log_record(log_record)
        logged_record = dict(record)
        error_payload = {target: "" for target in JSON_ERROR_FIELDS_MAP.values()}
        for source, target in JSON_ERROR_FIELDS_MAP.items():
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


def make(cls):
    fields = {"service": lambda: "search", "region": lambda: "eu-west", "build": lambda: 42}
    return cls(
        fmt="{asctime} {name} {levelname} {message}",
        datefmt="%Y-%m-%dT%H:%M:%S%z",
        style="{",
        rename_fields={"asctime": "timestamp", "levelname": "level"},
        json_fields=fields,
        json_fields_lock=threading.Lock(),
    )


def case(name, native_fn, python_fn, number):
    report(name, per_call(native_fn, number), per_call(python_fn, number))


def main():
    native, python = make(AppJSONFormatter), make(PyAppJSONFormatter)
    record = logging.LogRecord("Retriever", logging.INFO, __file__, 1, "Loaded %d documents", (3,), None)
    error = logging.LogRecord("Retriever", logging.ERROR, __file__, 1, "Connection failed", (), None)
    error.error_code = "E42"
    assert native.format(record).split(",")[1:] == python.format(record).split(",")[1:]
    assert native.format(error).split(",")[1:] == python.format(error).split(",")[1:]

    case("json_format_record_3_fields", lambda: native.format(record), lambda: python.format(record), 5000)
    case("json_format_error_record_3_fields", lambda: native.format(error), lambda: python.format(error), 5000)
    data = {"timestamp": "2025-10-08T11:23:46+0700", "name": "Retriever", "level": "INFO", "message": "Loaded"}
    case(
        "json_process_log_record_3_fields",
        lambda: native.process_log_record(data),
        lambda: python.process_log_record(data),
        50000,
    )


if __name__ == "__main__":
    main()
