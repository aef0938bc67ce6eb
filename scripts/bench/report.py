#!/usr/bin/env python3
"""Turns the raw results of scripts/bench.sh into report.md and rates.png.

Usage: report.py REPORT_DIR  (reads results.csv, callgrind.csv,
key_expr_bench.json and machine.txt there; writes report.md, rates-*.dat,
rates.gp and rates.png).
"""
import csv
import json
import os
import statistics
import subprocess
import sys
from collections import defaultdict

import big_bucket
import spool_rows

PEERS = ["curl", "rclone", "aws"]
OURS = ["plugin", "plugin-spool", "s3-client"]
CLIENTS = OURS + PEERS
WORKLOADS = [
    ("put", "W1 put N objects"),
    ("query", "W2 wildcard query / listing and download of all"),
    ("get", "W3 N single-key reads"),
    ("teardown", "W4 teardown of the bucket"),
]
CLIENT_TEXT = {
    "plugin": "plug-in via host interface",
    "plugin-spool": "plug-in with a spool",
    "s3-client": "plug-in's S3 client layer",
    "curl": "curl --parallel",
    "rclone": "rclone",
    "aws": "aws CLI",
}


def read_machine(d):
    facts = {}
    path = os.path.join(d, "machine.txt")
    if os.path.exists(path):
        for line in open(path):
            k, _, v = line.rstrip("\n").partition("=")
            facts[k] = v
    return facts


def size_text(n):
    n = int(n)
    if n >= 1 << 20 and n % (1 << 20) == 0:
        return f"{n >> 20} MiB"
    if n >= 1 << 10 and n % (1 << 10) == 0:
        return f"{n >> 10} KiB"
    return f"{n} B"


class Runs:
    """The timed steps that succeeded, grouped by (size, workload, concurrency, client);
    the big bucket's apart, by (workload, client)."""

    def __init__(self, path):
        self.ok = defaultdict(list)
        self.big = defaultdict(list)
        self.failed = []
        self.sizes, self.concurrency, self.counts = set(), set(), {}
        with open(path) as f:
            for r in csv.DictReader(f):
                size, c = int(r["size"]), int(r["concurrency"])
                is_big = r["workload"].startswith("big-")
                if not is_big:
                    self.sizes.add(size)
                    self.concurrency.add(c)
                if r["status"] != "ok":
                    self.failed.append(r)
                    continue
                wall = float(r["wall_s"])
                objects = int(r["objects"])
                run = {
                    "rate": objects / wall if wall > 0 else 0.0,
                    "wall": wall,
                    "cpu": float(r["user_s"] or 0) + float(r["sys_s"] or 0),
                    "rss": int(r["max_rss_kb"] or 0) / 1024.0,
                    "server": float(r["server_cpu_s"] or 0),
                    "objects": objects,
                }
                if is_big:
                    self.big[(r["workload"], r["client"])].append(run)
                    continue
                if r["client"] != "aws" or r["workload"] != "get":
                    self.counts[size] = max(objects, self.counts.get(size, 0))
                self.ok[(size, r["workload"], c, r["client"])].append(run)
        self.sizes = sorted(self.sizes)
        self.concurrency = sorted(self.concurrency)

    def median(self, key, field):
        runs = self.ok.get(key)
        return statistics.median(r[field] for r in runs) if runs else None

    def spread(self, key, field):
        runs = self.ok.get(key)
        return (min(r[field] for r in runs), max(r[field] for r in runs)) if runs else None

    def fastest_peer(self, size, workload, c):
        best = None
        for p in PEERS:
            m = self.median((size, workload, c, p), "rate")
            if m is not None and (best is None or m > best[1]):
                best = (p, m)
        return best


def fmt_rate(x):
    return "—" if x is None else (f"{x:,.0f}" if x >= 100 else f"{x:.1f}")


def fmt_ratio(x):
    return "—" if x is None else f"{x:.2f}"


