import gc
import os
import signal
import sqlite3
import subprocess
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from store_damage import (FILE_DAMAGE, aside_files, damage_row, db_path, overwrite_entries_page,
                          query_one, read_bytes, run_sql, zero_header)
from toolbin.dualcache import DualCache


@pytest.fixture
def prefix(tmp_path):
    return str(tmp_path / "data" / "cache-")


@pytest.fixture
def store(prefix):
    """Opens stores in the test's folder, as DualCache("pricebar", ...) does;
    closes them all when the test ends."""
    opened = []

    def open_store(**kwargs):
        cache = DualCache("pricebar", cachePrefix=prefix, **kwargs)
        opened.append(cache)
        return cache

    yield open_store
    for cache in opened:
        cache.close()


def bar_entry(n=3, start=0):
    bars = [
        {
            "date": pd.Timestamp("2025-01-02 09:30") + pd.Timedelta(minutes=i),
            "open": np.float64(100.0 + i),
            "high": 101.5,
            "low": np.float32(99.25),
            "close": 100.5,
            "volume": np.int64(1000 + i),
            "average": 100.5,
            "barCount": pd.NA if i % 2 else 1,
        }
        for i in range(start, start + n)
    ]
    return {"bars": bars, "cached_at": 1_700_000_000.25}


def test_folder_is_prefix_followed_by_name_with_parents_created(store, tmp_path):
    store()
    assert (tmp_path / "data" / "cache-pricebar").is_dir()


