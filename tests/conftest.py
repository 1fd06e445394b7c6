import logging
import pathlib
import sys

import pytest

# Lets test modules import the shared helpers as `from _subprocess import run_python`.
_TESTS = str(pathlib.Path(__file__).resolve().parent)
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)


class LogRecords(logging.Handler):
    """Records one standard logger receives: `.records`, `.messages`, `.warnings`."""

    def __init__(self):
        super().__init__(logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def messages(self):
        return [r.getMessage() for r in self.records]

    @property
    def warnings(self):
        return [r.getMessage() for r in self.records if r.levelno == logging.WARNING]


@pytest.fixture
def logs():
    """`logs(name)`: the records logged on the standard logger `name` from now on, until the test ends."""
    attached = []

    def attach(name):
        handler = LogRecords()
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        attached.append((logger, handler))
        return handler

    yield attach
    for logger, handler in attached:
        logger.removeHandler(handler)
