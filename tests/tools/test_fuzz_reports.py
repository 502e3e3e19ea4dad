"""A sanitizer report must fail the fuzzer's run: a target with a signed overflow
built and run by tools/fuzz.sh exits non-zero with the report."""
import os
import subprocess
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def test_undefined_behaviour_fails_the_run(tmp_path):
    r = subprocess.run(["bash", str(TOOLS / "fuzz.sh"), "10", "overflow"],
                       env={**os.environ, "QUELP_FUZZ_BUILD": str(tmp_path)},
                       capture_output=True, text=True, timeout=300)
    assert "runtime error: signed integer overflow" in r.stderr, r.stderr[-2000:]
    assert r.returncode != 0