def test_tilde_in_prefix_is_not_expanded(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    DualCache("pricebar", cachePrefix="~/cache-").close()
    assert (tmp_path / "~" / "cache-pricebar").is_dir()
    assert not (tmp_path / "home").exists()


def test_entry_survives_restart_as_plain_dict_with_plain_list(store):
    entry = bar_entry()
    store()["AAPL:day:none:count_3"] = entry

    got = store().get("AAPL:day:none:count_3")

    assert type(got) is dict and type(got["bars"]) is list
    assert list(got) == ["bars", "cached_at"]
    assert list(got["bars"][0]) == list(entry["bars"][0])
    assert got["bars"][0]["date"] == pd.Timestamp("2025-01-02 09:30")
    assert got["bars"][1]["barCount"] is pd.NA
    assert got["bars"][2]["volume"] == 1002 and isinstance(got["bars"][2]["volume"], np.int64)
    assert got["cached_at"] == entry["cached_at"]


def test_get_of_unknown_key_is_none(store):
    cache = store()
    assert cache.get("nothing") is None
    assert store().get("nothing") is None


def test_assignment_replaces_on_both_levels(store):
    cache = store()
    cache["k"] = bar_entry(1)
    cache["k"] = bar_entry(2)
    assert len(cache.get("k")["bars"]) == 2
    assert len(store().get("k")["bars"]) == 2


def test_deletion_removes_from_both_levels(store):
    cache = store()
    cache["k"] = bar_entry()
    assert cache.get("k") is not None  # held in memory too

    del cache["k"]

    assert cache.get("k") is None
    assert "k" not in cache.keys()
    assert store().get("k") is None
    with pytest.raises(KeyError):
        del cache["k"]


def test_deletion_of_key_held_only_on_disk(store):
    store()["k"] = bar_entry()
    cache = store()
    del cache["k"]
    assert cache.get("k") is None


def test_keys_list_disk_entries_of_earlier_instances_and_evicted_ones(store):
    earlier = store()
    earlier["AAPL:day:none:count_5"] = bar_entry()
    earlier["AAPL:intraday:rth"] = bar_entry()

    cache = store(memorySize=2)
    for i in range(5):
        cache[f"MSFT:day:none:count_{i}"] = bar_entry(1)

    expected = {"AAPL:day:none:count_5", "AAPL:intraday:rth"} | {
        f"MSFT:day:none:count_{i}" for i in range(5)
    }
    keys = cache.keys()
    assert set(keys) == expected and len(keys) == len(expected)
    assert all(type(k) is str for k in keys)


def test_keys_may_be_deleted_while_iterating_them(store):
    cache = store()
    for i in range(250):
        cache[f"S:day:none:count_{i}"] = {"bars": [], "cached_at": 0.0}
    for key in cache.keys():
        del cache[key]
    assert cache.keys() == []


def test_memory_level_keeps_the_most_recently_used(store):
    cache = store(memorySize=2)
    for key in "abc":
        cache[key] = {"bars": [key], "cached_at": 0.0}
    cache.get("b")  # b becomes most recent, so d pushes out c
    cache["d"] = {"bars": ["d"], "cached_at": 0.0}

    # Rewrite every key behind its back: what it still holds in memory
    # answers the old value, the rest reads through to disk. Memory hits
    # come first: each read-through takes a place in memory.
    other = store()
    for key in "abcd":
        other[key] = {"bars": [key + "2"], "cached_at": 1.0}

    assert {key: cache.get(key)["bars"][0] for key in "bdac"} == {
        "a": "a2", "b": "b", "c": "c2", "d": "d",
    }


def test_memory_hit_is_the_stored_object(store):
    cache = store()
    entry = bar_entry()
    cache["k"] = entry
    assert cache.get("k") is entry


def test_zero_memory_size_reads_every_value_from_disk(store):
    cache = store(memorySize=0)
    entry = bar_entry()
    cache["k"] = entry
    got = cache.get("k")
    assert got == entry and got is not entry


@pytest.mark.parametrize("key", [1, b"k", ("a", "b")])
def test_non_text_key_is_refused(store, key):
    cache = store()
    with pytest.raises(TypeError):
        cache[key] = {"bars": [], "cached_at": 0.0}
    assert cache.keys() == []


# --- faults -----------------------------------------------------------------


@pytest.mark.parametrize(
    "assignment, params",
    [
        ("value = ?", (b"\x00garbage\xff" * 10,)),
        ("value = substr(value, 1, 20)", ()),
        ("value = ?", ("text, not a pickle",)),
        ("value = CAST(X'FF41FE' AS TEXT)", ()),
        ("value = NULL", ()),
        ("mode = 99", ()),
    ],
    ids=["garbage", "truncated", "text", "text-not-utf8", "null", "unknown-mode"],
)
def test_damaged_disk_entry_reads_as_absent_and_is_dropped(store, assignment, params):
    writer = store()
    writer["bad"] = bar_entry()
    writer["good"] = bar_entry()
    writer.close()
    damage_row(writer.directory, "bad", assignment, params)

    cache = store()
    assert sorted(cache.keys()) == ["bad", "good"]  # listing reads no value
    assert cache.get("bad") is None
    assert cache.keys() == ["good"]
    assert cache.get("good") == bar_entry()

    cache["bad"] = bar_entry(1)
    assert store().get("bad") == bar_entry(1)


SHARER = r"""
import sys, time
from toolbin.dualcache import DualCache

prefix, rounds = sys.argv[1], int(sys.argv[2])
cache = DualCache("pricebar", cachePrefix=prefix, memorySize=16)
cache["child:ready"] = {"bars": [], "cached_at": 0.0}
for i in range(rounds):
    cache[f"child:{i}"] = {"bars": [{"i": i, "who": "child"}] * 50, "cached_at": float(i)}
    cache[f"shared:{i % 10}"] = {"bars": [{"i": i, "who": "child"}] * 50, "cached_at": float(i)}
    got = cache.get(f"shared:{(i + 5) % 10}")
    assert got is None or len(got["bars"]) == 50, got
deadline = time.monotonic() + 20
while cache.get("parent:done") is None:
    assert time.monotonic() < deadline, "parent never finished"
    time.sleep(0.01)
seen = [k for k in cache.keys() if k.startswith("parent:")]
readable = sum(cache.get(k) is not None for k in seen)
print(len(seen), readable)
"""


def test_two_processes_share_one_folder(store, prefix):
    rounds = 300
    cache = store(memorySize=16)
    with subprocess.Popen(
        [sys.executable, "-c", SHARER, prefix, str(rounds)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    ) as child:
        deadline = time.monotonic() + 20
        while cache.get("child:ready") is None:
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.005)
        for i in range(rounds):
            cache[f"parent:{i}"] = {"bars": [{"i": i, "who": "parent"}] * 50, "cached_at": float(i)}
            cache[f"shared:{i % 10}"] = {"bars": [{"i": i, "who": "parent"}] * 50, "cached_at": float(i)}
            got = cache.get(f"shared:{(i + 3) % 10}")
            assert got is None or len(got["bars"]) == 50
        cache["parent:done"] = {"bars": [], "cached_at": 0.0}
        out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err

    # The child saw every entry the parent wrote, through keys() and get.
    assert out.split() == [str(rounds + 1)] * 2

    # Read-through: the child's keys are not in this process's memory.
    keys = set(cache.keys())
    for who in ("parent", "child"):
        for i in range(rounds):
            assert f"{who}:{i}" in keys
            entry = cache.get(f"{who}:{i}")
            assert entry == {"bars": [{"i": i, "who": who}] * 50, "cached_at": float(i)}
    fresh = store()
    for j in range(10):
        bars = fresh.get(f"shared:{j}")["bars"]
        assert len(bars) == 50 and bars[0]["i"] % 10 == j and bars.count(bars[0]) == 50


WRITER = r"""
import sys
from toolbin.dualcache import DualCache

cache = DualCache("pricebar", cachePrefix=sys.argv[1])
generation = 0
while True:
    for k in range(8):
        generation += 1
        # About 2 MB pickled: the kill is likely to land inside a write.
        cache[f"big:{k}"] = {"bars": [{"k": k, "gen": generation, "pad": bytes([generation % 256]) * 2_000_000}],
                             "cached_at": float(generation)}
        print(k, generation, flush=True)
"""


def test_writer_killed_mid_loop_leaves_old_or_new_entries(store, prefix):
    committed = {}
    with subprocess.Popen(
        [sys.executable, "-c", WRITER, prefix],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    ) as child:
        while len(committed) < 8 or max(committed.values()) < 20:
            line = child.stdout.readline()
            assert line, child.stderr.read()
            k, gen = map(int, line.split())
            committed[k] = gen
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=10)
    assert child.returncode == -signal.SIGKILL

    cache = store()
    assert sorted(cache.keys()) == [f"big:{k}" for k in range(8)]
    for k in range(8):
        entry = cache.get(f"big:{k}")
        assert entry is not None, k
        (bar,) = entry["bars"]
        gen = bar["gen"]
        assert bar["k"] == k and gen >= committed[k] and entry["cached_at"] == gen
        assert bar["pad"] == bytes([gen % 256]) * 2_000_000
    cache["big:0"] = {"bars": [], "cached_at": 0.0}
    assert store().get("big:0") == {"bars": [], "cached_at": 0.0}


