#!/usr/bin/env python3
"""Compiles and links the screen's shaders offline with glslangValidator.

The built-in scene is checked as the renderer builds it (the scene header, a line
break, the scene's text), and each bloom pass together with the shared vertex
shader. Without the validator the check is skipped (exit 77), except under CI,
where it fails.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

GLSL = Path(__file__).resolve().parent.parent / "ui" / "src" / "visuals" / "scene" / "glsl"
SKIP = 77


def validate(what: str, files: list[Path]) -> bool:
    # -l links the stages, so a varying one side lacks is caught as well.
    cmd = ["glslangValidator", "-l", *map(str, files)]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode == 0:
        print(f"ok  {what}")
        return True
    print(f"BAD {what}\n{run.stdout}{run.stderr}", file=sys.stderr)
    return False


def main() -> int:
    if shutil.which("glslangValidator") is None:
        message = "glslangValidator is missing (Debian package glslang-tools)"
        if os.environ.get("CI"):
            print(f"check_shaders: {message}", file=sys.stderr)
            return 1
        print(f"check_shaders: {message}; skipped")
        return SKIP

    vertex = GLSL / "triangle.vert"
    with tempfile.TemporaryDirectory(prefix="quelp-shaders-") as tmp:
        eclipse = Path(tmp) / "eclipse.frag"
        eclipse.write_text((GLSL / "prelude.glsl").read_text() + "\n" + (GLSL / "eclipse.glsl").read_text())
        checks = [("scene header + eclipse", [vertex, eclipse])]
        checks += [(f.stem, [vertex, f]) for f in sorted(GLSL.glob("*.frag"))]
        results = [validate(what, files) for what, files in checks]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
