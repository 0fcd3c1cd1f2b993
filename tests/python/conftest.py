# Shared fixtures live in fixtures_*.py next to this file, one module per seam.
from fixtures_ib import scripted_ib  # noqa: F401
from fixtures_log import log_lines  # noqa: F401
from fixtures_yf import yf_replay  # noqa: F401
