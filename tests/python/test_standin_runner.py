import asyncio
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

import pytest

import tarnwick.__main__ as runner
from store_damage import FILE_DAMAGE, aside_files, damage_row, db_path
from tarnwick.cmds.base import COMMANDS, CmdOp, CmdOpMeta, command
from toolbin.dispatch import DArg
from toolbin.dualcache import DualCache

NAME = "standin-probe"


@pytest.fixture
def probe(monkeypatch):
    """A pure-Python command registered under a name of its own, run by the
    runner as it runs pricebar; `behaviour` decides what its run does."""
    monkeypatch.setitem(runner.COMMAND_MODULES, NAME, __name__)
    monkeypatch.setattr(runner, "parse_args", _parse_with_probe(runner.parse_args))
    seen = {}

    @command(names=[NAME])
    @dataclass
    class CmdOpProbe(CmdOp):
        symbol: str = field(init=False)
        rest: list = field(init=False)

        def argmap(self):
            return [DArg("symbol", convert=str.upper), DArg("*rest")]

        async def run(self):
            seen.update(symbol=self.symbol, rest=self.rest, connected=self.state.connected)
            return await seen["behaviour"](self)

    yield seen
    COMMANDS.pop(NAME, None)


def _parse_with_probe(real):
    def parse(argv):
        argv = ["pricebar" if a == NAME else a for a in argv]
        args = real(argv)
        args.command = NAME
        return args
    return parse


async def gateway_answer(cmd):
    symbol, contract = await cmd.state.positionalQuoteRepopulate(cmd.symbol)
    bars = await cmd.ib.reqHistoricalDataAsync(
        contract, endDateTime="", durationStr="10 D", barSizeSetting="1 day",
        whatToShow="TRADES", useRTH=True, keepUpToDate=False, timeout=60)
    return {"symbol": symbol, "bars": [{"date": b.date} for b in bars], "source": "ibkr"}


async def public_answer(cmd):
    import yfinance as yf

    frame = await asyncio.to_thread(lambda: yf.Ticker(cmd.symbol).history(period="1mo"))
    return {"symbol": cmd.symbol, "bars": [{"date": t} for t in frame.index],
            "source": "yfinance"}


async def not_built(cmd):
    raise NotImplementedError("pricebar queries are not built yet")


async def error_result(cmd):
    return {"error": "No data returned", "symbol": cmd.symbol}


def test_command_class_is_made_by_the_host_metaclass(probe):
    cls = COMMANDS[NAME]
    assert type(cls) is CmdOpMeta and cls in CmdOpMeta.created