# --- releasing connections ----------------------------------------------------


@pytest.fixture
def connections(monkeypatch):
    """Records every SQLite connection opened during the test; calling it
    lists those still open."""
    made = []
    connect = sqlite3.connect

    def recording_connect(*args, **kwargs):
        con = connect(*args, **kwargs)
        made.append(con)
        return con

    monkeypatch.setattr(sqlite3, "connect", recording_connect)
    return lambda: [con for con in made if is_open(con)]


def is_open(con):
    try:
        con.in_transaction
    except sqlite3.ProgrammingError:
        return False
    return True


def use(cache):
    cache["k"] = bar_entry()
    del cache["k"]
    cache["k"] = bar_entry(1)
    assert cache.get("absent") is None and cache.keys() == ["k"]


@pytest.mark.parametrize("release", ["close", "with", "collection"])
def test_closing_or_collecting_the_store_closes_its_connections(prefix, connections, release):
    cache = DualCache("pricebar", cachePrefix=prefix, memorySize=0)
    use(cache)
    assert connections()
    if release == "close":
        cache.close()
    elif release == "with":
        with cache:
            pass
    else:
        del cache
        gc.collect()
    assert connections() == []


def test_a_closed_store_opens_again_when_used(store, connections):
    cache = store(memorySize=0)
    use(cache)
    cache.close()
    assert cache.get("k") == bar_entry(1)
    assert len(connections()) == 1
    cache.close()
    assert connections() == []


