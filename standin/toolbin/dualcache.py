"""Two-level key/value store: a bounded memory level in front of a disk level.

Stand-in for the platform's ``toolbin.dualcache``, written for this project's
development and tests; a real installation brings its own.

    cache = DualCache("pricebar", cachePrefix="/home/u/.tarnwick/cache-")
    cache["AAPL:day:none:count_5"] = {"bars": [...], "cached_at": 1.7e9}
    cache.get("AAPL:day:none:count_5")      # -> the dict, or None
    del cache["AAPL:day:none:count_5"]
    cache.keys()                            # -> list of every stored key
    cache.close()                           # or let it be collected

The disk level is a diskcache store (SQLite in WAL mode) in the folder
``cachePrefix + name``. Every value is pickled inline into its SQLite row, so
each write is one SQLite transaction: a process killed mid-write leaves the
old or the new entry, and processes sharing the folder serialise through
SQLite's locking.
"""

import contextlib
import fcntl
import os
import sqlite3
import threading
import time
import weakref
from collections import OrderedDict

import diskcache
from diskcache.core import DBNAME, MODE_BINARY, MODE_PICKLE, MODE_RAW, MODE_TEXT
from loguru import logger

__all__ = ["DualCache"]

DEFAULT_PREFIX = os.path.join(os.path.expanduser("~"), ".tarnwick", "cache-")
DEFAULT_MEMORY_SIZE = 256

# Values never go to side files: with a threshold this large diskcache keeps
# every pickle in its row, so a write is a single row update.
_INLINE_ALWAYS = 2**62

_MODES = (MODE_RAW, MODE_BINARY, MODE_TEXT, MODE_PICKLE)
_MISSING = object()

# SQLite's own verdict that the file is broken; every other error (busy,
# read-only, full, I/O, permission) is the caller's to see.
_DAMAGE_CODES = (sqlite3.SQLITE_CORRUPT, sqlite3.SQLITE_NOTADB)
# Where a damaged database goes: the same folder, under a name that says so;
# SQLite's companion files follow it with their usual suffixes.
_COMPANIONS = ("-wal", "-shm")
# Taken shared to open the store and exclusively to check and move a damaged
# file: two processes never both move "the damaged file" when one of them may
# already be moving a fresh one, and no store opens half on a file being moved.
_LOCK_NAME = "cache.lock"
_OPEN_ATTEMPTS = 5

# A text key comes back as str; any other row reads as NULL, so that one
# membership test tells whether the listing holds a row that is not ours.
# Bytes that are not UTF-8 in a TEXT key fail the whole query instead.
_LIST_KEYS = "SELECT CASE WHEN raw = 1 AND typeof(key) = 'text' THEN key END FROM Cache"
_LIST_RAW_KEYS = "SELECT rowid, raw = 1 AND typeof(key) = 'text', CAST(key AS BLOB) FROM Cache"


class _DamagedEntry(Exception):
    """A disk row whose value cannot be turned back into an object."""


