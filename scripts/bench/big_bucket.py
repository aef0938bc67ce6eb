"""The big-bucket part of report.md: what a query and a teardown cost on a
bucket of many small objects, beside the peers, and its targets.

Reads the rows of scripts/bench.sh whose workload starts with big-, grouped by
report.Runs into runs.big[(workload, client)].
"""
import statistics

CLIENTS = ["plugin", "curl", "rclone"]
ROWS = [
    ("big-one", "one key", "`bench/big/s/a000000`", "—", "—"),
    ("big-few", "(a) ten objects", "`bench/big/s/a00000$*`", "`prefix=big/s/a00000`", "`big/s --include 'a00000*'`"),
    ("big-whole-listing", "(a) ten objects, led by a wildcard", "`bench/*/s/a00000$*`", "—", "—"),
    ("big-percent", "(b) 1% of the bucket", "`bench/big/v/**`", "`prefix=big/v/`", "`big/v`"),
    ("big-all", "(c) all of it", "`bench/**`", "no prefix", "the bucket"),
    ("big-teardown", "(d) teardown", "`destroy_bucket`", "list, DeleteObjects, DeleteBucket", "`purge`"),
]
# Peak RSS of the query of all, against the 2000-object wildcard query's: the
# bucket is 50 times larger, and keeping its names alone would add tens of MiB.
RSS_GROWTH_ALLOWED = 1.25


def median(runs, key, field):
    got = runs.big.get(key)
    return statistics.median(r[field] for r in got) if got else None


def big_size(facts):
    n, _, size = facts.get("big", "0 x 0").partition(" x ")
    return int(n or 0), int(size or 0)


def wildcard_reference(runs, size, c):
    """The key of the plug-in's 2000-object wildcard query to compare with: at
    the big bucket's concurrency, or else the highest one measured."""
    measured = [k[2] for k in runs.ok if k[0] == size and k[1] == "query" and k[3] == "plugin"]
    if not measured:
        return None
    return (size, "query", c if c in measured else max(measured), "plugin")


def ratio(a, b):
    return a / b if a is not None and b else None


def target_rows(runs, facts):
    """(description, measured, wanted, at_least) for the big bucket's targets."""
    n, size = big_size(facts)
    if n == 0:
        return []
    c = int(facts.get("big_concurrency", "64"))
    few = median(runs, ("big-few", "plugin"), "wall")
    one = median(runs, ("big-one", "plugin"), "wall")
    whole = median(runs, ("big-whole-listing", "plugin"), "wall")
    ref = wildcard_reference(runs, size, c)
    ref_rate = runs.median(ref, "rate") if ref else None
    ref_rss = runs.median(ref, "rss") if ref else None
    all_rate = median(runs, ("big-all", "plugin"), "rate")
    all_rss = median(runs, ("big-all", "plugin"), "rss")
    ours_td = median(runs, ("big-teardown", "plugin"), "rate")
    rclone_td = median(runs, ("big-teardown", "rclone"), "rate")
    ref_text = f"{runs.counts.get(size, '?')}-object wildcard query (C={ref[2] if ref else '?'})"
    return [
        (f"big bucket (a): ten-object query / single-key get, time, plug-in", ratio(few, one), 5.0, False),
        (f"big bucket (a): wildcard-led listing / ten-object query, time, plug-in", ratio(whole, few), 20.0, True),
        (f"big bucket (c): query of all {n} / {ref_text}, objects/s", ratio(all_rate, ref_rate), 0.9, True),
        (f"big bucket (c): peak RSS, query of all {n} / {ref_text}", ratio(all_rss, ref_rss),
         RSS_GROWTH_ALLOWED, False),
        ("big bucket (d): teardown objects/s, plug-in / rclone purge", ratio(ours_td, rclone_td), 1.0, True),
    ]


def fmt(x, digits=2):
    return "—" if x is None else f"{x:,.{digits}f}"


def section(runs, facts, client_text):
    n, size = big_size(facts)
    if n == 0:
        return []
    percent = max(1, n // 100)
    L = [
        f"## Big bucket: {n} × {size} B",
        "",
        f"One bucket of {n} objects of {size} bytes: {percent} under `big/v/` (1%), the rest spread over `big/s/`, "
        "`big/t/` and `big/u/`, each subtree numbered `a000000` on; filled once with the S3 client layer at "
        f"64 in flight (untimed; each fill took {facts.get('big_fill_s') or '?'} s). Every client asks at "
        f"{facts.get('big_concurrency', '?')} in flight and downloads what it finds (the peers to files). The plug-in's "
        "storage strips `bench`, so its key `bench/big/s/a000000` is the object `big/s/a000000`. The peers' "
        "nearest equivalents: curl lists with a `prefix` and then downloads the listed objects with `--parallel`; "
        "rclone `copy` with a path in the bucket and an include filter.",
        "",
        "The *wildcard-led* row asks for the same ten objects as (a), but its first chunk is a wildcard, so no "
        "listing prefix can narrow it: it costs what a listing of the whole bucket costs, the price every wildcard "
        "query paid before listings were scoped by the query's literal head. Each teardown empties a full bucket "
        "(refilled, untimed, for every client). The short queries are repeated "
        f"({facts.get('reps', '?')} runs unless the big bucket's budget ran out); the query of all and the teardowns "
        "run once. Time is the whole client process, as in every other table.",
        "",
    ]
    if facts.get("big_budget_ran_out") == "1":
        L += ["**The big bucket's time budget ran out**: later repetitions of the short queries were left out.", ""]
    L += [
        "| query | plug-in | curl | rclone |",
        "|---|---|---|---|",
    ]
    for _, title, ours, curl, rclone in ROWS:
        L.append(f"| {title} | {ours} | {curl} | {rclone} |")
    L += [
        "",
        "| query | client | objects | runs | time s (median) | min–max | objects/s | client CPU s | peak RSS MiB | "
        "server CPU s |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for workload, title, *_ in ROWS:
        for client in CLIENTS:
            got = runs.big.get((workload, client))
            if not got:
                continue
            walls = [r["wall"] for r in got]
            m = lambda f: statistics.median(r[f] for r in got)
            L.append(
                f"| {title} | {client_text[client]} | {m('objects'):.0f} | {len(got)} | {fmt(m('wall'), 3)} | "
                f"{fmt(min(walls), 3)}–{fmt(max(walls), 3)} | {fmt(m('rate'), 0)} | {fmt(m('cpu'))} | "
                f"{m('rss'):.0f} | {fmt(m('server'))} |"
            )
    L.append("")
    return L