def workload_tables(runs):
    lines = []
    for size in runs.sizes:
        n = runs.counts.get(size, "?")
        for w, title in WORKLOADS:
            lines += [f"### {title}: {n} × {size_text(size)}", ""]
            lines.append(
                "| C | client | objects | runs | objects/s (median) | min–max | × fastest peer | client CPU s | "
                "client CPU ms/object | peak RSS MiB | server CPU s | server/client CPU |"
            )
            lines.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
            for c in runs.concurrency:
                best = runs.fastest_peer(size, w, c)
                for client in CLIENTS:
                    key = (size, w, c, client)
                    rate = runs.median(key, "rate")
                    if rate is None:
                        continue
                    lo, hi = runs.spread(key, "rate")
                    cpu, rss, server = (runs.median(key, f) for f in ("cpu", "rss", "server"))
                    objects = runs.median(key, "objects")
                    ratio = rate / best[1] if best and best[1] > 0 else None
                    mark = " (fastest peer)" if best and client == best[0] else ""
                    lines.append(
                        f"| {c} | {CLIENT_TEXT[client]} | {objects:.0f} | {len(runs.ok[key])} | {fmt_rate(rate)} | {fmt_rate(lo)}–{fmt_rate(hi)} | "
                        f"{fmt_ratio(ratio)}{mark} | {cpu:.2f} | {1000 * cpu / objects:.3f} | {rss:.0f} | "
                        f"{server:.2f} | {server / cpu if cpu > 0 else 0:.1f} |"
                    )
            lines.append("")
    return lines


def target_line(text, ratio, wanted, at_least=True):
    """One row of the targets table: met when ratio >= wanted (or <= with at_least False)."""
    sign = "≥" if at_least else "≤"
    if ratio is None:
        return f"| {text} | — | {sign} {wanted:.2f} | not measured | — |"
    met = ratio >= wanted if at_least else ratio <= wanted
    if met:
        miss = "—"
    elif at_least:
        miss = f"{100 * (1 - ratio / wanted):.0f}%"
    else:
        miss = f"{100 * (ratio / wanted - 1):.0f}% over"
    return f"| {text} | {ratio:.2f} | {sign} {wanted:.2f} | {'yes' if met else 'no'} | {miss} |"


def target_rows(runs):
    """(description, measured ratio, wanted ratio) for every target."""
    rows = []
    for size in runs.sizes:
        for w, wanted in (("put", 0.9), ("get", 0.9), ("query", 1.0)):
            for c in [c for c in runs.concurrency if c >= 16]:
                best = runs.fastest_peer(size, w, c)
                ours = runs.median((size, w, c, "plugin"), "rate")
                ratio = ours / best[1] if ours is not None and best and best[1] > 0 else None
                rows.append((f"{w}, {size_text(size)}, C={c}: plug-in / {best[0] if best else 'peer'}", ratio, wanted))
    return rows


def cpu_target_rows(runs):
    """(description, measured ratio, wanted ratio, at_least) for the plug-in's own cost: its
    client CPU per object through the host against curl's and its client layer's, and its
    rate through the host against the client layer's."""
    rows = []
    for size in runs.sizes:
        for w in ("put", "get"):
            for c in [c for c in runs.concurrency if c >= 16]:
                def per_object(client):
                    cpu, n = (runs.median((size, w, c, client), f) for f in ("cpu", "objects"))
                    return cpu / n if cpu is not None and n else None

                def ratio(a, b):
                    return a / b if a is not None and b else None

                host, layer, curl = (per_object(x) for x in ("plugin", "s3-client", "curl"))
                where = f"{w}, {size_text(size)}, C={c}"
                rows.append((f"client CPU per object, {where}: plug-in via host / curl", ratio(host, curl), 1.1, False))
                rows.append((f"client CPU per object, {where}: via host / client layer", ratio(host, layer), 1.1, False))
                rate = ratio(*(runs.median((size, w, c, x), "rate") for x in ("plugin", "s3-client")))
                rows.append((f"rate, {where}: via host / client layer", rate, 0.95, True))
    return rows


def read_callgrind(d):
    path = os.path.join(d, "callgrind.csv")
    per = {}
    if not os.path.exists(path):
        return per
    by = defaultdict(dict)
    for r in csv.DictReader(open(path)):
        if r["status"] == "ok" and int(r["instructions"]) > 0:
            by[r["client"]][int(r["puts"])] = int(r["instructions"])
    for client, counts in by.items():
        if len(counts) >= 2:
            lo, hi = min(counts), max(counts)
            per[client] = ((counts[hi] - counts[lo]) / (hi - lo), lo, hi)
    return per


