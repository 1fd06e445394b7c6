import logging
from enum import Enum, StrEnum

import pytest

from _subprocess import run_python

import tavo_core.utils.validation as validation
from tavo_core.constants import EventLevel, LogMode
from tavo_core.logging import LoggerManager
from tavo_core.utils.validation import is_valid_url, validate_enum, validate_string_enum


class Recorder(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def recorded():
    logger = logging.getLogger("tavo_core.utils.validation")
    handler = Recorder()
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)


def test_module_contents():
    assert [k for k in vars(validation) if not k.startswith("__")] == [
        "Enum", "StrEnum", "ip_address", "TypeVar", "urlparse", "LoggerManager", "E", "logger",
        "SAFE_URL_SCHEMES", "LOCALHOSTS", "is_valid_url", "validate_enum", "validate_string_enum",
    ]
    assert validation.__doc__.startswith("Defines validation utilities.")
    assert validation.LoggerManager is LoggerManager
    assert validation.E.__bound__ is Enum
    assert validation.logger.name == "tavo_core.utils.validation"
    assert validation.SAFE_URL_SCHEMES == ("http", "https")
    assert validation.LOCALHOSTS == ("localhost", "0.0.0.0", "127.0.0.1")
    assert "validates URL format and rejects dangerous schemes and private/local addresses" in is_valid_url.__doc__
    assert validate_enum.__doc__.startswith("Validates that the provided value is a valid enum value.")


@pytest.mark.parametrize("value", [EventLevel.DEBUG, 1, EventLevel.FATAL, 5, True])
def test_validate_enum_accepts_members_and_values(value):
    assert validate_enum(EventLevel, value) is None


@pytest.mark.parametrize(
    "enum_type, value, message",
    [
        (EventLevel, "INFO", "Invalid EventLevel: 'INFO'. Valid values: [0, 1, 2, 3, 4, 5]."),
        (LogMode, "TEXT", "Invalid LogMode: 'TEXT'. Valid values: ['text', 'simple', 'json']."),
        (EventLevel, 9, "Invalid EventLevel: 9. Valid values: [0, 1, 2, 3, 4, 5]."),
        (LogMode, None, "Invalid LogMode: None. Valid values: ['text', 'simple', 'json']."),
    ],
)
def test_validate_enum_error(enum_type, value, message):
    with pytest.raises(ValueError) as info:
        validate_enum(enum_type, value)
    err = info.value
    assert str(err) == message
    assert err.__cause__ is None and err.__suppress_context__ is True


def test_validate_enum_lets_other_errors_through():
    class Picky(Enum):
        A = 1

        @classmethod
        def _missing_(cls, value):
            raise TypeError("picky")

    with pytest.raises(TypeError, match="picky"):
        validate_enum(Picky, 2)


def test_validate_string_enum_warns_on_every_call(recorded):
    assert validate_string_enum(LogMode, "json") is None
    assert validate_string_enum(LogMode, LogMode.TEXT) is None
    with pytest.raises(ValueError, match=r"^Invalid LogMode: 'JSON'\. Valid values: \['text', 'simple', 'json'\]\.$"):
        validate_string_enum(LogMode, "JSON")
    assert [(r.levelname, r.getMessage()) for r in recorded] == [
        ("WARNING", "`validate_string_enum` is deprecated and will be removed in v0.5. Use `validate_enum` instead.")
    ] * 3


@pytest.mark.parametrize(
    "url",
    [
        "https://example.com",
        "https://example.com:8443/path?q=1#frag",
        "HTTPS://Example.COM",
        "http://8.8.8.8",
        "http://user:pw@93.184.216.34:80/",
        "http://[2001:4860:4860::8888]/",
        "http://localhost.example.com",
        "http://010.0.0.1",  # octal: 8.0.0.1
    ],
)
def test_valid_urls(url):
    assert is_valid_url(url) is True


@pytest.mark.parametrize(
    "url",
    [
        "ftp://example.com",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "example.com",
        "",
        "http://",
        "http:///path",
        "http://localhost",
        "http://LocalHost:8080",
        "http://0.0.0.0",
        "http://127.0.0.1",
        "http://127.0.0.2",
        "http://[::1]/",
        "http://[::ffff:127.0.0.1]/",
        "http://10.1.2.3",
        "http://172.16.0.1",
        "http://192.168.1.1",
        "http://[fd00::1]/",
        "http://169.254.169.254/latest/meta-data",
        "http://[fe80::1]/",
        "http://[::1",
    ],
)
def test_refused_urls(url):
    assert is_valid_url(url) is False


@pytest.mark.parametrize(
    "url",
    [
        "http://127.1",
        "http://2130706433",
        "http://0x7f000001",
        "http://0177.0.0.1",
        "http://0",
        "http://169.254.43518",
        "http://localhost.",
        "http://x.localhost",
        "http://api.LOCALHOST.",
        "http://100.64.0.1",
        "http://224.0.0.1",
        "http://[ff02::1]/",
        "http://255.255.255.255",
        "http://192.0.2.1",
    ],
)
def test_local_targets_in_other_spellings_are_refused(url):
    assert is_valid_url(url) is False


def test_is_valid_url_never_raises_for_ordinary_errors(monkeypatch):
    assert is_valid_url(None) is False
    assert is_valid_url(b"http://example.com") is False

    def interrupted(text):
        raise KeyboardInterrupt

    monkeypatch.setattr(validation, "urlparse", interrupted)
    with pytest.raises(KeyboardInterrupt):
        is_valid_url("http://example.com")


def test_constants_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(validation, "SAFE_URL_SCHEMES", ("ftp",))
    assert is_valid_url("ftp://example.com") is True
    monkeypatch.setattr(validation, "LOCALHOSTS", ("example.com",))
    assert is_valid_url("ftp://example.com") is False


def test_module_logger_is_made_at_import_by_the_logging_manager():
    out = run_python(
        """
        import sys
        import tavo_core.utils.validation as v
        from tavo_core.logging import LoggerManager
        print(LoggerManager._instance is not None, v.logger.name)
        """
    ).stdout.split()
    assert out == ["True", "tavo_core.utils.validation"]
