#!/usr/bin/env python3
"""Runs clang-tidy (checks in .clang-tidy) over our sources with a build's
compile commands and fails on any finding.

Usage: scripts/check_tidy.py [BUILD_DIR] [-j N] [--only PATH_PREFIX ...]

The build must have run: a translation unit whose source, project headers,
compile command and .clang-tidy are unchanged since its last clean run is
skipped (the header list comes from Ninja's dependency log).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
SOURCE_DIRS = ("internal/", "cmd/", "tests/", "tools/", "bench/")
# clang-tidy 14 cannot parse our code (copies of std::expected, lambdas that
# capture structured bindings); 16 can.
TIDY = "clang-tidy-16"

# clang 16 calls C++23 "c++2b". Its concepts level is below the one
# libstdc++ 12's <expected> asks for, though it handles that header.
CLANG_ARGS = ["-U__cpp_concepts", "-D__cpp_concepts=202002L", "-Wno-unknown-warning-option"]
GCC_ONLY_FLAGS = ("-Wno-tsan", "-fno-sanitize-recover=undefined")


def project_file(path):
    rel = os.path.relpath(os.path.realpath(path), ROOT)
    return rel if rel.startswith(SOURCE_DIRS) else None


def clang_command(entry):
    args = entry["command"].split() if "command" in entry else list(entry["arguments"])
    out = []
    for a in args:
        # g++'s flags clang lacks; -Werror would turn clang's own warnings into findings.
        if a.startswith(GCC_ONLY_FLAGS) or a == "-Werror":
            continue
        out.append("-std=c++2b" if a == "-std=c++23" else a)
    return out


def header_deps(build):
    """Object file -> project headers it includes, from Ninja's deps log."""
    text = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True, check=True).stdout
    deps, current = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current and line.strip():
            path = line.strip()
            if not os.path.isabs(path):
                path = os.path.join(build, path)
            rel = project_file(path)
            if rel:
                deps[current].append(rel)
    return deps


def tidy_configs():
    """The root .clang-tidy and the folders' own (a folder may relax a naming rule)."""
    paths = [os.path.join(ROOT, ".clang-tidy")]
    for top in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            if ".clang-tidy" in files:
                paths.append(os.path.join(dirpath, ".clang-tidy"))
    return sorted(paths)


def digest(parts, files):
    h = hashlib.sha256()
    for p in parts:
        h.update(p.encode() + b"\0")
    for f in sorted(set(files)):
        h.update(f.encode() + b"\0")
        with open(os.path.join(ROOT, f), "rb") as fh:
            h.update(hashlib.sha256(fh.read()).digest())
    return h.hexdigest()


def print_new_findings(out, seen_lines):
    """Prints each finding with its notes once (a header's finding repeats per file)."""
    block = None
    for line in out.splitlines():
        if "warning: " in line or "error: " in line:
            block = None if line in seen_lines else [line]
            seen_lines.add(line)
            if block is not None:
                print(line, flush=True)
        elif block is not None:
            print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--only", nargs="*", default=[], help="check only sources under these prefixes")
    ap.add_argument("-j", type=int, default=int(os.environ.get("LOOMCREST_JOBS", os.cpu_count() or 1)))
    opts = ap.parse_args()
    build = os.path.realpath(os.path.join(ROOT, opts.build))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    deps = header_deps(build)
    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True).stdout
    config = ""
    for path in tidy_configs():
        with open(path, "rb") as f:
            config += path + "\n" + f.read().decode()

    tidy_db = os.path.join(build, "tidy")
    ok_dir = os.path.join(tidy_db, "clean")
    os.makedirs(ok_dir, exist_ok=True)
    units, seen = [], set()
    for e in entries:
        src = project_file(os.path.join(e["directory"], e["file"]))
        if not src or src in seen or (opts.only and not src.startswith(tuple(opts.only))):
            continue
        seen.add(src)
        cmd = clang_command(e)
        obj = e.get("output") or cmd[cmd.index("-o") + 1]
        key = digest([version, config, " ".join(cmd)], [src] + deps.get(obj, []))
        units.append((src, dict(e, command=" ".join(cmd)), key))
    with open(os.path.join(tidy_db, "compile_commands.json"), "w") as f:
        json.dump([u[1] for u in units], f)

    todo = [u for u in units if not os.path.exists(os.path.join(ok_dir, u[2]))]
    start = time.monotonic()

    def run(unit):
        src, _, key = unit
        args = [TIDY, "--quiet", "-p", tidy_db, "--warnings-as-errors=*"]
        args += [f"--extra-arg={a}" for a in CLANG_ARGS] + [os.path.join(ROOT, src)]
        res = subprocess.run(args, cwd=ROOT, capture_output=True, text=True)
        if res.returncode == 0:
            open(os.path.join(ok_dir, key), "w").close()
        out = res.stdout
        if res.returncode != 0 and "error: " not in out and "warning: " not in out:
            out += f"{src}: error: clang-tidy exited with {res.returncode}\n" + res.stderr[-2000:]
        return src, res.returncode, out

    failed, seen_lines = [], set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for done in concurrent.futures.as_completed([pool.submit(run, u) for u in todo]):
            src, rc, out = done.result()
            if rc != 0:
                failed.append(src)
                print_new_findings(out, seen_lines)
    took = time.monotonic() - start
    print(f"check_tidy: {len(todo)} of {len(units)} files checked in {took:.0f}s, "
          f"{len(seen_lines)} findings", file=sys.stderr)
    if failed:
        print("check_tidy: findings in " + ", ".join(sorted(failed)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
