#!/usr/bin/env python3
"""Writes the list of the program's functions that run from its start until its window
is drawn and idle, which the optimised link lays out side by side (app/CMakeLists.txt):
spread through 33 MB of code, the few megabytes the start runs kept most of the code's
pages mapped for the whole life of the window.

    scripts/startup-functions.py BUILD/app/kestrune > run.txt
    LC_ALL=C sort -u app/startup_functions.txt run.txt -o app/startup_functions.txt

(a timer may run in one start and not another, so the list keeps what earlier runs saw
until it is written anew)

The program is started in an empty home, as a first start is, under a private X server
and valgrind's callgrind, which sees every function it runs, and the forked children
before they exec. Once the window is mapped and the program has used almost no
processor time for ten seconds, the counts are written and the program is ended. Needs
Xvfb, xwininfo and valgrind. The list is a hint to the linker: a name it no longer finds is passed over, so
a stale list costs memory, never correctness; run this again after large changes of
what the start does.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time


def parse(path, exe, names):
    """Adds to names the functions of exe that ran, from one callgrind dump."""
    objects, functions = {}, {}

    def name(text, table):
        text = text.strip()
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1))

    current = None
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                current = name(line[3:], objects)
            elif line.startswith("cob="):
                name(line[4:], objects)
            elif line.startswith("fn="):
                fn = name(line[3:], functions)
                if current and os.path.realpath(current) == exe and fn:
                    # callgrind marks a function's recursion depth with 'N.
                    fn = re.sub(r"'\d+$", "", fn)
                    if not fn.startswith("0x") and not fn.startswith("("):
                        names.add(fn)
            elif line.startswith("cfn="):
                name(line[4:], functions)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: startup-functions.py PATH/TO/kestrune")
    exe = os.path.realpath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kestrune-startup-")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    display = ":" + os.read(read_fd, 16).decode().strip()
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    env = {
        "HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "run"), "KESTRUNE_HOME": os.path.join(home, "config"),
        "KESTRUNE_STATE_HOME": os.path.join(home, "state"), "KESTRUNE_CACHE_HOME": os.path.join(home, "cache"),
        "PATH": "/usr/bin:/bin", "DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
        "KESTRUNE_DESKTOP_DISABLE_WEBVIEW2_GPU": "1",
    }
    out = os.path.join(work, "cg.%p")
    program = subprocess.Popen(["valgrind", "--tool=callgrind", "--trace-children=no", "--demangle=no",
                                "--dump-instr=no", "--collect-jumps=no", "--callgrind-out-file=" + out, exe],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while b'"Kestrune"' not in subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True).stdout:
            if program.poll() is not None:
                sys.exit("the program ended before its window was mapped")
            time.sleep(1)
        # Drawn and settled: less than a tenth of a second of processor time used in
        # ten seconds (its idle timers still tick).
        while True:
            before = cpu_seconds(program.pid)
            time.sleep(10)
            if cpu_seconds(program.pid) - before < 0.1:
                break
        subprocess.run(["callgrind_control", "--dump", str(program.pid)], check=True, stdout=subprocess.DEVNULL)
        dump = f"{out.replace('%p', str(program.pid))}.1"
        while not os.path.exists(dump):
            time.sleep(1)
        # The dump is whole once callgrind has written its totals at the end.
        while b"totals:" not in open(dump, "rb").read():
            time.sleep(1)
    finally:
        program.send_signal(signal.SIGTERM)
        program.wait()
        xvfb.terminate()
        xvfb.wait()
    names = set()
    # The main process at idle; the forked children's own dumps (what ran before their
    # exec) are whole files of their own. The main process's dump at its end (after the
    # start was over, with what its shutdown ran) is left out.
    for f in os.listdir(work):
        path = os.path.join(work, f)
        if f.startswith("cg.") and (f.endswith(".1") or (f != f"cg.{program.pid}" and "." not in f[3:])):
            parse(path, exe, names)
    for n in sorted(names):
        print(n)


if __name__ == "__main__":
    main()
