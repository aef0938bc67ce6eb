"""The spool's part of the report: puts through a spool beside direct puts,
puts while the gateway is away (spool.csv) and the drain once it is back."""
import csv
import os
import statistics

SMALL = 1024


def read_away(d):
    path = os.path.join(d, "spool.csv")
    if not os.path.exists(path):
        return []
    return [r for r in csv.DictReader(open(path)) if r["status"] == "ok" and float(r["put_s"]) > 0]


def _median(rows, f):
    return statistics.median(f(r) for r in rows) if rows else None


def target_rows(runs, d):
    """(description, measured ratio, wanted ratio) for the spool's targets."""
    direct = runs.median((SMALL, "put", 64, "plugin"), "rate")
    spooled = runs.median((SMALL, "put", 64, "plugin-spool"), "rate")
    away = read_away(d)
    acked = _median(away, lambda r: int(r["objects"]) / float(r["put_s"]))
    drain = _median(away, lambda r: int(r["objects"]) / float(r["draining_s"]) if float(r["draining_s"]) > 0 else 0)
    return [
        ("put, 1 KiB, C=64: plug-in with a spool (until empty) / without",
         spooled / direct if spooled and direct else None, 0.8),
        ("put, 1 KiB, C=64, gateway away: acknowledged per second / 1,000", acked / 1000 if acked else None, 1.0),
        ("drain once the gateway is back / direct put, 1 KiB, C=64", drain / direct if drain and direct else None, 0.8),
    ]


def section(d):
    away = read_away(d)
    lines = ["## Puts through a spool while the gateway is away", ""]
    if not away:
        return lines + ["The run with the gateway away did not succeed (see spool.csv).", ""]
    lines += [
        "The driver (bench/plugin_host_load.cpp, `--spool` with `--away-command` and `--back-command`) creates its "
        "storage, kills the gateway, puts the objects at 64 in flight, starts the gateway again and waits until "
        "the spool is empty. *drain* counts from the first upload the store confirmed after its return to the "
        "last; *back to empty* from the gateway's start (its retries notice the store within about 2 s).",
        "",
        "| rep | objects | acknowledged per s | drain objects per s | back to empty s | client CPU s | peak RSS MiB |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in away:
        n = int(r["objects"])
        draining = float(r["draining_s"])
        lines.append(
            f"| {r['rep']} | {n} | {n / float(r['put_s']):,.0f} | {n / draining if draining > 0 else 0:,.0f} | "
            f"{float(r['drained_s']):.2f} | {float(r['user_s']) + float(r['sys_s']):.2f} | "
            f"{int(r['max_rss_kb']) / 1024:.0f} |"
        )
    return lines + [""]
