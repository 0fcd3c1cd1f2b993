"""Simulation and test support for the pricebar command: a scripted broker
client and a replayed public-data service. Production code never imports it."""
