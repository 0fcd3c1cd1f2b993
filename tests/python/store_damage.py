"""Damage done to a stand-in store's files from outside, as a stray write, a
broken disk or a cut-off copy would do it.

Each function takes the store's folder (``DualCache.directory``); the store
must be closed first, so that its last writes are in the database file. The
file damages return what the damaged file holds from then on, as
``(offset, bytes)``.
"""

import os
import sqlite3

DB = "cache.db"


def db_path(folder):
    return os.path.join(folder, DB)


def run_sql(folder, statement, params=()):
    """One statement on a connection of its own; the number of rows it changed."""
    con = sqlite3.connect(db_path(folder))
    try:
        with con:
            return con.execute(statement, params).rowcount
    finally:
        con.close()


def query_one(folder, statement):
    """The first row that a query gives, on a connection of its own."""
    con = sqlite3.connect(db_path(folder))
    try:
        return con.execute(statement).fetchone()
    finally:
        con.close()


def damage_row(folder, key, assignment, params=()):
    """``UPDATE Cache SET <assignment>`` on the one row of ``key``."""
    assert run_sql(folder, f"UPDATE Cache SET {assignment} WHERE key = ?", (*params, key)) == 1


def _entries_page(folder):
    (page_size,) = query_one(folder, "PRAGMA page_size")
    (root,) = query_one(folder, "SELECT rootpage FROM sqlite_master WHERE name = 'Cache'")
    return (root - 1) * page_size, page_size


def _overwrite(folder, offset, data):
    with open(db_path(folder), "r+b") as f:
        f.seek(offset)
        f.write(data)
    return offset, data


def zero_header(folder):
    return _overwrite(folder, 0, bytes(100))


def truncate_to_half(folder):
    path = db_path(folder)
    os.truncate(path, os.path.getsize(path) // 2)
    return 0, read_bytes(path)


def overwrite_entries_page(folder):
    """The page that holds the entries: the store opens, and fails at first use."""
    offset, size = _entries_page(folder)
    return _overwrite(folder, offset, b"\xde\xad\xbe\xef" * (size // 4))


FILE_DAMAGE = {
    "zeroed-header": zero_header,
    "truncated": truncate_to_half,
    "entries-page-overwritten": overwrite_entries_page,
}


def aside_files(folder):
    """Names of the damaged databases moved aside in ``folder``."""
    return sorted(n for n in os.listdir(folder) if n.startswith("cache.damaged-") and n.endswith(".db"))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()
