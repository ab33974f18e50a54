#!/usr/bin/env python3
"""What the user waits for at the prompt, in a real window and in batch.

Runs two sessions of ./tandem on the sample pair (made by sample/make_sample.C):
one with a real window on an Xvfb display of its own, one in batch mode. Both
do what a new user does: cleanup of both members, draw("hmu"), then lineup
commands. Measured, in turns between the two sessions so that a change of load
hits both alike:

  repaint   one repaint of "c1" with member 0's 850 x 850 image
            (and ROOT's own painting of the same image for reference: "COLZ2",
            its image mode, the one to compare with, and "colz", a box per bin,
            left out from 1700 x 1700 on, where one repaint takes ten seconds
            and more)
  draw      t.draw of both members (a map produced anew), from the line typed
            to the prompt back (the prompt repaints both canvases)
  lineup    one lineup command (r, p, i, l, 5r, b) from the line typed to the
            prompt back, the real half-second pause included
  click     one polygon vertex click through the canvas's event handling

Prints medians in ms per session, the targets, and window/batch and
ours/ROOT ratios. Timings on a loaded machine are noisy: medians of turns.

--size N makes the sample's raw maps N x N pixels and sets the common grid to
N x N (default: the sample's own 425 x 425 raw maps on the default 850 x 850
grid); the targets at 3400 x 3400 are 1 s for a draw and 0.3 s beyond the
pause for a lineup command.

Usage: python bench/display.py [--rounds N] [--quick] [--size N]
"""
import argparse
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMPT = "r/l/u/d/p/n/i/o/s/t/b/f/B/F/q/*? "


class Session:
    """A ./tandem process fed on standard input; its output read by a thread."""

    def __init__(self, name, args, env, cwd):
        self.name = name
        self.proc = subprocess.Popen([os.path.join(TOP, "tandem")] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd, bufsize=0)
        self.out = ""
        self.chunks = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.marker = 0

    def _read(self):
        while True:
            data = self.proc.stdout.read1(65536) if hasattr(self.proc.stdout, "read1") else os.read(
                self.proc.stdout.fileno(), 65536)
            if not data:
                self.chunks.put(None)
                return
            self.chunks.put(data.decode(errors="replace"))

    def drain(self):
        """Takes in the output read so far, so that a wait starts after it."""
        while True:
            try:
                chunk = self.chunks.get_nowait()
            except queue.Empty:
                return
            if chunk is None:
                self.chunks.put(None)
                return
            self.out += chunk

    def send(self, text):
        self.drain()
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_for(self, pattern, start, timeout=300):
        """Waits until pattern (a regex) matches the output after offset start."""
        deadline = time.time() + timeout
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.out, start)
            if m:
                return m
            left = deadline - time.time()
            if left <= 0:
                raise RuntimeError(f"{self.name}: timed out waiting for {pattern!r}; output ends:\n{self.out[-2000:]}")
            try:
                chunk = self.chunks.get(timeout=left)
            except queue.Empty:
                continue
            if chunk is None:
                raise RuntimeError(f"{self.name}: session ended; output ends:\n{self.out[-2000:]}")
            self.out += chunk

    def run(self, lines):
        """Sends lines and a marker; returns the wall time until the marker came back."""
        self.marker += 1
        tag = f"@@mark{self.marker}@@"
        self.drain()
        start = len(self.out)
        t0 = time.perf_counter()
        self.send(lines + f'\nprintf("{tag}\\n");\n')
        self.wait_for(re.escape(tag), start)
        return time.perf_counter() - t0

    def timed(self, line, tag):
        """Runs a helper that prints '@@TAG seconds'; returns the seconds."""
        self.drain()
        start = len(self.out)
        self.send(line + "\n")
        return float(self.wait_for(r"@@" + re.escape(tag) + r" ([0-9.eE+-]+)", start).group(1))

    def command(self, line):
        """One line at the lineup prompt; the time until the prompt is back."""
        self.drain()
        start = len(self.out)
        t0 = time.perf_counter()
        self.send(line + "\n")
        self.wait_for(re.escape(PROMPT), start)
        return time.perf_counter() - t0

    def close(self):
        try:
            self.send(".q\n")
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()


def start_xvfb():
    if not shutil.which("Xvfb"):
        return None, None
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1920x1080x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        number += c
    os.close(r)
    return proc, ":" + number.decode().strip()