def test_simulated_gateway_answers_generated_bars(probe, capsys, monkeypatch, tmp_path):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    probe["behaviour"] = gateway_answer
    assert runner.main(["--simulate", NAME, "aapl", "day", "5"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("simulation: gateway simulated")
    assert probe["symbol"] == "AAPL" and probe["rest"] == ["day", "5"] and probe["connected"]
    assert "result: keys=symbol, bars, source" in out
    assert any(line.startswith("bars: ") and int(line.split()[1]) >= 5 for line in out)
    assert "source: ibkr" in out


def test_simulated_public_data_without_gateway(probe, capsys, monkeypatch, tmp_path):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    probe["behaviour"] = public_answer
    assert runner.main(["--simulate", "--no-gateway", NAME, "msft"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("simulation: no gateway")
    assert probe["connected"] is False and probe["rest"] == []
    assert "source: yfinance" in out


@pytest.mark.parametrize("behaviour, status, line", [
    (not_built, 1, "error: NotImplementedError: pricebar queries are not built yet"),
    (error_result, 1, "error result: No data returned (symbol=AAPL)"),
])
def test_failures_are_reported_in_one_line(probe, capsys, monkeypatch, tmp_path,
                                           behaviour, status, line):
    monkeypatch.setenv("TARNWICK_DATA_DIR", str(tmp_path))
    probe["behaviour"] = behaviour
    assert runner.main(["--simulate", NAME, "AAPL"]) == status
    captured = capsys.readouterr()
    assert line in captured.out.splitlines()
    assert "Traceback" not in captured.out + captured.err


def test_simulation_uses_its_own_data_directory(probe, capsys, monkeypatch):
    monkeypatch.delenv("TARNWICK_DATA_DIR", raising=False)
    monkeypatch.setattr(runner, "SIMULATE_DATA_DIR", "~/.tarnwick-simulate-test")
    probe["behaviour"] = error_result
    runner.main(["--simulate", NAME, "AAPL"])
    assert os.environ["TARNWICK_DATA_DIR"] == os.path.expanduser("~/.tarnwick-simulate-test")


def test_without_gateway_the_state_is_not_connected(probe, capsys):
    probe["behaviour"] = error_result
    runner.main(["--no-gateway", NAME, "AAPL"])
    assert probe["connected"] is False


def _run_pricebar(tmp_path, *words, full=False):
    env = dict(os.environ, TARNWICK_DATA_DIR=str(tmp_path))
    proc = subprocess.run([sys.executable, "-m", "tarnwick", "--simulate", *words],
                          capture_output=True, text=True, env=env, timeout=50)
    assert "Traceback" not in proc.stdout + proc.stderr
    assert proc.stdout.startswith("simulation: ")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc if full else proc.stdout


def test_pricebar_end_to_end_in_simulation(tmp_path):
    first = _run_pricebar(tmp_path, "pricebar", "AAPL", "day", "5")
    # a 7-day look-back holds 4 weekdays early on a Monday, before the open
    assert re.search(r"^AAPL day \([45] bars\)$", first, re.M)
    assert re.search(r"^bars: [45] ", first, re.M) and "source: ibkr" in first
    again = _run_pricebar(tmp_path, "pricebar", "AAPL", "day", "5")
    assert "cached: True" in again and "source: ibkr" in again
    assert "AAPL day (" not in again  # a cache hit prints no table


def test_public_data_end_to_end_in_simulation(tmp_path):
    words = ("--no-gateway", "pricebar", "AAPL", "2025-01-01", "2025-06-01")
    first = _run_pricebar(tmp_path, *words)
    assert "AAPL day 2025-01-01 ~ 2025-06-01 [yfinance]" in first
    assert "source: yfinance" in first
    assert "cached: True" in _run_pricebar(tmp_path, *words)


# --- a damaged store ------------------------------------------------------------

KEY = "AAPL:day:none:count_5"
STORE_DAMAGE = {
    "key-not-utf8": lambda folder: damage_row(folder, KEY, "key = CAST(X'FF41FE' AS TEXT)"),
    "value-overwritten": lambda folder: damage_row(folder, KEY, "value = ?", (b"\xff\x41\xfe" * 30,)),
    **FILE_DAMAGE,
}


@pytest.fixture(scope="module")
def answered_once(tmp_path_factory):
    """A data directory in which `pricebar AAPL day 5` has been answered and stored."""
    data = tmp_path_factory.mktemp("answered")
    _run_pricebar(data, "pricebar", "AAPL", "day", "5")
    return data


@pytest.mark.parametrize("damage", list(STORE_DAMAGE))
def test_the_runner_answers_after_damage_to_its_store(answered_once, tmp_path, damage):
    data = tmp_path / "data"
    shutil.copytree(answered_once, data)
    folder = str(data / "cache-pricebar")
    STORE_DAMAGE[damage](folder)
    asked_at = time.time()

    proc = _run_pricebar(data, "pricebar", "AAPL", "day", "5", full=True)

    assert "source: ibkr" in proc.stdout and "cached: True" not in proc.stdout  # a miss
    with DualCache("pricebar", cachePrefix=str(data / "cache-")) as store:
        fresh = store.get(KEY)
    assert fresh["bars"] and fresh["cached_at"] >= asked_at
    warnings = [line.partition(" - ")[2] for line in proc.stderr.splitlines() if "WARNING" in line]
    if damage in FILE_DAMAGE:
        (aside,) = aside_files(folder)
        (warning,) = warnings
        assert warning.startswith(f"damaged cache database {db_path(folder)} (")
        assert warning.endswith(f") moved to {os.path.join(folder, aside)}; starting a fresh one")
    else:
        assert aside_files(folder) == []
        assert warnings == ([f"cache store {folder}: dropped 1 entry whose key is not UTF-8 text"]
                            if damage == "key-not-utf8" else [])


# --- a gateway at the other end of a socket -------------------------------------


def frame(*fields):
    payload = b"".join(f.encode() + b"\0" for f in fields)
    return struct.pack(">I", len(payload)) + payload


class Gateway:
    """A socket on 127.0.0.1 that plays the gateway's side of connecting.

    refuse: bound but not listening; silent: listening, never answering;
    drop: hangs up once greeted; answer: completes the API handshake and
    records the id of every message the client sends after its greeting.
    """

    def __init__(self, behaviour):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.thread = None
        if behaviour != "refuse":
            self.sock.listen()
        if behaviour in ("drop", "answer"):
            self.thread = threading.Thread(target=getattr(self, behaviour), daemon=True)
            self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.sock.close()
        if self.thread is not None:
            self.thread.join(10)

    def drop(self):
        with self.sock.accept()[0] as conn:
            conn.recv(64)

    def answer(self):
        with self.sock.accept()[0] as conn:
            greeting = conn.makefile("rb")
            assert greeting.read(4) == b"API\0"
            self._read_frame(greeting)  # the client's range of versions
            conn.sendall(frame("176", "20250602 09:30:00 US/Eastern"))
            while (fields := self._read_frame(greeting)) is not None:
                self.received.append(fields[0])
                if fields[0] == "71":  # start API: the next valid id, then the accounts
                    conn.sendall(frame("9", "1", "1") + frame("15", "1", "DU1234567"))

    @staticmethod
    def _read_frame(stream):
        head = stream.read(4)
        if len(head) < 4:
            return None
        return stream.read(struct.unpack(">I", head)[0]).decode().split("\0")[:-1]


@pytest.mark.parametrize("behaviour, step", [
    ("refuse", "connection refused"),
    ("silent", "handshake not answered within 0.5 s"),
    ("drop", "connection dropped during the handshake"),
])
def test_gateway_failures_name_the_gateway_and_the_step(probe, capsys, behaviour, step):
    probe["behaviour"] = error_result
    with Gateway(behaviour) as gateway:
        status = runner.main(["--gateway", f"127.0.0.1:{gateway.port}", "--client-id", "23",
                              "--connect-timeout", "0.5", NAME, "AAPL"])
    assert status == 1 and "symbol" not in probe
    assert capsys.readouterr().out.splitlines() == [
        f"error: gateway 127.0.0.1:{gateway.port}, client id 23: {step}"]


def test_a_silent_gateway_is_one_line_on_the_command_line(tmp_path):
    env = dict(os.environ, TARNWICK_DATA_DIR=str(tmp_path))
    with Gateway("silent") as gateway:
        proc = subprocess.run(
            [sys.executable, "-m", "tarnwick", "--gateway", f"localhost:{gateway.port}",
             "--connect-timeout", "1", "pricebar", "AAPL", "day", "5"],
            capture_output=True, text=True, env=env, timeout=50)
    assert proc.returncode == 1
    assert (proc.stdout + proc.stderr).splitlines() == [
        f"error: gateway localhost:{gateway.port}, client id 17: handshake not answered within 1 s"]


def test_connecting_asks_the_gateway_for_nothing_but_the_api_start(probe, capsys):
    async def nothing(cmd):
        return {"symbol": cmd.symbol, "bars": []}

    probe["behaviour"] = nothing
    with Gateway("answer") as gateway:
        assert runner.main(["--gateway", f"127.0.0.1:{gateway.port}", NAME, "AAPL"]) == 0
    assert probe["connected"] is True
    assert gateway.received == ["71"]  # no positions, orders, account updates or executions
