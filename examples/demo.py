"""A short tour of tavo_core: the module registry and the shared enumerations."""

import pkgutil

import tavo_core
from tavo_core.constants import EventLevel, EventType, EventTypeSuffix, LogMode


def main() -> None:
    print(tavo_core.__doc__)
    print("package directory (nominal):", tavo_core.__path__[0])
    print("subpackages and modules of tavo_core:")
    for info in pkgutil.iter_modules(tavo_core.__path__):
        print(f"  {info.name}{'/' if info.ispkg else ''}")
    print("event levels:", ", ".join(f"{level.name}={int(level)}" for level in EventLevel))
    print("block event types:", [EventType.THINKING + suffix for suffix in EventTypeSuffix])
    print("log modes:", [mode.value for mode in LogMode])


if __name__ == "__main__":
    main()
