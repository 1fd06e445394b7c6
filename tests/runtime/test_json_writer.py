"""The JSON writer of plain values: the text json.dumps(value, ensure_ascii=False, indent=2) makes, as the
same canonical str, and the same fate for a signal that arrives while it writes."""

import functools
import json
import os
import sys
import textwrap

import pytest

import _rt_test as rt
from _subprocess import RT_TEST_DIR, interrupt_python, run_python

# ---- a signal while the text is written ---------------------------------------------------------------

# Each case runs in a fresh interpreter twice, once writing with `dumps` as json.dumps and once natively
# (OURS: the writer itself, or the context payload's text that uses it), and must print the same lines.
# The write of 10**6 floats outlasts the timer by far, so the handler comes due while it runs.
OURS = """
    import _rt_test

    def dumps(value):
        written, text = _rt_test.json_dumps(json, value)
        assert written, "left to json.dumps"
        return text
"""
TWIN = """
    def dumps(value):
        return json.dumps(value, ensure_ascii=False, indent=2)
"""
PAYLOAD = """
    from tavo_core.schema.context_config import ContextConfig

    dumps = ContextConfig()._safe_json_dumps
"""

SIGNAL_CASES = {
    # A handler that empties the list being written: the walk holds what it read (no crash), the handler
    # runs once the text is made, and the text is the whole list's (the empty list's, should a stalled
    # process reach the write only after the timer).
    "handler empties the list": (
        OURS,
        """
        data = [i / 7 for i in range(10**6)]
        expected = dumps(list(data))
        signal.signal(signal.SIGALRM, lambda signum, frame: data.clear())
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        text = dumps(data)
        print(text in (expected, "[]"), data == [])
        """,
        "True True\n",
    ),
    # A handler that raises: the exception reaches the caller, never swallowed.
    "handler raises": (
        OURS,
        """
        class Alarm(Exception):
            pass

        def alarm(signum, frame):
            raise Alarm

        data = [i / 7 for i in range(10**6)]
        signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            dumps(data)
        except Alarm:
            print("Alarm")
        else:
            print("returned")
        """,
        "Alarm\n",
    ),
    # Ctrl-C from another process during the context payload's text of 10**6 floats.
    "SIGINT from another process": (
        PAYLOAD,
        """
        data = {"values": [i / 7 for i in range(10**6)]}
        # Another process says "ready" while the loop writes, so the SIGINT that follows finds a write going.
        helper = subprocess.Popen(["sh", "-c", "sleep 0.3; echo ready"])
        deadline = time.monotonic() + 20
        try:
            while time.monotonic() < deadline:
                dumps(data)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        else:
            print("finished")
        helper.wait()
        """,
        "ready\nKeyboardInterrupt\n",
    ),
}


@pytest.mark.parametrize("case", list(SIGNAL_CASES))
def test_a_signal_while_writing_fares_as_with_json_dumps(case):
    ours, body, expected = SIGNAL_CASES[case]
    for side in (TWIN, ours):
        code = "import json, signal, subprocess, time\n" + textwrap.dedent(side) + textwrap.dedent(body)
        if case.startswith("SIGINT"):
            proc = interrupt_python(code, path=[RT_TEST_DIR])
        else:
            proc = run_python(code, check=False, path=[RT_TEST_DIR])
        assert (proc.returncode, proc.stdout) == (0, expected), proc.stderr


# ---- the exact text -----------------------------------------------------------------------------------

ESCAPED = ['"', "\\", '"start', "end\\", 'a"b\\c', "\n\n", "\x00", "\x1f", "\x7f", "12345678\"12345678\\"]

TEXT_CASES = {
    "ascii": {"key": "value", "list": ["a", "", "b c"]},
    "latin-1 key and value": {"clé": "été"},
    "ucs2 key and value": {"ключ": "значение"},
    "ucs4 key and value": {"\U0001f600": "\U0001f389"},
    "latin-1, then only ascii": ["é", "a" * 40],
    "widening in values": [1, "ascii", 2.5, "é latin-1", None, "ж ucs2", True, "\U0001f600 ucs4", "ascii again"],
    "widening in keys": {"a": 1, "é": [2], "ж": {"b": 3}, "\U0001f600": 4, "z": "end"},
    "widening deep after a long text": ["x" * 100_000, {"a": [{"b": "é" * 10}, ["ж", {"c": "\U0001f600" * 3}]]}],
    "ucs4 straight after ascii": ["a" * 1000, "\U0010ffff"],
    "escapes in ascii": ESCAPED,
    "escapes in latin-1": [s + "é" for s in ESCAPED] + ["é" + s for s in ESCAPED],
    "escapes in ucs2": [s + "ж" for s in ESCAPED] + ["ж" + s for s in ESCAPED],
    "escapes in ucs4": [s + "\U0001f600" for s in ESCAPED] + ["\U0001f600" + s for s in ESCAPED],
    "escapes in keys": {s: s for s in ESCAPED},
    "control characters": ["".join(map(chr, range(32))) + "\x7f\x80\x9f\xa0"] * 2,
    "lone surrogates": ["\ud800", "a\udfffb", {"\udc00": "\ud83d\ude00"}, "\ud800\U0001f600"],
    "floats": [1e16, 1e-05, -0.0, 0.0, 5e-324, 1.7976931348623157e308, 0.1, 1e15, 1e22, 0.0001, 1.5, -2.5e-10,
               123456789.125, float("nan"), float("inf"), float("-inf")],
    "ints at the 64-bit edges and wider": [0, -1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64, -(2**64),
                                           10**30, -(10**40)],
    "wide ints in wider texts": [2**64, "ж", -(2**70), "\U0001f600", 10**25, {"k": 2**100}],
    "empty containers": [[], {}, (), [[]], {"a": {}}, ""],
    "100 lists deep": functools.reduce(lambda inner, _: [inner], range(99), [1]),
    "a text alone": "é\U0001f600",
    "a wide int alone": 2**64,
    "a negative wide int alone": -(2**63) - 1,
}


@pytest.mark.parametrize("case", list(TEXT_CASES))
def test_the_text_is_json_dumps_s_canonical_str(case):
    value = TEXT_CASES[case]
    expected = json.dumps(value, ensure_ascii=False, indent=2)
    written, text = rt.json_dumps(json, value)
    assert written
    assert text == expected
    # The same storage: equal texts of different widths compare unequal, the ASCII flag shows in the size.
    assert (text.isascii(), sys.getsizeof(text)) == (expected.isascii(), sys.getsizeof(expected))
    assert text == text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer allocator")
def test_a_text_the_encoder_can_make_under_a_memory_limit_is_made():
    # The writer's own buffers need more at once than the encoder's: when they cannot be had, the encoder
    # decides, and makes it.
    code = """
        import json, resource
        from tavo_core.schema import ContextConfig

        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

        n = 25 << 20
        value = ["x" * n for _ in range(8)]
        expected = len(json.dumps(["x"] * 8, ensure_ascii=False, indent=2)) + 8 * (n - 1)
        config = ContextConfig()
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (400 << 20), resource.RLIM_INFINITY))
        print(len(config._safe_json_dumps(value)) == expected)
    """
    assert run_python(code).stdout.strip() == "True"
