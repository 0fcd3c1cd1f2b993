import os
import signal
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

from store_damage import damage_row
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
