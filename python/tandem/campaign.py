"""tandem-campaign: every plate of a measurement campaign in one command.

    tandem-campaign run campaign.toml [--out DIR] [--workers N | --scheduler tcp://HOST:PORT | --slurm]
    tandem-campaign run --pair 'scans/*/x.root' 'scans/*/y.root' --out DIR [--set KEY=VALUE ...]

Each plate is analysed in one worker process of a Dask distributed cluster with
the library's own steps (select, cleaning, autolineup, fitchi, surface,
divergence and, where the library has them, the figures of merit); its results
go to OUT/PLATE/, written under a temporary name and renamed when complete.
The campaign's summary is OUT/summary.root (tree "campaign", one entry per
plate), OUT/summary.csv (the same columns) and OUT/index.html. The exit status
is 0 when every plate succeeded, 1 when any failed, 2 for a campaign that could
not be started (a bad campaign file, no plates, no cluster).

The per-plate work lives in campaign_plate.py (it runs in the workers), the
summary in campaign_summary.py; this module reads the campaign, talks to the
cluster and shows the progress.
"""

import argparse
import glob
import json
import os
import re
import shutil
import sys
import time
import tomllib

from . import campaign_plate as plate_mod
from .campaign_plate import CampaignError, check_settings, digest_of, is_complete, tandem_environment

__all__ = ["main", "read_campaign", "pairs_from_globs", "run_campaign", "CampaignError"]


# ---- Reading the campaign ------------------------------------------------------

def _resolve(path, base):
    """path as given when remote (root://...) or absolute, else relative to base."""
    if "://" in path or os.path.isabs(path):
        return path
    return os.path.normpath(os.path.join(base, path))


_NAME_OK = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


def _check_name(name):
    if not isinstance(name, str) or not _NAME_OK.match(name):
        raise CampaignError(f"plate name {name!r} is not usable as a folder name "
                            "(letters, digits, '.', '_' and '-', not starting with '.')")
    return name


def read_campaign(path):
    """Reads a campaign file (TOML). Returns (plates, out): plates a list of
    {"name", "files": [x, y], "settings"} with the campaign-wide settings of
    [settings] under each plate's own, file names relative to the campaign
    file's folder made absolute; out the output folder the file names (or
    None). Raises CampaignError for a file that cannot be read, a plate
    without a name or two files, duplicate names, or unknown settings."""
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise CampaignError(f"cannot read campaign file {path}: {e}") from None
    base = os.path.dirname(os.path.abspath(path))
    common = doc.get("settings", {})
    check_settings(common, "[settings]")
    plates, seen = [], set()
    for k, p in enumerate(doc.get("plate", [])):
        name = _check_name(p.get("name", ""))
        if name in seen:
            raise CampaignError(f"plate {name} is listed twice")
        seen.add(name)
        files = p.get("files")
        if not (isinstance(files, list) and len(files) == 2 and all(isinstance(s, str) for s in files)):
            raise CampaignError(f"plate {name}: files must be a list of two file names")
        own = {key: v for key, v in p.items() if key not in ("name", "files")}
        own.update(p.get("settings", {}))
        own.pop("settings", None)
        check_settings(own, f"plate {name}")
        settings = dict(common)
        settings.update(own)
        plates.append({"name": name, "files": [_resolve(s, base) for s in files], "settings": settings})
    if not plates:
        raise CampaignError(f"campaign file {path} lists no plate ([[plate]] tables)")
    out = doc.get("out")
    return plates, (_resolve(out, base) if isinstance(out, str) else None)


def _glob_regex(pattern):
    """A regular expression for a glob pattern whose groups are its wildcards."""
    out, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if c == "*":
            out += "([^/]*)"
        elif c == "?":
            out += "([^/])"
        elif c == "[":
            j = pattern.find("]", i + 1)
            if j < 0:
                out += re.escape(c)
            else:
                body = pattern[i + 1:j].replace("\\", "\\\\")
                if body.startswith("!"):
                    body = "^" + body[1:]
                out += f"([{body}])"
                i = j
        else:
            out += re.escape(c)
        i += 1
    return re.compile("^" + out + "$")


