#!/usr/bin/env python3
"""Names the processes that the test command left running. It only names them: it ends nothing.

  scripts/leftovers.py start FILE          records the processes running now in FILE
  scripts/leftovers.py check FILE [DIR...] names each process that runs now, was not running at
                                           start, and belongs to the tests; exit status 1 if any

A process belongs to the tests when its environment carries TRIVEX_TEST_RUN with the value this
program sees (scripts/test.sh sets it, and every program the tests start inherits it), or when its
program or its working folder lies in one of the DIRs (by default the build folders beside
scripts/). Not counted: the processes recorded at start, this program and its ancestors, zombies.
"""
import glob
import os
import sys
import time

MARK = "TRIVEX_TEST_RUN"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def processes():
    """{pid: start time} of every process now; the start time tells a reused pid apart."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            found[int(name)] = (fields[19], fields[0])  # start time, state
    return found


def ancestors():
    chain, pid = set(), os.getpid()
    while pid > 1:
        chain.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return chain


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def link(path):
    try:
        return os.readlink(path)
    except OSError:
        return ""


def under(path, folders):
    return any(path == d or path.startswith(d + "/") for d in folders)


def why_ours(pid, mark, folders):
    """Why pid belongs to the tests, or None."""
    if mark and f"{MARK}={mark}".encode() in read(f"/proc/{pid}/environ").split(b"\0"):
        return "started by the test command"
    for what in ("exe", "cwd"):
        path = link(f"/proc/{pid}/{what}")
        if path and under(path, folders):
            return f"{'program' if what == 'exe' else 'working folder'} {path}"
    return None


def leftovers(baseline, folders):
    mark = os.environ.get(MARK, "")
    mine = ancestors()
    found = []
    for pid, (start, state) in processes().items():
        if pid in mine or baseline.get(pid) == start or state == "Z":
            continue
        why = why_ours(pid, mark, folders)
        if why:
            cmdline = read(f"/proc/{pid}/cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
            found.append((pid, why, cmdline))
    return found


def main(argv):
    if len(argv) < 3 or argv[1] not in ("start", "check"):
        sys.exit(__doc__)
    if argv[1] == "start":
        with open(argv[2], "w") as f:
            f.writelines(f"{pid} {start}\n" for pid, (start, _) in processes().items())
        return 0
    with open(argv[2]) as f:
        baseline = {int(pid): start for pid, start in (line.split() for line in f if line.strip())}
    folders = [os.path.realpath(d) for d in (argv[3:] or glob.glob(os.path.join(ROOT, "build*")))]
    found = leftovers(baseline, folders)
    # One that is on its way out (a stop that a test began) gets a few seconds to end.
    deadline = time.monotonic() + 5
    while found and time.monotonic() < deadline:
        time.sleep(0.2)
        found = leftovers(baseline, folders)
    if not found:
        return 0
    print(f"leftovers: {len(found)} process(es) left running by the tests:", file=sys.stderr)
    for pid, why, cmdline in found:
        print(f"  pid {pid} ({why}): {cmdline}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
