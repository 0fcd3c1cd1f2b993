"""Argument descriptors for command words.

Stand-in for the platform's ``toolbin.dispatch``, written for this project's
development and tests; a real installation brings its own.

    DArg("symbol", convert=str.upper).bind(["aapl", "day"])  # -> ("AAPL", ["day"])
    DArg("*rest").bind(["day", "100"])                       # -> (["day", "100"], [])
"""

__all__ = ["DArg"]


class DArg:
    """One argument of a command, matched against the user's words.

    ``name`` is the field the value goes to; a leading "*" makes the
    descriptor greedy: it takes every remaining word, as a list. ``convert``,
    when given, is applied to each word it takes.
    """

    __slots__ = ("name", "convert")

    def __init__(self, name, convert=None):
        self.name = name
        self.convert = convert

    @property
    def greedy(self):
        return self.name.startswith("*")

    @property
    def field(self):
        """The attribute name: ``name`` without its leading "*"."""
        return self.name.removeprefix("*")

    def bind(self, words):
        """Take this argument's words from ``words``: ``(value, remaining)``.

        A greedy descriptor takes all of them and binds a list (empty when
        none are left). Any other takes the first word, or binds None without
        calling ``convert`` when there is none. ``words`` is not changed.
        """
        words = list(words)
        convert = self.convert
        if self.greedy:
            return ([convert(w) for w in words] if convert else words), []
        if not words:
            return None, []
        first = words[0]
        return (convert(first) if convert else first), words[1:]

    def __repr__(self):
        if self.convert is None:
            return f"DArg({self.name!r})"
        return f"DArg({self.name!r}, convert={self.convert!r})"
