import pathlib
import sys

# Lets the event tests import their console helpers as `from _event_consoles import ...`.
_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
