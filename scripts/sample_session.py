#!/usr/bin/env python3
"""The sample session: the main job on the bundled sample pair, run as a user
would type it at the ./tandem prompt, in batch mode.

It makes the sample (sample/make_sample.C), then drives ./tandem -b -l through
its standard input: selects both members, cleans both, draws "hmu", lets
autolineup find member 1's transform and the chi offset from the identity (no
value near the answer is typed anywhere), shows the overlay with lineup (one
q), crops to the plate's inner part with a polygon clicked in canvas "c1",
lets fitchi tune the chi angles on the cropped maps, makes the divergence and
the height map over the whole cleaned footprints, right up to the plate's
edge (its colour map and its profile through the plate's centre), checks
it against the plate's true surface and dumps the pair. The canvases are saved as PNG at the main steps. It ends
with a table of the true against the recovered values, with the tolerances
the library promises.

    scripts/sample_session.py [OUTDIR]        (default: out)
"""
import math
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = "@@done@@"

# The tolerances the library promises for a disk plate (README, "Align
# automatically", "Automatic uncurl" and "Surface": the sample is a disk,
# whose outline says nothing about the turn).
TOLERANCE = {"xshift_mm": 0.02, "yshift_mm": 0.02, "rotation_deg": 0.16,
             "zoom": 0.0012, "chi_deg (autolineup)": 0.08, "chi_deg (fitchi)": 0.05,
             "surface rms (nm)": 0.5, "surface inner rms (nm)": 0.05, "surface scale": 0.002}


class Prompt:
    """The ./tandem prompt in a child process, fed line by line."""

    def __init__(self, cwd, log):
        self.p = subprocess.Popen([os.path.join(TOP, "tandem"), "-b", "-l"], cwd=cwd,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, bufsize=0)
        self.log = log
        self.buf = b""

    def send(self, line):
        self.log.write(line + "\n")
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()

    def read_until(self, token):
        tok = token.encode()
        while tok not in self.buf:
            chunk = self.p.stdout.read1(65536) if hasattr(self.p.stdout, "read1") else os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the prompt ended before printing %r:\n%s" % (token, self.buf.decode(errors="replace")))
            self.buf += chunk
        i = self.buf.index(tok) + len(tok)
        out, self.buf = self.buf[:i].decode(errors="replace"), self.buf[i:]
        self.log.write(out)
        return out

    def run(self, *commands):
        """Sends commands and waits until they have all run; returns their output."""
        for c in commands:
            self.send(c)
        self.send('printf("%s\\n");' % MARK)
        return self.read_until(MARK + "\n")[: -len(MARK) - 1]

    def close(self):
        self.send(".q")
        self.p.stdin.close()
        rest = self.p.stdout.read().decode(errors="replace")
        self.log.write(rest)
        return self.p.wait()


def save(prompt, outdir, step):
    files = []
    for c in ("c1", "c2"):
        path = os.path.join(outdir, "%s-%s.png" % (step, c))
        prompt.run('if (auto *cv = (TCanvas*)gROOT->FindObject("%s")) cv->SaveAs("%s");' % (c, path))
        if os.path.exists(path):
            files.append(path)
    return files


