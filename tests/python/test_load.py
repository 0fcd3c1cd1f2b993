import importlib


def test_cache_module_loads():
    importlib.import_module("tarnwick.gateway.pricebar_cache")
