"""Fixtures for the logging seam: the lines written through loguru's `logger`."""

import pytest
from loguru import logger


@pytest.fixture
def log_lines():
    """Every line logged during the test, as (level name, formatted message)."""
    lines = []
    handler = logger.add(
        lambda m: lines.append((m.record["level"].name, m.record["message"])),
        level=0,
        format="{message}",
        catch=False,
    )
    yield lines
    logger.remove(handler)