SETUP = r"""
.L {macros}
Tandem t("t", "sample pair");
{setresol}
t.select(0, "sample/member0.root");
t.select(1, "sample/member1.root");
delete t.cleanup(0);
delete t.cleanup(1);
t.draw("hmu");
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="one short round: a check that it runs, no figures")
    ap.add_argument("--size", type=int, default=0, help="raw maps and common grid of N x N pixels")
    args = ap.parse_args()
    rounds = 1 if args.quick else args.rounds
    work = tempfile.mkdtemp(prefix="display-bench-")
    xvfb, display = start_xvfb()
    sessions = []
    try:
        env = dict(os.environ)
        env.pop("TANDEM_LINEUP_PAUSE_US", None)  # the real half-second pause
        subprocess.run([os.path.join(TOP, "tandem"), "-b", "-l", "-q",
                        os.path.join(TOP, "sample", f'make_sample.C("{work}/sample", {args.size})')], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if display:
            sessions.append(Session("window", ["-l"], dict(env, DISPLAY=display), work))
        else:
            print("Xvfb is not installed: the window session is left out")
        sessions.append(Session("batch", ["-b", "-l"], env, work))
        macros = os.path.join(TOP, "bench", "display_macros.C")
        for s in sessions:
            s.run(SETUP.format(macros=macros, setresol=f"t.setresol({args.size}, {args.size});" if args.size else ""))
        res = {s.name: {} for s in sessions}

        def add(s, key, v):
            res[s.name].setdefault(key, []).append(v)

        commands = ["r", "p", "i", "l", "5r", "b"]
        for _ in range(rounds):
            for s in sessions:
                s.run('t.draw("hmu");')  # "c1" with member 0's image alone
            for s in sessions:
                for k in range(1 if args.quick else 3):
                    add(s, "repaint", s.timed(f'benchRepaint("rp{k}");', f"rp{k}"))
            for s in sessions:
                add(s, "ROOT COLZ2", s.timed('benchRootRepaint("root2", t.fImage[0], "COLZ2");', "root2"))
                if args.size < 1700:
                    add(s, "ROOT repaint", s.timed('benchRootRepaint("root", t.fImage[0]);', "root"))
            for name in ["hamp", "hmu"]:
                for s in sessions:
                    add(s, "draw", s.run(f't.draw("{name}");'))
            for s in sessions:
                s.drain()
                start = len(s.out)
                s.send("t.lineup();\n")
                s.wait_for(re.escape(PROMPT), start)
            for c in commands[:2] if args.quick else commands:
                for s in sessions:
                    add(s, "lineup", s.command(c))
            for s in sessions:
                s.run("q")
        for s in sessions:
            s.run('t.polycrop(0);')
        for k in range(2 if args.quick else 5 * rounds):
            for s in sessions:
                x = 4.25 + 2.0 * __import__("math").cos(k)
                y = 4.25 + 2.0 * __import__("math").sin(k)
                add(s, "click", s.timed(f'benchClick("ck{k}", {x:.3f}, {y:.3f});', f"ck{k}"))
    finally:
        for s in sessions:
            s.close()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    targets = {"repaint": 100, "draw": 300, "lineup": 750, "click": 100, "ROOT repaint": None, "ROOT COLZ2": None}
    if args.size >= 3400:
        targets.update({"repaint": None, "draw": 1000, "lineup": 800, "click": None})
    names = [s.name for s in sessions]
    med = {n: {k: statistics.median(v) * 1e3 for k, v in res[n].items()} for n in names}
    size = f"{args.size} x {args.size}" if args.size else "850 x 850"
    print(f"sample pair, {size} images; medians over {rounds} round(s), sessions in turns")
    head = "".join(f"{n + ' ms':>12}" for n in names)
    print(f"{'operation':<14}{head}{'target ms':>11}{'win/batch':>11}  samples")
    for key in ["repaint", "ROOT COLZ2", "ROOT repaint", "draw", "lineup", "click"]:
        if key not in med[names[-1]]:
            continue
        vals = "".join(f"{med[n].get(key, float('nan')):>12.1f}" for n in names)
        t = targets[key]
        ratio = med[names[0]][key] / med[names[-1]][key] if len(names) == 2 else float("nan")
        print(f"{key:<14}{vals}{(str(t) if t else '-'):>11}{ratio:>11.2f}  {len(res[names[-1]][key])}")
    for n in names:
        line = f"{n}: ROOT's COLZ2 repaint / ours = {med[n]['ROOT COLZ2'] / med[n]['repaint']:.2f}"
        if "ROOT repaint" in med[n]:
            line += f", ROOT's colz (a box per bin) / ours = {med[n]['ROOT repaint'] / med[n]['repaint']:.1f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
