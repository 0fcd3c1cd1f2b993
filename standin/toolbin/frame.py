"""Printing of pandas tables.

Stand-in for the platform's ``toolbin.frame``, written for this project's
development and tests; a real installation brings its own.
"""

__all__ = ["printFrame"]


def printFrame(df, title):
    """Print ``title`` on one line, then the whole table, to stdout."""
    print(title)
    print(df.to_string())
