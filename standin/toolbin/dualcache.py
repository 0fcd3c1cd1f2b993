"""Two-level key/value store: a bounded memory level in front of a disk level.

Stand-in for the platform's ``toolbin.dualcache``, written for this project's
development and tests; a real installation brings its own.

    cache = DualCache("pricebar", cachePrefix="/home/u/.tarnwick/cache-")
    cache["AAPL:day:none:count_5"] = {"bars": [...], "cached_at": 1.7e9}
    cache.get("AAPL:day:none:count_5")      # -> the dict, or None
    del cache["AAPL:day:none:count_5"]
    cache.keys()                            # -> list of every stored key

The disk level is a diskcache store (SQLite in WAL mode) in the folder
``cachePrefix + name``. Every value is pickled inline into its SQLite row, so
each write is one SQLite transaction: a process killed mid-write leaves the
old or the new entry, and processes sharing the folder serialise through
SQLite's locking.
"""

import os
from collections import OrderedDict

import diskcache
from diskcache.core import MODE_BINARY, MODE_PICKLE, MODE_RAW, MODE_TEXT

__all__ = ["DualCache"]

DEFAULT_PREFIX = os.path.join(os.path.expanduser("~"), ".tarnwick", "cache-")
DEFAULT_MEMORY_SIZE = 256

# Values never go to side files: with a threshold this large diskcache keeps
# every pickle in its row, so a write is a single row update.
_INLINE_ALWAYS = 2**62

_MODES = (MODE_RAW, MODE_BINARY, MODE_TEXT, MODE_PICKLE)
_MISSING = object()


class _DamagedEntry(Exception):
    """A disk row whose value cannot be turned back into an object."""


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


class DualCache:
    """Text keys to picklable values; memory level over a disk level.

    Contract:
    - ``get(key)``: the stored value, or None when there is none. Memory
      hits are a dict lookup; a memory miss reads through to disk and keeps
      the answer in memory. A disk row that cannot be decoded reads as
      absent and is deleted; it never raises out of ``get``.
    - ``cache[key] = value``: written to disk at once (one transaction,
      nothing to flush or close), then kept in memory. Keys must be str.
    - ``del cache[key]``: removed from both levels; KeyError when neither
      holds it.
    - ``keys()``: a new list of every key held on disk (entries of earlier
      processes included) or in memory; values are not read.
    - The memory level keeps at most ``memorySize`` entries, least recently
      used first out; the disk level keeps everything, with no expiry.
    - A value from memory is the very object stored; one from disk is a
      fresh unpickled copy.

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
        self._disk = diskcache.Cache(
            self.directory,
            disk=_InlineDisk,
            eviction_policy="none",
            cull_limit=0,
            disk_min_file_size=_INLINE_ALWAYS,
        )

    def __repr__(self):
        return f"DualCache({self.name!r}, directory={self.directory!r})"

    def get(self, key):
        memory = self._memory
        value = memory.get(key, _MISSING)
        if value is not _MISSING:
            memory.move_to_end(key)
            return value
        try:
            value = self._disk.get(key)
        except _DamagedEntry:
            self._drop_damaged(key)
            return None
        if value is not None:
            self._remember(key, value)
        return value

    def __setitem__(self, key, value):
        if type(key) is not str:
            raise TypeError(f"DualCache keys must be str, not {type(key).__name__}")
        self._disk.set(key, value, retry=True)
        if self._index is not None:
            self._index[key] = None
        self._remember(key, value)

    def __delitem__(self, key):
        on_disk = self._disk.delete(key, retry=True)
        self._forget_on_disk(key)
        in_memory = self._memory.pop(key, _MISSING) is not _MISSING
        if not (on_disk or in_memory):
            raise KeyError(key)

    def keys(self):
        stamp = self._disk_stamp()
        if self._index is None or stamp != self._index_stamp:
            self._index = dict.fromkeys(self._disk)
            self._index_stamp = stamp
        index = self._index
        keys = list(index)
        if len(self._memory) > 0:
            keys.extend(key for key in self._memory if key not in index)
        return keys

    def _disk_stamp(self):
        # data_version changes when a connection other than this one commits;
        # diskcache keeps one connection per thread, so the stamp names it.
        con = self._disk._con
        return id(con), con.execute("PRAGMA data_version").fetchone()[0]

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

    def _drop_damaged(self, key):
        # Another process may have rewritten the key since it was read; look
        # again inside one transaction so that only the damaged row goes.
        with self._disk.transact(retry=True):
            try:
                self._disk.get(key)
            except _DamagedEntry:
                self._disk.delete(key, retry=True)
                self._forget_on_disk(key)
