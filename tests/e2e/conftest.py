import shutil
import tempfile
from pathlib import Path

import pytest

from harness import Desktop


@pytest.fixture
def desktop(request):
    root = Path(tempfile.mkdtemp(prefix="quelp-e2e-"))
    d = Desktop(root)
    yield d
    d.close()
    if request.node.rep_call.passed if hasattr(request.node, "rep_call") else False:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print(f"\nleft for inspection: {root}")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)
