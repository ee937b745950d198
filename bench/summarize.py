#!/usr/bin/env python3
"""Puts the figures of one benchmark pass beside their targets.

    summarize.py DIR     reads DIR/micro.json (Google Benchmark), DIR/startup.csv,
                         DIR/runs.csv, DIR/wire.txt and DIR/item.csv (any may be missing),
                         prints one table and writes it to DIR/summary.csv; the
                         micro-benchmarks also go to DIR/micro.csv.
"""
import csv
import io
import json
import os
import statistics
import sys


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return list(csv.DictReader(io.StringIO(f.read())))


def read_micro(folder):
    """The Google Benchmark results by name; also written out as micro.csv."""
    path = os.path.join(folder, "micro.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        benchmarks = json.load(f).get("benchmarks", [])
    keys = ["name", "iterations", "real_time", "cpu_time", "time_unit"]
    for b in benchmarks:
        keys += [k for k in b if k not in keys and isinstance(b[k], (int, float))]
    with open(os.path.join(folder, "micro.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for b in benchmarks:
            w.writerow(b)
    return {b["name"]: b for b in benchmarks}


def number(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: summarize.py DIR")
    folder = sys.argv[1]
    micro = read_micro(folder)
    startup = read_csv(os.path.join(folder, "startup.csv"))
    runs = read_csv(os.path.join(folder, "runs.csv"))
    item = read_csv(os.path.join(folder, "item.csv"))

    rows = []  # (figure, measured text, target text, met: True/False/None)

    def add(figure, measured, target="", met=None):
        rows.append((figure, measured, target, met))

    def run_rows(label):
        return sorted((r for r in runs if r["label"] == label), key=lambda r: int(r["items"]))

    for label in ("shipped", "no-pause"):
        for r in run_rows(label):
            n = int(r["items"])
            ok = r["outcome"] == "ok"
            per_item = number(r["overhead_per_item_ms"])
            add(f"{label} {n} items: wall / pauses / overhead",
                f"{float(r['wall_s']):.2f} s / {float(r['pauses_s']):.0f} s / "
                f"{float(r['overhead_s']):.2f} s" + ("" if ok else "  (RUN FAILED)"),
                "< 3 s overhead" if n == 30 else "",
                (float(r["overhead_s"]) < 3) if n == 30 else None)
            add(f"{label} {n} items: overhead per item (mean; median item)",
                f"{per_item:.1f} ms; {float(r['median_item_overhead_ms']):.1f} ms",
                "< 100 ms", per_item < 100)
            p1, p2 = number(r["log_pass1_per_entry_ms"]), number(r["log_pass2_per_entry_ms"])
            add(f"{label} {n} items: price log pass per entry (before; after)",
                f"{p1:.2f} ms; {p2:.2f} ms", "< 3 ms at 500" if n == 500 else "",
                (max(p1, p2) < 3) if n == 500 else None)
            rss = int(r["peak_rss_kib"]) / 1024
            rss_target = "< 16 MB" if n <= 500 else "<= 8 MB" if n == 2000 else ""
            rss_met = (rss < 16) if n <= 500 else (rss <= 8) if n == 2000 else None
            add(f"{label} {n} items: peak RSS", f"{rss:.1f} MB", rss_target, rss_met)
            cpu = float(r["cpu_pct_of_wall"])
            add(f"{label} {n} items: tool CPU / machine busy",
                f"{float(r['cpu_s']):.2f} s = {cpu:.2f} % of wall; both cores "
                f"{float(r['machine_busy_pct']):.0f} % busy",
                "< 5 % of wall" if label == "shipped" else "",
                (cpu < 5) if label == "shipped" else None)
        # Growth of the price log pass: the time per entry should stay flat as the list grows.
        sized = [r for r in run_rows(label) if int(r["items"]) >= 500]
        if len(sized) >= 2:
            base = sized[0]
            base_entry = max(number(base["log_pass1_per_entry_ms"]),
                             number(base["log_pass2_per_entry_ms"]))
            for r in sized[1:]:
                entry = max(number(r["log_pass1_per_entry_ms"]),
                            number(r["log_pass2_per_entry_ms"]))
                ratio = entry / base_entry if base_entry else float("nan")
                add(f"{label}: price log per entry at {r['items']} vs {base['items']}",
                    f"x{ratio:.2f}", "linear: about x1", ratio < 1.25)

    def micro_row(name, what, unit_key="median_us", target=None, limit=None):
        r = micro.get(name)
        if not r:
            return
        if unit_key in r and number(r[unit_key]) is not None:
            value = number(r[unit_key])
            add(what, f"{value:.1f} us median (p99 {number(r.get('p99_us')) or 0:.1f} us)",
                target or "", (value < limit) if limit else None)
        else:
            add(what, f"{number(r['real_time']):.3g} {r['time_unit']}", target or "", None)

    micro_row("CommandRoundTrip_Session/min_time:2.000/manual_time",
              "command round trip, session, scripted peer", target="< 50 us median", limit=50)
    micro_row("CommandRoundTrip_BareBeastClient/min_time:2.000/manual_time",
              "command round trip, bare Beast client (floor)")
    session_rt = micro.get("CommandRoundTrip_Session/min_time:2.000/manual_time")
    bare_rt = micro.get("CommandRoundTrip_BareBeastClient/min_time:2.000/manual_time")
    if session_rt and bare_rt and number(bare_rt.get("median_us")):
        ratio = number(session_rt["median_us"]) / number(bare_rt["median_us"])
        add("command round trip, session vs bare Beast client (medians)", f"x{ratio:.2f}",
            "<= x1.5", ratio <= 1.5)
    micro_row("DocumentReplyDecode/50000", "DOM.getDocument reply of 50,000 nodes: parse + apply")
    micro_row("DocumentReplyDecodeMended/50000",
              "the same with a lone surrogate escape near its end (mended, parsed again)")
    micro_row("DocumentApplyOnly/50000", "50,000 nodes: apply to the page state only")
    micro_row("NodeRecordLookup", "node record lookup")
    for case in ("read_attribute_ready_rule", "read_text_ready_rule",
                 "wait_visible_visible_rule"):
        micro_row(f"ElementQueryPresent/{case}/min_time:1.000/manual_time",
                  f"element there already: {case.replace('_', ' ')}")

    wire_path = os.path.join(folder, "wire.txt")
    if os.path.exists(wire_path):
        with open(wire_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        last = lines[-1] if lines else ""
        same = "the same commands" in last
        add("bare client: the tool's commands, item by item",
            "the same" if same else "they differ (wire.txt)", "the same", same)

    # One item of the discount pass, the tool's steps beside a bare client sending the same
    # commands: the medians of both and their ratio, per step kind and for the whole item.
    for r in item:
        whole = r["step"] == "item"
        ratio = float(r["ratio"])
        if r["step"] == "item ratio":
            add(f"item vs bare client ({r['items']} items): each item's own ratio",
                f"x{ratio:.2f} median (x{float(r['tool_p10_ms']):.2f} .. "
                f"x{float(r['tool_p90_ms']):.2f})")
            continue
        if r["step"] == "item switches":
            add(f"item vs bare client ({r['items']} items): context switches",
                f"{float(r['tool_median_ms']):.0f} / {float(r['bare_median_ms']):.0f} = x{ratio:.2f}")
            continue
        if r["step"] == "two-thread item CPU":
            add(f"bare client with a reader thread ({r['items']} items): CPU per item",
                f"{float(r['tool_median_ms']):.2f} ms / {float(r['bare_median_ms']):.2f} ms = "
                f"x{ratio:.2f}")
            continue
        cpu = r["step"] == "item CPU"
        target = "<= x1.05" if whole else "<= x1.3" if cpu else ""
        limit = 1.05 if whole else 1.3 if cpu else None
        add(f"item vs bare client ({r['items']} items): " +
            ("whole item" if whole else r["step"]),
            f"{float(r['tool_median_ms']):.2f} ms / {float(r['bare_median_ms']):.2f} ms = "
            f"x{ratio:.2f}",
            target, (ratio <= limit) if limit else None)

    if startup:
        ms = sorted(float(r["ms"]) for r in startup)
        add("start-up: process start to first WebSocket command",
            f"{statistics.median(ms):.1f} ms median (min {ms[0]:.1f}, max {ms[-1]:.1f}, "
            f"{len(ms)} runs)")

    width = max(len(r[0]) for r in rows) if rows else 10
    mwidth = max(len(r[1]) for r in rows) if rows else 10
    print(f"{'figure':<{width}}  {'measured':<{mwidth}}  {'target':<16} met")
    for figure, measured, target, met in rows:
        mark = "" if met is None else ("yes" if met else "NO")
        print(f"{figure:<{width}}  {measured:<{mwidth}}  {target:<16} {mark}")
    with open(os.path.join(folder, "summary.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["figure", "measured", "target", "met"])
        for figure, measured, target, met in rows:
            w.writerow([figure, measured, target, "" if met is None else ("yes" if met else "no")])
    print(f"\nwritten: {os.path.join(folder, 'summary.csv')}")


if __name__ == "__main__":
    main()
