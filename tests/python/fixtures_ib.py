"""Fixtures for the broker seam: a real `ib_async.IB` with a scripted
historical-data request (see pricebar_sim.ib_script)."""

import pytest

from pricebar_sim.ib_script import ScriptedIB


@pytest.fixture
def scripted_ib():
    """A `ScriptedIB`: queue answers with `push(...)`, hand `.ib` to the
    command, read `.calls` afterwards. A call with nothing queued fails the
    await and, at teardown, the test."""
    script = ScriptedIB()
    yield script
    script.uninstall()
    assert not script.unexpected, f"unscripted broker requests: {script.unexpected}"
