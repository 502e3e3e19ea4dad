"""The test build's switch: only a player built with QUELP_TEST_CATALOGUE_ENV=ON lets
the environment point it at the fake outside services of tools/."""
import os
from pathlib import Path

import pytest


def reads_services_from_env():
    build = os.environ.get("QUELP_BUILD") or str(Path(os.environ.get("QUELP_BIN", "quelp")).resolve().parent)
    cache = Path(build) / "CMakeCache.txt"
    return cache.exists() and "QUELP_TEST_CATALOGUE_ENV:BOOL=ON" in cache.read_text()


# Skips a test that needs the fake services in a build without the switch; on CI it runs anyway.
needs_test_build = pytest.mark.skipif(not reads_services_from_env() and not os.environ.get("CI"),
                                      reason="built without -DQUELP_TEST_CATALOGUE_ENV=ON")