def pairs_from_globs(glob0, glob1, settings=None):
    """Plates from two glob patterns: files of the two patterns whose wildcards
    matched the same texts form a plate, named by those texts joined with '_'
    (the file's folder name for 'scans/*/x.root'). Returns (plates, unmatched):
    unmatched lists (name, file, member) for files without a partner."""
    settings = dict(settings or {})
    check_settings(settings, "--set")
    keyed = []
    for g in (glob0, glob1):
        rx, found = _glob_regex(g), {}
        for f in sorted(glob.glob(g)):
            m = rx.match(f)
            key = m.groups() if m else (os.path.splitext(os.path.basename(f))[0],)
            found[key] = f
        keyed.append(found)
    plates, unmatched = [], []
    for key in sorted(set(keyed[0]) | set(keyed[1])):
        name = "_".join(re.sub(r"[^A-Za-z0-9._-]", "_", s) for s in key).lstrip(".") or "plate"
        if key in keyed[0] and key in keyed[1]:
            plates.append({"name": name, "files": [os.path.abspath(keyed[0][key]),
                                                   os.path.abspath(keyed[1][key])],
                           "settings": dict(settings)})
        else:
            member = 2 if key in keyed[0] else 1
            have = keyed[0].get(key) or keyed[1].get(key)
            unmatched.append((name, have, member))
    return plates, unmatched


# ---- The cluster ----------------------------------------------------------------

def slurm_cluster(args):
    """A dask-jobqueue Slurm cluster (no job submitted yet) of one-thread
    worker jobs that set up the project's environment before starting."""
    from dask_jobqueue import SLURMCluster
    top = plate_mod.project_top()
    prologue = [f". {top}/scripts/env.sh" if top else "true",
                f"export PYTHONPATH={os.path.dirname(os.path.dirname(__file__))}${{PYTHONPATH:+:$PYTHONPATH}}"]
    kw = dict(cores=1, processes=1, memory=args.slurm_memory, walltime=args.slurm_walltime,
              python=sys.executable, job_script_prologue=prologue, job_name="tandem-campaign")
    if args.slurm_queue:
        kw["queue"] = args.slurm_queue
    if args.slurm_account:
        kw["account"] = args.slurm_account
    return SLURMCluster(**kw)


def start_engine(args, workers):
    """(client, cluster, nworkers): a client of an existing scheduler
    (--scheduler), of a Slurm cluster (--slurm) or of a local cluster of
    `workers` one-thread worker processes started here. cluster is None for
    an existing scheduler (it is left running)."""
    from distributed import Client, LocalCluster
    if args.scheduler:
        client = Client(args.scheduler, timeout=30)
        return client, None, max(1, len(client.scheduler_info(n_workers=-1).get("workers", {})))
    if args.slurm:
        cluster = slurm_cluster(args)
        cluster.scale(jobs=workers)
        client = Client(cluster)
        return client, cluster, workers
    import logging
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=logging.ERROR,
                           memory_limit=0, host="127.0.0.1")
    return Client(cluster), cluster, workers


# ---- Progress -------------------------------------------------------------------

class Progress:
    """A progress bar on a terminal (plates done, failed, running, time left),
    one line per finished plate otherwise."""

    def __init__(self, total, bar, stream=sys.stderr):
        self.total, self.bar, self.stream = total, bar, stream
        self.done = self.failed = self.running = 0
        self.t0 = time.monotonic()

    def _left(self):
        finished = self.done + self.failed
        if not finished:
            return "--:--"
        rest = (time.monotonic() - self.t0) / finished * (self.total - finished)
        return f"{int(rest) // 60:d}:{int(rest) % 60:02d}"

    def show(self):
        if not self.bar:
            return
        width = 30
        n = self.done + self.failed
        fill = width * n // max(1, self.total)
        line = (f"\r[{'#' * fill}{'.' * (width - fill)}] {n}/{self.total}  done {self.done}  "
                f"failed {self.failed}  running {self.running}  left {self._left()} ")
        self.stream.write(line)
        self.stream.flush()

    def finished(self, row, reused=False):
        if row["status"] == "ok":
            self.done += 1
        else:
            self.failed += 1
        if not self.bar:
            what = "complete, kept" if reused else (
                f"done ({row.get('seconds', 0):.1f} s)" if row["status"] == "ok" else "failed")
            msg = f"tandem-campaign: plate {row['plate']} {what}"
            if row["status"] != "ok":
                msg += ": " + row["error"]
            print(msg, file=self.stream, flush=True)
        self.show()

    def close(self):
        if self.bar:
            self.stream.write("\n")
            self.stream.flush()