def storages_lines(d):
    """The puts through 1 storage beside those spread over 100 of one volume."""
    path = os.path.join(d, "storages.csv")
    if not os.path.exists(path):
        return ["The storages run did not run.", ""]
    rows = {int(r["storages"]): r for r in csv.DictReader(open(path))}
    L = [
        "The small puts at 64 in flight through the host interface (bench/plugin_host_load `--storages`), "
        "through one storage and spread over 100 storages of the one volume (all on one bucket, request i "
        "going to storage i % 100). Threads: the most the driver's process had, counted once the storages "
        "were made and at the end (the host's two threads included); peak RSS from `/usr/bin/time`. One run each.",
        "",
        "| storages | threads | peak RSS | puts/s | client CPU | status |",
        "|---:|---:|---:|---:|---:|---|",
    ]
    for n, r in sorted(rows.items()):
        seconds = float(r["seconds"] or 0)
        rate = int(r["objects"]) / seconds if seconds > 0 else 0.0
        cpu = float(r["user_s"] or 0) + float(r["sys_s"] or 0)
        L.append(f"| {n} | {r['threads']} | {int(r['max_rss_kb'] or 0) / 1024:.1f} MiB | {fmt_rate(rate)} | "
                 f"{cpu:.2f} s | {r['status']} |")
    L.append("")
    return L


def storages_target(d):
    """(text, ratio, wanted, at_least) for threads of 100 storages against 1 storage plus 4."""
    path = os.path.join(d, "storages.csv")
    if not os.path.exists(path):
        return None
    rows = {int(r["storages"]): r for r in csv.DictReader(open(path)) if r["status"] == "ok"}
    if 1 not in rows or 100 not in rows:
        return None
    one, many = int(rows[1]["threads"]), int(rows[100]["threads"])
    return (f"threads of 100 storages of one volume / (threads of 1 + 4), {many} and {one}",
            many / (one + 4), 1.0, False)


def microbench_lines(d):
    path = os.path.join(d, "key_expr_bench.json")
    try:
        data = json.load(open(path))
    except (OSError, ValueError):
        return ["The key-expression microbenchmarks did not run.", ""]
    lines = [
        "| benchmark | time per iteration | bytes/s | items/s |",
        "|---|---:|---:|---:|",
    ]
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        unit = b.get("time_unit", "ns")
        bps = b.get("bytes_per_second")
        ips = b.get("items_per_second")
        lines.append(
            f"| `{b['name']}` | {b['real_time']:.1f} {unit} | "
            f"{'—' if bps is None else f'{bps / 1e6:,.0f} MB/s'} | {'—' if ips is None else f'{ips:,.0f}'} |"
        )
    return lines + [""]


def write_chart(d, runs):
    series = []
    for size in runs.sizes:
        for w in ("put", "get"):
            name = f"rates-{size_text(size).replace(' ', '')}-{w}.dat"
            with open(os.path.join(d, name), "w") as f:
                f.write("# concurrency " + " ".join(CLIENTS) + "  (median objects per second; ? = not measured)\n")
                for c in runs.concurrency:
                    vals = [runs.median((size, w, c, cl), "rate") for cl in CLIENTS]
                    f.write(f"{c} " + " ".join("?" if v is None else f"{v:.2f}" for v in vals) + "\n")
            series.append((name, f"{'W1 put' if w == 'put' else 'W3 single-key get'}, {size_text(size)}"))
    gp = [
        "set terminal pngcairo size 1400,1000 font ',10'" if has_cairo() else "set terminal png size 1400,1000",
        "set output 'rates.png'",
        "set datafile missing '?'",
        "set logscale xy",
        "set key top left",
        "set grid",
        "set xlabel 'requests in flight (C)'",
        "set ylabel 'requests per second (median)'",
        f'set multiplot layout 2,{max(1, (len(series) + 1) // 2)} title "Requests per second against concurrency, each client (same server, same run)"',
    ]
    for name, title in series:
        plots = ", ".join(
            f"'{name}' using 1:{i + 2} with linespoints title \"{CLIENT_TEXT[cl]}\"" for i, cl in enumerate(CLIENTS)
        )
        gp += [f'set title "{title}"', f"plot {plots}"]
    gp.append("unset multiplot")
    with open(os.path.join(d, "rates.gp"), "w") as f:
        f.write("\n".join(gp) + "\n")
    try:
        subprocess.run(["gnuplot", "rates.gp"], cwd=d, check=True, timeout=60, capture_output=True)
        return True
    except (OSError, subprocess.SubprocessError) as e:
        print(f"report: gnuplot failed: {e}", file=sys.stderr)
        return False