def _is_damage(exc):
    code = getattr(exc, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in _DAMAGE_CODES


def _is_undecodable(exc):
    # sqlite3 raises its decoding failure of a TEXT column as an
    # OperationalError of its own, without an SQLite error code.
    return isinstance(exc, sqlite3.OperationalError) and not hasattr(exc, "sqlite_errorcode")


def _identity(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino


class _InlineDisk(diskcache.Disk):
    """diskcache serialiser that reports unreadable rows as damage.

    A decoding failure (garbage bytes, a broken pickle, an unknown mode, a
    vanished side file of an older store) is raised as ``_DamagedEntry`` so
    that the store can tell it apart from errors of SQLite itself, which
    must reach the caller.
    """

    def fetch(self, mode, filename, value, read):
        if mode not in _MODES:
            raise _DamagedEntry(f"unknown storage mode {mode!r}")
        try:
            return super().fetch(mode, filename, value, read)
        except Exception as exc:
            raise _DamagedEntry(str(exc)) from exc


class _Store(diskcache.Cache):
    """The diskcache store as configured here."""

    def __init__(self, directory):
        try:
            super().__init__(
                directory,
                disk=_InlineDisk,
                eviction_policy="none",
                cull_limit=0,
                disk_min_file_size=_INLINE_ALWAYS,
            )
        except BaseException:
            self.close()  # the connection the failed set-up opened
            raise


class DualCache:
    """Text keys to picklable values; memory level over a disk level.

    Contract:
    - ``get(key)``: the stored value, or None when there is none. Memory
      hits are a dict lookup; a memory miss reads through to disk and keeps
      the answer in memory. A disk row that cannot be decoded reads as
      absent and is deleted; it never raises out of ``get``.
    - ``cache[key] = value``: written to disk at once (one transaction,
      nothing to flush), then kept in memory. Keys must be str.
    - ``del cache[key]``: removed from both levels; KeyError when neither
      holds it.
    - ``keys()``: a new list of every key held on disk (entries of earlier
      processes included) or in memory; values are not read. A disk row
      whose key is not text is left out and deleted, with a warning.
    - The memory level keeps at most ``memorySize`` entries, least recently
      used first out; the disk level keeps everything, with no expiry.
    - A value from memory is the very object stored; one from disk is a
      fresh unpickled copy.
    - A database file that SQLite finds damaged, when the store opens or in
      any call, is renamed to ``cache.damaged-<time>-<pid>.db`` in the same
      folder (kept, never deleted) and a fresh store started in its place,
      with a warning naming both files; the call then goes on against the
      fresh store. Other SQLite errors reach the caller unchanged.
    - ``close()``, or the store's collection, closes the disk level's
      connection; a later call opens it again. Connections opened by calls
      on any thread but the one that made the store are closed as each call
      ends, so the maker's thread holds the only one.

    Several processes may share one folder: writes never corrupt each other
    and a key written by one is found by the others' ``get`` (on a memory
    miss) and ``keys()``. The memory level is per process and is not told
    of other processes' writes, so it may answer an older value of a key
    that another process rewrote or deleted, until it evicts that key.
    """

    def __init__(self, name, cachePrefix=DEFAULT_PREFIX, memorySize=DEFAULT_MEMORY_SIZE):
        if memorySize < 0:
            raise ValueError("memorySize must not be negative")
        self.name = name
        # The folder is the literal text: abspath keeps diskcache from
        # expanding a leading "~" and pins a relative path to the current
        # directory of the moment.
        self.directory = os.path.abspath(cachePrefix + name)
        self.memorySize = memorySize
        self._memory = OrderedDict()
        # Keys on disk, kept between listings: re-read only when another
        # connection has committed since (SQLite's data_version tells), so
        # listing a large store costs a copy, not a table walk.
        self._index = None
        self._index_stamp = None
        self._db = os.path.join(self.directory, DBNAME)
        self._thread = threading.get_ident()
        self._reopened = 0
        self._closer = None
        self._open()

    def __repr__(self):
        return f"DualCache({self.name!r}, directory={self.directory!r})"

    def close(self):
        self._disk.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def get(self, key):
        memory = self._memory
        value = memory.get(key, _MISSING)
        if value is not _MISSING:
            memory.move_to_end(key)
            return value
        value = self._on_disk(self._read_through, key)
        if value is not None:
            self._remember(key, value)
        return value

    def __setitem__(self, key, value):
        if type(key) is not str:
            raise TypeError(f"DualCache keys must be str, not {type(key).__name__}")
        self._on_disk(lambda: self._disk.set(key, value, retry=True))
        if self._index is not None:
            self._index[key] = None
        self._remember(key, value)

    def __delitem__(self, key):
        reopened = self._reopened
        on_disk = self._on_disk(lambda: self._disk.delete(key, retry=True))
        self._forget_on_disk(key)
        in_memory = self._memory.pop(key, _MISSING) is not _MISSING
        # A key that went aside with a damaged file is gone, as asked.
        if not (on_disk or in_memory or self._reopened != reopened):
            raise KeyError(key)

    def keys(self):
        index = self._on_disk(self._disk_keys)
        keys = list(index)
        if len(self._memory) > 0:
            keys.extend(key for key in self._memory if key not in index)
        return keys

    # --- disk level -----------------------------------------------------------

    def _on_disk(self, call, *args):
        """``call(*args)`` against the database file now in the folder."""
        try:
            if _identity(self._db) != self._db_identity:
                self._reopen()  # moved aside by another store: take up the fresh one
            try:
                return call(*args)
            except sqlite3.DatabaseError as exc:
                if not _is_damage(exc):
                    raise
                # Moved before this connection closes: SQLite then leaves a
                # moved file as it is instead of checkpointing into it.
                self._move_aside(self._db_identity, exc)
                self._reopen()
            return call(*args)
        finally:
            if threading.get_ident() != self._thread:
                self._disk.close()

    def _reopen(self):
        self._disk.close()
        self._reopened += 1
        self._open()

    def _open(self):
        os.makedirs(self.directory, exist_ok=True)
        for _ in range(_OPEN_ATTEMPTS):
            # Moving a damaged file aside takes the lock exclusively, so the
            # file seen here is the one the new connections read, and none of
            # its companion files is renamed between their openings.
            with self._locked(fcntl.LOCK_SH):
                try:
                    disk = _Store(self.directory)
                except sqlite3.DatabaseError as exc:
                    if not _is_damage(exc):
                        raise
                    damage, damaged = exc, _identity(self._db)
                else:
                    self._db_identity = _identity(self._db)
                    break
            self._move_aside(damaged, damage)
        else:
            raise damage
        self._disk = disk
        self._index = None
        if self._closer is not None:
            self._closer.detach()
        self._closer = weakref.finalize(self, disk.close)

    @contextlib.contextmanager
    def _locked(self, how):
        fd = os.open(os.path.join(self.directory, _LOCK_NAME), os.O_RDONLY | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, how)
            yield
        finally:
            os.close(fd)  # drops the lock

    def _move_aside(self, damaged, exc):
        db = self._db
        with self._locked(fcntl.LOCK_EX):
            if damaged is None or _identity(db) != damaged:
                return  # another process has moved it; what is there now is fresh
            stamp = time.strftime("%Y%m%d-%H%M%S")
            aside = os.path.join(self.directory, f"cache.damaged-{stamp}-{os.getpid()}.db")
            n = 1
            while os.path.lexists(aside):
                n += 1
                aside = os.path.join(self.directory, f"cache.damaged-{stamp}-{os.getpid()}-{n}.db")
            os.rename(db, aside)
            for suffix in _COMPANIONS:
                with contextlib.suppress(FileNotFoundError):
                    os.rename(db + suffix, aside + suffix)
        logger.warning(f"damaged cache database {db} ({exc}) moved to {aside}; starting a fresh one")

    def _read_through(self, key):
        try:
            return self._fetch(key)
        except _DamagedEntry:
            self._drop_damaged(key)
            return None

    def _fetch(self, key):
        try:
            return self._disk.get(key)
        except sqlite3.OperationalError as exc:
            if _is_undecodable(exc):  # a text column of the row holds other bytes
                raise _DamagedEntry(str(exc)) from exc
            raise

    def _drop_damaged(self, key):
        # Another process may have rewritten the key since it was read; look
        # again inside one transaction so that only the damaged row goes.
        with self._disk.transact(retry=True):
            try:
                self._fetch(key)
            except _DamagedEntry:
                self._disk.delete(key, retry=True)
                self._forget_on_disk(key)

    def _disk_keys(self):
        # data_version changes when a connection other than this one commits;
        # diskcache keeps one connection per thread, so the stamp names it.
        con = self._disk._con
        stamp = con, con.execute("PRAGMA data_version").fetchone()[0]
        if self._index is None or stamp != self._index_stamp:
            try:
                index = dict.fromkeys(key for (key,) in con.execute(_LIST_KEYS))
            except sqlite3.OperationalError as exc:
                if not _is_undecodable(exc):
                    raise
                index = None
            if index is None or None in index:
                index = self._salvage_keys()
            self._index = index
            self._index_stamp = stamp
        return self._index

    def _salvage_keys(self):
        # One write transaction from reading to deleting: a row that another
        # process rewrote before it began is read in its new state and kept.
        kept, dropped = {}, 0
        with self._disk.transact(retry=True):
            con = self._disk._con
            for rowid, is_text, raw_key in con.execute(_LIST_RAW_KEYS).fetchall():
                if is_text:
                    try:
                        kept[raw_key.decode()] = None
                        continue
                    except UnicodeDecodeError:
                        pass
                con.execute("DELETE FROM Cache WHERE rowid = ?", (rowid,))
                dropped += 1
        if dropped:
            logger.warning(
                f"cache store {self.directory}: dropped {dropped} "
                f"entr{'y' if dropped == 1 else 'ies'} whose key is not UTF-8 text"
            )
        return kept

    def _forget_on_disk(self, key):
        if self._index is not None:
            self._index.pop(key, None)

    def _remember(self, key, value):
        if self.memorySize == 0:
            return
        memory = self._memory
        memory[key] = value
        memory.move_to_end(key)
        while len(memory) > self.memorySize:
            memory.popitem(last=False)
