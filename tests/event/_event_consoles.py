"""Fixed-width rich consoles writing to memory, and the expected rendering of styled text."""

import io

from rich.console import Console
from rich.text import Text


def plain_console():
    return Console(file=io.StringIO(), width=200, color_system=None, highlight=False)


def color_console():
    return Console(file=io.StringIO(), width=200, color_system="truecolor", force_terminal=True, highlight=False)


def rendered(*items, end="\n"):
    """What a colour console prints for each item (a renderable, or a (text, colour) pair)."""
    ref = color_console()
    for item in items:
        if isinstance(item, tuple):
            text, color = item
            ref.print(Text(text, style=color), end=end)
        else:
            ref.print(item)
    return ref.file.getvalue()
