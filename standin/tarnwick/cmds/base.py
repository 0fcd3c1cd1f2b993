"""Stand-in for the host's command base: `CmdOp` and the `command` registry.

The real host application brings its own version of this module. This one is
just enough for developing and testing command modules outside the host:
commands are classes derived from `CmdOp`, registered by name through the
decorator that `command(names=[...])` returns, and run by `python -m tarnwick`.
"""

from __future__ import annotations

__all__ = ["CmdOp", "CmdOpMeta", "COMMANDS", "REGISTRATIONS", "command", "lookup"]

#: Command classes by command name, filled by `command`.
COMMANDS: dict[str, type] = {}

#: Every registration as (the `names` object given to `command`, the class
#: its decorator received), so that tests can see exactly what a module passed.
REGISTRATIONS: list[tuple[object, type]] = []


class CmdOpMeta(type):
    """Metaclass of every command class.

    It keeps a list of every class created through it, so that a test can tell
    that a command class really was made by the host's metaclass and not by
    plain `type`.
    """

    created: list[type] = []

    def __new__(mcls, name, bases, namespace, **kwargs):
        cls = super().__new__(mcls, name, bases, namespace, **kwargs)
        mcls.created.append(cls)
        return cls


class CmdOp(metaclass=CmdOpMeta):
    """Base class of the host's commands (stand-in).

    The runner sets `state` (the host's state object) and `ib` (the broker
    client) on each command object before awaiting its `run`.
    """

    state = None
    ib = None


def command(*, names):
    """Stand-in for the host's registering decorator factory.

    `command(names=["a", "b"])` returns a decorator that registers the class
    under each name in `COMMANDS` and returns the class unchanged.
    """
    given = names
    names = list(names)
    if not names or not all(isinstance(n, str) and n for n in names):
        raise ValueError(f"command names must be non-empty strings: {names!r}")

    def register(cls):
        REGISTRATIONS.append((given, cls))
        for name in names:
            COMMANDS[name] = cls
        return cls

    return register


def lookup(name: str) -> type:
    """Return the command class registered under `name` (KeyError if none)."""
    return COMMANDS[name]