def _running(client):
    """Number of workers busy with a plate."""
    try:
        return sum(1 for tasks in client.processing().values() if tasks)
    except Exception:  # the scheduler went away: the wait below reports it
        return 0


# ---- Running --------------------------------------------------------------------

def _failed_row(name, error, files=()):
    return {"plate": name, "status": "failed", "error": error,
            "file0": files[0] if files else "", "file1": files[1] if len(files) > 1 else ""}


def _remove_stale(out):
    """Removes temporary folders that attempts killed mid-plate left behind
    (called when no plate of the campaign is running any more)."""
    for d in glob.glob(os.path.join(out, ".*.tmp-*")) + glob.glob(os.path.join(out, ".*.old-*")):
        shutil.rmtree(d, ignore_errors=True)


def run_campaign(plates, out, args, unmatched=(), progress_stream=sys.stderr):
    """Runs the plates, writes the summary and returns (rows, stats): rows one
    dict per plate in the campaign's order, stats a dict of the run's timings
    (cluster start, warm-up, the plates' wall time, workers)."""
    from distributed import wait
    from distributed.client import FIRST_COMPLETED
    from . import campaign_summary

    tandem_environment()
    os.makedirs(out, exist_ok=True)
    order = [p["name"] for p in plates] + [u[0] for u in unmatched]
    rows = {}
    bar = sys.stderr.isatty() and not args.quiet and progress_stream is sys.stderr
    prog = Progress(len(order), bar, progress_stream)
    for name, have, member in unmatched:
        rows[name] = _failed_row(name, f"Error in tandem-campaign - plate {name}: no file for member "
                                       f"{member} beside {have}")
        prog.finished(rows[name])
    todo = []
    for p in plates:
        p["digest"] = digest_of(p)
        row = None if args.force else is_complete(os.path.join(out, p["name"]), p["digest"])
        if row is not None:
            rows[p["name"]] = row
            prog.finished(row, reused=True)
        else:
            todo.append(p)
    stats = {"plates": len(order), "run": len(todo), "kept": len(plates) - len(todo),
             "start_s": 0.0, "warmup_s": 0.0, "wall_s": 0.0, "workers": 0}
    if todo:
        t0 = time.monotonic()
        workers = args.workers or os.cpu_count() or 1
        try:
            client, cluster, nworkers = start_engine(args, min(workers, len(todo)) if not args.slurm
                                                     else workers)
        except Exception as e:
            raise CampaignError(f"cannot start the cluster: {e}") from None
        stats["workers"] = nworkers
        try:
            t1 = time.monotonic()
            stats["start_s"] = t1 - t0
            # Loading ROOT and the library once in each worker before the
            # first plate keeps that cost out of the plates' timings.
            try:
                client.run(plate_mod.warm_up)
            except Exception:
                pass  # a worker that cannot load the library fails its plates with the reason
            t2 = time.monotonic()
            stats["warmup_s"] = t2 - t1
            futures = {}
            for p in todo:
                f = client.submit(plate_mod.run_plate, p, out, key=f"plate-{p['name']}-{p['digest'][:16]}",
                                  pure=False)
                futures[f] = p
            pending = set(futures)
            prog.show()
            while pending:
                try:
                    done, pending = wait(pending, timeout=0.5, return_when=FIRST_COMPLETED)
                except TimeoutError:
                    done = set()
                except Exception:  # distributed's own timeout class in older versions
                    done = set()
                for f in done:
                    p = futures[f]
                    try:
                        row = f.result()
                    except Exception as e:  # the plate killed its workers, or the cluster broke
                        kind = type(e).__name__
                        row = _failed_row(p["name"], f"Error in tandem-campaign - plate {p['name']}: "
                                                     f"{kind}: {str(e).splitlines()[0] if str(e) else kind}",
                                          p["files"])
                    rows[p["name"]] = row
                    prog.running = _running(client) if pending else 0
                    prog.finished(row)
                prog.running = _running(client) if pending else 0
                prog.show()
            stats["wall_s"] = time.monotonic() - t2
        finally:
            prog.close()
            try:
                client.close()
            finally:
                if cluster is not None:
                    cluster.close()
        _remove_stale(out)
    else:
        prog.close()
    ordered = [rows[n] for n in order]
    try:
        campaign_summary.write_summary(ordered, out)
    except OSError as e:  # a full disk: the plates' own results stand
        stats["summary_error"] = f"Error in tandem-campaign - cannot write the summary in {out}: {e}"
        print(stats["summary_error"], file=sys.stderr)
    return ordered, stats