def test_a_dropped_pricebar_cache_releases_its_store_without_a_warning(tmp_path, monkeypatch,
                                                                       connections):
    import tarnwick.gateway.pricebar_cache as pbc

    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    cache = pbc.PricebarCache()
    key = pbc.PricebarCache.count_key("AAPL", "day", "none", 3)
    cache.set(key, [])
    assert cache.get(key) == [] and cache.try_larger_count("AAPL", "day", "none", 2) is None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del cache
        gc.collect()
    assert connections() == [] and caught == []


def test_calls_from_another_thread_leave_no_connection_behind(store, connections):
    cache = store(memorySize=0)
    cache["k"] = bar_entry()
    (own,) = connections()

    def elsewhere():
        use(cache)
        assert cache.get("k") == bar_entry(1)

    with ThreadPoolExecutor(1) as pool:
        pool.submit(elsewhere).result()
        assert connections() == [own]  # the worker thread is still alive
    assert cache.get("k") == bar_entry(1)


# --- damaged keys -------------------------------------------------------------


@pytest.mark.parametrize(
    "assignment",
    ["key = CAST(X'FF41FE' AS TEXT)", "key = X'FF41FE'", "key = NULL", "raw = 0"],
    ids=["text-not-utf8", "bytes", "null", "not-raw-text"],
)
def test_rows_whose_key_is_not_text_are_skipped_dropped_and_logged_once(store, log_lines,
                                                                        assignment):
    writer = store()
    for key in ("a", "bad", "b"):
        writer[key] = bar_entry(1)
    writer.close()
    damage_row(writer.directory, "bad", assignment)

    cache = store()
    assert sorted(cache.keys()) == ["a", "b"]
    assert sorted(cache.keys()) == ["a", "b"] and sorted(store().keys()) == ["a", "b"]
    assert run_sql(writer.directory, "DELETE FROM Cache") == 2  # the damaged row is gone
    assert log_lines == [
        ("WARNING", f"cache store {writer.directory}: dropped 1 entry whose key is not UTF-8 text"),
    ]


def test_a_damaged_key_mended_before_the_clean_up_stays(store, monkeypatch):
    writer = store()
    writer["a"] = bar_entry(1)
    writer["bad"] = bar_entry(2)
    writer.close()
    folder = writer.directory
    damage_row(folder, "bad", "key = CAST(X'FF41FE' AS TEXT)")
    clean_up = DualCache._salvage_keys

    def mended_meanwhile(self):
        # another process rewrites the row after the listing saw it damaged
        run_sql(folder, "UPDATE Cache SET key = 'mended' WHERE CAST(key AS BLOB) = X'FF41FE'")
        return clean_up(self)

    monkeypatch.setattr(DualCache, "_salvage_keys", mended_meanwhile)
    cache = store()
    assert sorted(cache.keys()) == ["a", "mended"]
    assert cache.get("mended") == bar_entry(2)


# --- damaged database files ---------------------------------------------------


def populated(store):
    writer = store()
    writer["old"] = bar_entry()
    writer.close()
    return writer.directory


def warnings_logged(log_lines):
    return [message for level, message in log_lines if level == "WARNING"]


@pytest.mark.parametrize("damage", list(FILE_DAMAGE.values()), ids=list(FILE_DAMAGE))
def test_a_damaged_database_is_kept_aside_and_a_fresh_one_answers(store, log_lines, connections,
                                                                  damage):
    folder = populated(store)
    offset, damaged = damage(folder)

    cache = store()
    assert cache.get("old") is None
    cache["new"] = bar_entry(1)
    again = store()
    assert again.get("new") == bar_entry(1) and again.keys() == ["new"]

    (aside,) = aside_files(folder)
    aside = os.path.join(folder, aside)
    assert read_bytes(aside)[offset:offset + len(damaged)] == damaged
    said = "file is not a database" if damage is zero_header else "database disk image is malformed"
    assert warnings_logged(log_lines) == [
        f"damaged cache database {db_path(folder)} ({said}) moved to {aside}; starting a fresh one"
    ]
    cache.close()
    again.close()
    assert connections() == []  # the connections to the damaged file among them


