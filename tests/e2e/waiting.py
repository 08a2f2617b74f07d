"""Waiting on something the test can observe, with a deadline."""

import time

import pytest


def wait_until(condition, what, timeout=10.0, interval=0.05):
    """Polls condition() until it returns a true value and returns that
    value; fails the test naming `what` if none came within timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(interval)