def has_cairo():
    try:
        out = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True, timeout=10)
        return "pngcairo" in (out.stdout + out.stderr)
    except (OSError, subprocess.SubprocessError):
        return False


def main():
    d = sys.argv[1]
    facts = read_machine(d)
    runs = Runs(os.path.join(d, "results.csv"))
    chart = write_chart(d, runs)
    cg = read_callgrind(d)

    L = ["# Benchmark: the plug-in beside the S3 tools a user already has", ""]
    L += [
        f"Measured {facts.get('date', '?')} (sources at commit {facts.get('commit', '?')}) on {facts.get('nproc', '?')} cores, "
        f"{facts.get('memory_gib', '?')} GiB of memory ({facts.get('available_gib', '?')} GiB available at the end), "
        f"{facts.get('cpu', '?')}, Linux {facts.get('kernel', '?')}; one local S3 server on 127.0.0.1 "
        "(one monitor, one OSD on bluestore in a sparse file, one gateway), shared by every client in one run.",
        "",
        f"Objects: {facts.get('small', '?')} and {facts.get('large', '?')} bytes; "
        f"{facts.get('reps', '?')} repetitions; within each repetition the clients take turns, a different one first "
        "in every round, each with a fresh bucket. Peers: "
        + (", ".join(facts[p] for p in ("curl", "rclone", "aws") if facts.get(p)) or "none") + ".",
        "",
    ]
    if facts.get("smoke") == "1":
        L += ["**Smoke run** (tiny N, one repetition): checks the script, its figures mean nothing.", ""]
    if facts.get("budget_ran_out") == "1":
        L += ["**The time budget ran out**: later rounds were left out; their cells are missing.", ""]
    L += [
        "Figures are ratios within this one run only: on this shared machine repetitions differ by about a "
        "sixth and runs on fresh servers by up to a third, so absolute rates from another run do not compare.",
        "",
        "## What was measured",
        "",
        "- **plug-in via host interface**: `libkbackend_s3.so` loaded with the host's `PluginLibrary`, one storage "
        "(`key_expr` `bench/**`, `strip_prefix` `bench`), C host tasks in flight calling `on_sample` / `on_query` "
        "(bench/plugin_host_load.cpp). W2 is one `on_query` of `bench/**` until its last reply; the plug-in reads "
        "its matches with up to 64 GetObject in flight whatever C is, so its W2 rows at C=1 are not a "
        "one-at-a-time figure. W4 releases a storage with `on_closure` `destroy_bucket` and lasts until "
        "the bucket is gone (the closing task runs detached, so the driver asks the server every 20 ms).",
        "- **plug-in's S3 client layer**: `kb::s3::Client` driven directly (bench/s3_client_load.cpp); W2 lists every "
        "page then reads every object, W4 lists, sends DeleteObjects of up to 1000 keys and DeleteBucket.",
        "- **curl**: `curl --parallel --parallel-max C --aws-sigv4` with one config file of all transfers; W2 and W4 "
        "list with `start-after` pages; W4 sends DeleteObjects batches with `Content-MD5`.",
        "- **rclone**: `copy --transfers C --checkers C --s3-no-head` (W1), `copy` bucket to a folder (W2), "
        "`copy --no-traverse --files-from` (W3, one HEAD and one GET per object), `purge` (W4).",
        f"- **aws CLI**: `s3 cp --recursive` with `max_concurrent_requests` C (W1, W2), `s3 rb --force` (W4); it has "
        f"no many-keys read, so W3 is `s3api get-object` of the first {facts.get('aws_gets', '?')} keys, one process "
        "each, C processes at once (its W3 rate counts those keys only). It is several times slower than every other "
        f"client, so to fit the time budget it moves 1/{facts.get('aws_share', '?')} of the objects in every workload "
        "(see the *objects* column); its start-up of about a second then weighs more in its rates.",
        f"- At concurrency 1 every client moves 1/{facts.get('c1_share', '?')} of the objects: each PUT there waits "
        "for the store's sync to the disk.",
        "- Wall time is the whole client process, start to end (the drivers' library load and storage creation "
        "included, as the peers' start-up is); rate = objects / wall time. Client CPU (user + system) and peak RSS "
        "come from `/usr/bin/time`; server CPU is the monitor's, the OSD's and the gateway's CPU time over the step "
        "(`/proc/PID/stat`). *server/client CPU* above 1 means the server did more work than the client.",
        "- **plug-in with a spool**: the same driver, its storage with a `spool` in the run's work folder; a put "
        "is acknowledged once it is in the spool, and W1 lasts until the spool is empty (every object in the "
        "bucket), so its rate is the end-to-end one.",
        "",
    ]

    L += ["## Targets", "", "| target | measured | wanted | met | short by |", "|---|---:|---:|---|---:|"]
    for text, ratio, wanted in target_rows(runs):
        L.append(target_line(text, ratio, wanted))
    if "curl" in cg:
        for ours in ("s3-client", "plugin"):
            if ours in cg:
                ratio = cg[ours][0] / cg["curl"][0]
                L.append(target_line(f"client instructions per PUT, {CLIENT_TEXT[ours]} / curl", ratio, 1.0, False))
    for text, ratio, wanted, at_least in cpu_target_rows(runs):
        L.append(target_line(text, ratio, wanted, at_least))
    for text, ratio, wanted, at_least in big_bucket.target_rows(runs, facts):
        L.append(target_line(text, ratio, wanted, at_least))
    if (row := storages_target(d)) is not None:
        L.append(target_line(*row))
    for text, ratio, wanted in spool_rows.target_rows(runs, d):
        L.append(target_line(text, ratio, wanted))
    L.append("")

    L += ["## Client CPU per request (callgrind)", ""]
    if cg:
        L += [
            "Instructions the client executes per PUT of 1 KiB at concurrency 16, from `valgrind --tool=callgrind`: "
            "the difference between a large and a small run, divided by the difference in PUTs, so process start-up "
            "and set-up cancel out. Instruction counts do not depend on the machine's load.",
            "",
            "| client | instructions per PUT | × curl | runs compared |",
            "|---|---:|---:|---|",
        ]
        for client in ("s3-client", "plugin", "curl"):
            if client in cg:
                per, lo, hi = cg[client]
                ratio = per / cg["curl"][0] if "curl" in cg and cg["curl"][0] > 0 else None
                L.append(f"| {CLIENT_TEXT[client]} | {per:,.0f} | {fmt_ratio(ratio)} | {lo} and {hi} PUTs |")
        L.append("")
    else:
        L += ["The callgrind counts did not run.", ""]

    L += ["## Requests per second against concurrency", ""]
    if chart:
        L += ["![requests per second against concurrency](rates.png)", ""]
    L += ["Source data: `rates-*.dat` (median objects per second per client) and `rates.gp`; raw steps: "
          "`results.csv`.", ""]

    L += big_bucket.section(runs, facts, CLIENT_TEXT)
    L += spool_rows.section(d)

    L += ["## Storages of one volume", ""]
    L += storages_lines(d)

    L += ["## Every workload", ""]
    L += workload_tables(runs)

    if runs.failed:
        L += ["## Failed steps", "", "| rep | size | C | client | workload | status |", "|---|---|---|---|---|---|"]
        for r in runs.failed:
            L.append(f"| {r['rep']} | {size_text(r['size'])} | {r['concurrency']} | {r['client']} | "
                     f"{r['workload']} | {r['status']} |")
        L.append("")

    L += ["## Key-expression microbenchmarks (bench/key_expr_bench)", ""]
    L += microbench_lines(d)

    with open(os.path.join(d, "report.md"), "w") as f:
        f.write("\n".join(L))


if __name__ == "__main__":
    main()