def main():
    outdir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "out"))
    sampledir = os.path.join(outdir, "sample")
    pngdir = os.path.join(outdir, "session")
    os.makedirs(pngdir, exist_ok=True)
    subprocess.run([os.path.join(TOP, "tandem"), "-b", "-l", "-q",
                    '%s/sample/make_sample.C("%s")' % (TOP, sampledir)], check=True)
    truth = {}
    for line in open(os.path.join(sampledir, "truth.txt")):
        if not line.startswith("#"):
            k, v = line.split()
            truth[k] = float(v)

    log = open(os.path.join(outdir, "session.log"), "w")
    p = Prompt(outdir, log)
    pngs = []
    p.run('Tandem t("sample", "bowed plate with a bump, x and y slopes");',
          't.select(0, "sample/member0.root");',
          't.select(1, "sample/member1.root");')
    print(p.run("Raster *clean0 = t.cleanup(0);", "Raster *clean1 = t.cleanup(1);").strip())
    pngs += save(p, pngdir, "1-cleanup")
    p.run('t.draw("hmu");')
    pngs += save(p, pngdir, "2-drawn")
    # Member 1 starts from the identity transform; autolineup finds it.
    p.run("t.shift(1, 0, 0);", "t.rotate(1, 0, 1);", "t.zoom(1, 1);")
    aligned = p.run('double alignfigure = t.autolineup("hmu");',
                    'printf("@align %.9f %.9f %.9f %.9f %.9f\\n", t.fXshift[1], t.fYshift[1], '
                    't.fRotation[1]*180/TMath::Pi(), t.fXscale[1], t.fChi[0]*180/TMath::Pi());')
    summary = [l for l in aligned.splitlines() if l.startswith("autolineup:") or l.startswith("Error")]
    print("\n".join(summary))
    found = [float(v) for v in re.search(r"@align (.*)", aligned).group(1).split()]
    pngs += save(p, pngdir, "3-autolineup")
    # The overlay as lineup shows it, left at once.
    p.run('t.draw("hmu");')
    p.send("t.lineup();")
    p.read_until("r/l/u/d/p/n/i/o/s/t/b/f/B/F/q/*? ")
    p.send("q")
    p.run("")
    pngs += save(p, pngdir, "3-aligned")
    # A copy of the aligned pair, uncropped, for the height map at the end.
    p.run("Tandem whole(t);")
    # Crop to the plate's inner part with the mouse (the canvas's own event
    # handling, as a click in the window would drive it): the rim of the
    # cleaning mask carries the background's noise.
    p.run('void click(double x, double y, EEventType down, EEventType up) { '
          'TCanvas *c = (TCanvas *)gROOT->GetListOfCanvases()->FindObject("c1"); '
          'int px = c->XtoAbsPixel(x), py = c->YtoAbsPixel(y); '
          'c->HandleInput(down, px, py); c->HandleInput(up, px, py); }',
          't.polycrop(0, "hmu");')
    for k in range(12):
        a = 2 * math.pi * k / 12
        p.run("click(%.4f, %.4f, kButton1Down, kButton1Up);" % (4.25 + 2.6 * math.cos(a), 4.25 + 2.6 * math.sin(a)))
    p.run("click(4.25, 4.25, kButton2Down, kButton2Up);")
    pngs += save(p, pngdir, "4-cropped")
    p.run('Raster *x = t.getmap(0, "hmu");', 'Raster *y = t.getmap(1, "hmu");')
    fitted = p.run("Raster *pot = nullptr; double figure = t.fitchi(x, y, &pot);")
    fitline = [l for l in fitted.splitlines() if l.startswith("fitchi:") or l.startswith("Error")]
    ntrials = len([l for l in fitted.splitlines() if l.startswith("fitchi trial")])
    print("\n".join(fitline))
    pngs += save(p, pngdir, "5-fitchi")
    p.run("Raster *mdiv = t.divergence(x, y);",
          't.select_canvas(0); ((TH1*)gROOT->FindObject("gradx"))->Draw("colz");',
          't.select_canvas(1); mdiv->Draw("colz");')
    pngs += save(p, pngdir, "6-divergence")
    surface = os.path.join(pngdir, "7-surface.png")
    # The height map right up to the plate's edge: the copy of the pair made
    # before the crop, with the chi angles fitchi found.
    p.run("whole.fChi[0] = t.fChi[0];", "whole.fChi[1] = t.fChi[1];",
          'Raster *xw = whole.getmap(0, "hmu");', 'Raster *yw = whole.getmap(1, "hmu");',
          "Raster *msurf = whole.surface(xw, yw);",
          'if (msurf) Tandem::drawsurface(msurf)->SaveAs("%s");' % surface)
    if os.path.exists(surface):
        pngs.append(surface)
    # The height map against the plate's true surface (up to a constant, a
    # tilt and a scale, which the fit reports).
    p.run(".L %s/sample/check_surface.C" % TOP)
    checked = p.run("check_surface(msurf);")
    m = re.search(r"surface vs truth: rms (\S+) nm \(whole support\), (\S+) nm .* scale (\S+)", checked)
    print(checked.strip())
    # The figures a metrologist quotes for the plate, and its one-page report.
    report = os.path.join(pngdir, "8-report.png")
    figures = p.run("TandemFigures fig = whole.figures(xw, yw);")
    print(figures.strip())
    p.run('whole.report(xw, yw, "%s");' % report)
    if os.path.exists(report):
        pngs.append(report)
    dump = p.run("t.dump();")
    vals = p.run('printf("@vals %.9f %.9f %.9f %.9f %.9f\\n", t.fXshift[1], t.fYshift[1], '
                 't.fRotation[1]*180/TMath::Pi(), t.fXscale[1], t.fChi[0]*180/TMath::Pi());')
    status = p.close()
    print(dump.strip())
    got = [float(v) for v in re.search(r"@vals (.*)", vals).group(1).split()]
    names = ["xshift_mm", "yshift_mm", "rotation_deg", "zoom", "chi_deg (autolineup)", "chi_deg (fitchi)"]
    values = found[:5] + [got[4]]
    truths = [truth["xshift_mm"], truth["yshift_mm"], truth["rotation_deg"], truth["zoom"], truth["chi_deg"],
              truth["chi_deg"]]
    if m:
        names += ["surface rms (nm)", "surface inner rms (nm)", "surface scale"]
        values += [float(m.group(1)), float(m.group(2)), float(m.group(3))]
        truths += [0.0, 0.0, 1.0]
    print("\nfitchi: %d trials" % ntrials)
    print("\nimages saved in %s:" % pngdir)
    for f in pngs:
        print("  " + os.path.relpath(f, os.getcwd()))
    print("\n%-22s %12s %12s %12s %10s" % ("member 1", "true", "recovered", "difference", "tolerance"))
    ok = (status == 0 and len(summary) == 1 and summary[0].startswith("autolineup:") and len(fitline) == 1
          and fitline[0].startswith("fitchi:") and os.path.exists(surface) and m is not None
          and os.path.exists(report) and "radius" in figures)
    for n, t_, g_ in zip(names, truths, values):
        diff = g_ - t_
        within = abs(diff) <= TOLERANCE[n]
        ok = ok and within
        print("%-22s %12.6f %12.6f %12.6f %10.4f%s" % (n, t_, g_, diff, TOLERANCE[n], "" if within else "  OUT"))
    print("\nsession transcript: %s" % os.path.relpath(log.name, os.getcwd()))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
