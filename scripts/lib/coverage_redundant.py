#!/usr/bin/env python3
"""Runs each test of a coverage build on its own and finds the tests whose
covered lines the other tests cover too (scripts/coverage_redundant.sh)."""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path


def ctest_tests(build):
    text = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                          check=True, capture_output=True, text=True).stdout
    tests = []
    for test in json.loads(text)["tests"]:
        if "command" not in test or test["name"].endswith("_NOT_BUILT"):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = props.get("ENVIRONMENT", [])
        tests.append({"name": test["name"], "command": test["command"],
                      "cwd": props.get("WORKING_DIRECTORY", str(build)),
                      "env": dict(e.split("=", 1) for e in env),
                      "timeout": float(props.get("TIMEOUT", 900))})
    return tests


def run_one(test, folder, log):
    """Runs one test with its counts written under `folder` and its output in
    `log`; gives whether it passed and its time."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    env = dict(os.environ, **test["env"], GCOV_PREFIX=str(folder), GCOV_PREFIX_STRIP="0")
    start = time.monotonic()
    try:
        with open(log, "wb") as out:
            done = subprocess.run(test["command"], cwd=test["cwd"], env=env, timeout=test["timeout"],
                                  stdout=out, stderr=subprocess.STDOUT)
        passed = done.returncode == 0
    except subprocess.TimeoutExpired:
        passed = False
    return passed, time.monotonic() - start


def covered_lines(folder, sources, root):
    """The lines under `sources` (folder prefixes) that the counts in `folder`
    mark as run, as a set of "file:line"."""
    gcdas = [str(p) for p in folder.rglob("*.gcda")]
    for gcda in gcdas:
        # The notes file sits beside the object in the build folder.
        note = Path(gcda[len(str(folder)):]).with_suffix(".gcno")
        link = Path(gcda).with_suffix(".gcno")
        if note.exists() and not link.exists():
            link.symlink_to(note)
    lines = set()
    for batch in range(0, len(gcdas), 200):
        # Only the files under the source tree (-r after -s): the standard
        # library's and the libraries' headers are most of gcov's work.
        out = subprocess.run(["gcov", "--json-format", "--stdout", "--relative-only", "--source-prefix", root,
                              *gcdas[batch:batch + 200]],
                             cwd=folder, capture_output=True, text=True).stdout
        for doc in out.splitlines():
            if not doc.startswith("{"):
                continue
            for entry in json.loads(doc).get("files", []):
                name = os.path.normpath(entry["file"])
                if not name.startswith(sources):
                    continue
                lines.update(f"{name}:{line['line_number']}" for line in entry["lines"] if line["count"] > 0)
    return lines


def asan_costs(path):
    costs = {}
    if path and Path(path).exists():
        for row in Path(path).read_text().splitlines():
            if row.startswith("---"):
                break
            parts = row.rsplit(" ", 2)
            if len(parts) == 3:
                costs[parts[0]] = float(parts[2])
    return costs


def redundant_tests(cover, costs, failed):
    """From the costliest down: a test whose every line the other kept tests
    cover is dropped, and the next ones are judged against the rest. A test
    that failed here is kept, and its lines count for no other test: it may
    have taken paths it does not take when it passes."""
    count = {}
    for name, lines in cover.items():
        if name in failed:
            continue
        for line in lines:
            count[line] = count.get(line, 0) + 1
    dropped = []
    for name in sorted(cover, key=lambda n: (-costs.get(n, 0.0), n)):
        if name in failed:
            continue
        if all(count[line] > 1 for line in cover[name]):
            dropped.append(name)
            for line in cover[name]:
                count[line] -= 1
    return dropped


def run_all(tests, jobs, runs, sources, cover, failed):
    """Runs `tests` `jobs` at a time, records each one's lines in `cover`
    and its failure in `failed`."""

    def judge(index_test):
        index, test = index_test
        folder = runs / str(index)
        log = runs / f"{index}.log"
        passed, seconds = run_one(test, folder, log)
        lines = covered_lines(folder, sources, str(Path.cwd()))
        shutil.rmtree(folder, ignore_errors=True)
        if passed:
            log.unlink()
        return test["name"], passed, seconds, lines

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for done, (name, passed, took, lines) in enumerate(pool.map(judge, enumerate(tests)), 1):
            cover[name] = lines
            failed.discard(name)
            if not passed:
                failed.add(name)
            print(f"[{done}/{len(tests)}] {'ok  ' if passed else 'FAIL'} {took:6.1f} s {len(lines):6d} lines  {name}",
                  file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", required=True)
    parser.add_argument("--sources", nargs="+", required=True)
    parser.add_argument("--costs")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--names", required=True, help="a file of the suite's test names, one a line")
    parser.add_argument("--pick", default="", help="a regular expression of the test names to run")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    runs = Path(args.runs).resolve()
    shutil.rmtree(runs, ignore_errors=True)
    sources = tuple(os.path.normpath(os.path.abspath(s)) + os.sep for s in args.sources)
    names = set(Path(args.names).read_text().split())
    tests = [t for t in ctest_tests(build) if t["name"] in names and re.search(args.pick, t["name"])]
    costs = asan_costs(args.costs)
    # The costliest first, so that the longest tests do not end the run alone.
    tests.sort(key=lambda t: -costs.get(t["name"], 0.0))

    cover, failed = {}, set()
    run_all(tests, args.jobs, runs, sources, cover, failed)
    # A test that failed under the load of the others gets a second run alone.
    if failed:
        print(f"running the {len(failed)} failed tests again, one at a time", file=sys.stderr, flush=True)
        run_all([t for t in tests if t["name"] in failed], 1, runs / "again", sources, cover, failed)
    (runs / "cover.json").write_text(json.dumps({"failed": sorted(failed), "cover": {n: sorted(v) for n, v in cover.items()}}))

    dropped = redundant_tests(cover, costs, failed)
    for name in sorted(failed):
        print(f"# failed under coverage, kept (output in {runs}): {name}")
    total = sum(costs.get(n, 0.0) for n in dropped)
    every = set().union(*cover.values()) if cover else set()
    print(f"# {len(dropped)} of {len(cover)} tests add no line; their ASan cost {total:.1f} s of "
          f"{sum(costs.get(n, 0.0) for n in cover):.1f} s; {len(every)} lines covered")
    for name in dropped:
        print(f"{name}  # {costs.get(name, 0.0):.2f} s")


if __name__ == "__main__":
    main()