# ---- Command line ---------------------------------------------------------------

def _parse_set(items):
    """--set KEY=VALUE items (VALUE in TOML syntax, a bare word taken as text)."""
    settings = {}
    for item in items or []:
        key, eq, value = item.partition("=")
        if not eq:
            raise CampaignError(f"--set {item}: expected KEY=VALUE")
        try:
            settings[key.strip()] = tomllib.loads(f"v = {value}")["v"]
        except tomllib.TOMLDecodeError:
            settings[key.strip()] = value
    return settings


def build_parser():
    p = argparse.ArgumentParser(
        prog="tandem-campaign",
        description="Analyses every plate of a measurement campaign on a Dask distributed cluster.")
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="run a campaign (resumes where an earlier run stopped)")
    r.add_argument("campaign", nargs="?", help="campaign file (TOML)")
    r.add_argument("--pair", nargs=2, metavar=("GLOB0", "GLOB1"),
                   help="the plates' files of member 1 and member 2, paired by what the wildcards match")
    r.add_argument("--out", help="output folder (default: the campaign file's 'out', else ./campaign-out)")
    r.add_argument("--set", action="append", metavar="KEY=VALUE",
                   help="a setting for every plate (over the campaign file's [settings])")
    r.add_argument("--workers", type=int, default=0,
                   help="worker processes of the local cluster, or Slurm jobs (default: the cores)")
    r.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="use an existing Dask scheduler")
    r.add_argument("--slurm", action="store_true", help="ask a Slurm cluster for workers (dask-jobqueue)")
    r.add_argument("--slurm-queue", help="Slurm partition")
    r.add_argument("--slurm-account", help="Slurm account")
    r.add_argument("--slurm-walltime", default="01:00:00", help="walltime of each worker job")
    r.add_argument("--slurm-memory", default="4GB", help="memory of each worker job")
    r.add_argument("--force", action="store_true", help="redo plates whose results are complete")
    r.add_argument("--quiet", action="store_true", help="one log line per plate instead of a progress bar")
    r.add_argument("--stats", metavar="FILE", help=argparse.SUPPRESS)  # timings for the benchmark
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        if args.scheduler and args.slurm:
            raise CampaignError("--scheduler and --slurm exclude each other")
        if bool(args.campaign) == bool(args.pair):
            raise CampaignError("give either a campaign file or --pair GLOB0 GLOB1")
        extra = _parse_set(args.set)
        unmatched = []
        if args.campaign:
            plates, out = read_campaign(args.campaign)
            check_settings(extra, "--set")
            for p in plates:
                p["settings"].update(extra)
        else:
            plates, unmatched = pairs_from_globs(args.pair[0], args.pair[1], extra)
            out = None
            if not plates and not unmatched:
                raise CampaignError(f"no files match {args.pair[0]} and {args.pair[1]}")
        out = os.path.abspath(args.out or out or "campaign-out")
        rows, stats = run_campaign(plates, out, args, unmatched)
    except CampaignError as e:
        print(f"Error in tandem-campaign - {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\ntandem-campaign: interrupted; run the same command again to resume", file=sys.stderr)
        return 130
    if args.stats:
        with open(args.stats, "w") as f:
            json.dump({"stats": stats, "rows": rows}, f)
    failed = [r for r in rows if r["status"] != "ok"]
    print(f"tandem-campaign: {len(rows) - len(failed)} of {len(rows)} plates done "
          f"({stats['kept']} kept from an earlier run), {len(failed)} failed; summary in "
          f"{os.path.join(out, 'index.html')}", file=sys.stderr)
    return 1 if failed or "summary_error" in stats else 0


if __name__ == "__main__":
    sys.exit(main())
