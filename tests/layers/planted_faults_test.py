#!/usr/bin/env python3
"""scripts/check-layers against small trees with one planted fault each.

Each case builds a two-folder tree (low/ below high/) in a temporary folder,
compiles it with debug information into a build folder laid out as CMake
lays it out, and runs the checker with --build: the clean tree must pass,
and each fault must fail with its own message.

Usage: planted_faults_test.py [--compiler C++] [--checker scripts/check-layers]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

TABLE = """\
low   low/    <-
high  high/   <- low
"""

# The sources are in a namespace, as the program's are (a compiler keeps the
# debug entry of an unused declaration only inside one).
def ns(body):
    return "namespace fx {\n" + body + "}\n"


LOW_H = "int low_value();\nstruct Low {\n  int get() const;\n};\n"
LOW_CPP = "int low_value() { return 1; }\nint Low::get() const { return low_value(); }\n"
HIGH_CPP = "int high_value() { return Low{}.get() + 1; }\n"
CLEAN = {
    "low/low.h": "#pragma once\n" + ns(LOW_H),
    "low/low.cpp": '#include "low/low.h"\n' + ns(LOW_CPP),
    "high/high.h": "#pragma once\n" + ns("int high_value();\n"),
    "high/high.cpp": '#include "high/high.h"\n#include "low/low.h"\n' + ns(HIGH_CPP),
}

# (name, files replaced or added, text the checker must print)
CASES = [
    ("upward include",
     {"low/low.cpp": '#include "low/low.h"\n#include "high/high.h"\n' + ns(LOW_CPP)},
     "low may not include high"),
    # Declared where it is called, so no include shows the link.
    ("upward call",
     {"low/caller.cpp": ns("int high_value();\nint call_up() { return high_value(); }\n")},
     "low uses fx::high_value(), defined in high"),
    ("function declared below, defined above",
     {"low/low.h": "#pragma once\n" + ns(LOW_H + "int made_above();\n"),
      "high/high.cpp": '#include "high/high.h"\n#include "low/low.h"\n' + ns(HIGH_CPP + "int made_above() { return 3; }\n")},
     "fx::made_above() is declared in low and defined in high"),
    ("member declared below, defined above",
     {"low/low.h": "#pragma once\n" + ns("int low_value();\nstruct Low {\n  int get() const;\n  void run();\n};\n"),
      "high/high.cpp": '#include "high/high.h"\n#include "low/low.h"\n' + ns(HIGH_CPP + "void Low::run() {}\n")},
     "fx::Low::run() is declared in low and defined in high"),
    ("constructor declared below, defined above",
     {"low/low.h": "#pragma once\n" + ns("int low_value();\nstruct Low {\n  Low();\n  Low(int);\n"
                                          "  int get() const;\n  int v;\n};\n"),
      "low/low.cpp": '#include "low/low.h"\n' + ns(LOW_CPP + "Low::Low() : v(0) {}\n"),
      "high/high.cpp": '#include "high/high.h"\n#include "low/low.h"\n' + ns(HIGH_CPP + "Low::Low(int x) : v(x) {}\n")},
     "fx::Low::Low(int) is declared in low and defined in high"),
]


def build_and_check(compiler, checker, files):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        tree = dict(CLEAN)
        tree.update(files)
        tree["layers.txt"] = TABLE
        for rel, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        build = os.path.join(tmp, "build")
        commands = []
        for rel in tree:
            if not rel.endswith(".cpp"):
                continue
            obj = os.path.join("CMakeFiles", "fixture.dir", "src", rel + ".o")
            os.makedirs(os.path.dirname(os.path.join(build, obj)), exist_ok=True)
            cmd = [compiler, "-std=c++20", "-g", "-O1", "-I", src, "-o", obj, "-c", os.path.join(src, rel)]
            subprocess.run(cmd, cwd=build, check=True)
            commands.append({"directory": build, "file": os.path.join(src, rel), "arguments": cmd})
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(commands, f)
        r = subprocess.run([sys.executable, checker, "--src", src, "--build", build, "--namespace", "fx"],
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--compiler", default=os.environ.get("CXX", "c++"))
    ap.add_argument("--checker", default=os.path.join(HERE, "..", "..", "scripts", "check-layers"))
    args = ap.parse_args()
    failures = []
    code, out = build_and_check(args.compiler, args.checker, {})
    if code != 0:
        failures.append(f"clean tree: expected a pass, got {code}:\n{out}")
    for name, files, expected in CASES:
        code, out = build_and_check(args.compiler, args.checker, files)
        if code == 0 or expected not in out:
            failures.append(f"{name}: expected a failure naming \"{expected}\", got {code}:\n{out}")
    for f in failures:
        print(f)
    if failures:
        print(f"planted faults: {len(failures)} of {len(CASES) + 1} cases not as expected")
        return 1
    print(f"planted faults: all {len(CASES)} caught, the clean tree passes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
