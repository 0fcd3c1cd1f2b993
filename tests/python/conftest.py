# Shared fixtures live in fixtures_*.py next to this file, one module per seam.
from fixtures_log import log_lines  # noqa: F401