def test_a_store_already_open_on_the_damaged_file_goes_over_to_the_fresh_one(store, log_lines):
    folder = populated(store)
    first, second = store(memorySize=0), store(memorySize=0)
    overwrite_entries_page(folder)  # the page neither has read yet

    assert first.get("old") is None
    first["new"] = bar_entry(1)
    assert second.get("new") == bar_entry(1)  # not moved aside a second time
    second["newer"] = bar_entry(2)
    assert sorted(first.keys()) == ["new", "newer"]
    assert len(aside_files(folder)) == 1 and len(warnings_logged(log_lines)) == 1


RACER = r"""
import os, sys, time
from toolbin.dualcache import DualCache

prefix, gate, who = sys.argv[1:]
print("ready", flush=True)
while not os.path.exists(gate):
    time.sleep(0.001)
cache = DualCache("pricebar", cachePrefix=prefix, memorySize=0)
for i in range(25):
    cache[f"{who}:{i}"] = {"bars": [who, i], "cached_at": 0.0}
"""


@pytest.mark.parametrize("damage", list(FILE_DAMAGE.values()), ids=list(FILE_DAMAGE))
def test_processes_that_find_the_same_damage_at_once_keep_each_others_writes(
        store, prefix, tmp_path, damage):
    folder = populated(store)
    damage(folder)
    gate = tmp_path / "go"
    racers = [
        subprocess.Popen([sys.executable, "-c", RACER, prefix, str(gate), who],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for who in ("p", "q", "r")
    ]
    try:
        for racer in racers:
            assert racer.stdout.readline() == "ready\n"
        gate.touch()
        logs = [racer.communicate(timeout=30)[1] for racer in racers]
    finally:
        for racer in racers:
            racer.kill()
            racer.wait()
    assert [racer.returncode for racer in racers] == [0, 0, 0], logs

    cache = store(memorySize=0)
    assert sorted(cache.keys()) == sorted(f"{who}:{i}" for who in "pqr" for i in range(25))
    assert cache.get("q:24") == {"bars": ["q", 24], "cached_at": 0.0}
    assert len(aside_files(folder)) == 1
    assert "".join(logs).count("damaged cache database") == 1


# --- errors that are not damage -----------------------------------------------


def fill_the_disk(folder):
    # SQLite's page limit stands in for a full disk: the store may not grow.
    (pages,) = query_one(folder, "PRAGMA page_count")
    run_sql(folder, "INSERT INTO Settings VALUES ('sqlite_max_page_count', ?)", (pages,))


def make_read_only(folder):
    run_sql(folder, "INSERT INTO Settings VALUES ('sqlite_query_only', 1)")


def write_a_large_entry(store):
    store(memorySize=0)["big"] = {"bars": [os.urandom(1 << 20)], "cached_at": 0.0}


@pytest.mark.parametrize(
    "condition, message",
    [(fill_the_disk, "database or disk is full"),
     (make_read_only, "attempt to write a readonly database")],
    ids=["disk-full", "read-only"],
)
def test_other_errors_reach_the_caller_unchanged_and_nothing_is_lost(store, connections,
                                                                     condition, message):
    folder = populated(store)
    condition(folder)
    with pytest.raises(sqlite3.OperationalError) as raised:
        write_a_large_entry(store)
    assert str(raised.value) == message
    assert aside_files(folder) == []
    run_sql(folder, "DELETE FROM Settings WHERE key IN ('sqlite_max_page_count', 'sqlite_query_only')")
    assert store(memorySize=0).get("old") == bar_entry()
