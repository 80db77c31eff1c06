#!/usr/bin/env python3
"""Prints the one table of scripts/bench from the results it collected in one folder:

  <name>.json      Google Benchmark output (--benchmark_format=json, with repetitions)
  timer.json       the output of timer_drift
  startup.jsonl    one startup_probe line per run, each prefixed with "ours " or "floor "
  workbook_*.json  one line each from bench_workbook (xlsx, ods) and openpyxl_cells.py

Every figure is a median over the repetitions; ratio is ours / baseline.
Usage: report.py RESULTS_FOLDER
"""
import json
import os
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_benchmarks(folder, name):
    """Median real and CPU time in ns, and the median counters, of every benchmark in a file."""
    path = os.path.join(folder, name + ".json")
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    out = {}
    for run in data.get("benchmarks", []):
        if run.get("run_type") != "aggregate" or run.get("aggregate_name") != "median":
            continue
        if run.get("error_occurred"):
            continue
        scale = UNIT_NS[run.get("time_unit", "ns")]
        base = run["run_name"].split("/")[0]
        entry = {"real": run["real_time"] * scale, "cpu": run["cpu_time"] * scale}
        for key, value in run.items():
            if isinstance(value, (int, float)) and key not in entry:
                entry[key] = value
        out[base] = entry
    return out


def load_line(folder, name):
    """The JSON line of a result file, None when missing or not ok."""
    try:
        with open(os.path.join(folder, name + ".json")) as f:
            data = json.loads(f.read().strip().splitlines()[-1])
        return data if data.get("ok") else None
    except (OSError, ValueError, IndexError):
        return None


def load_timer(folder):
    try:
        with open(os.path.join(folder, "timer.json")) as f:
            data = json.loads(f.read().strip().splitlines()[-1])
        return data if data.get("ok") else None
    except (OSError, ValueError, IndexError):
        return None


def load_startup(folder):
    runs = {"ours": [], "floor": [], "held": []}
    try:
        with open(os.path.join(folder, "startup.jsonl")) as f:
            for line in f:
                side, _, text = line.strip().partition(" ")
                try:
                    data = json.loads(text)
                except ValueError:
                    continue
                if side in runs and data.get("ok"):
                    runs[side].append(data)
    except OSError:
        pass
    return runs


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, baseline, target, met, digits=1, ratio=None):
        """ours/baseline None: not measured (shown as "-", and the target as not met)."""
        if ratio is None and ours is not None and baseline:
            ratio = ours / baseline
        self.rows.append(
            [
                figure,
                "-" if ours is None else f"{ours:.{digits}f}",
                "-" if baseline is None else f"{baseline:.{digits}f}",
                "-" if ratio is None else f"{ratio:.2f}",
                target,
                "n/a" if met is None else ("yes" if met else "NO"),
            ]
        )

    def print(self):
        head = ["figure", "ours", "baseline", "ratio", "target", "met"]
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        right = {1, 2, 3}

        def line(cells):
            return "  ".join(
                str(c).rjust(widths[i]) if i in right else str(c).ljust(widths[i])
                for i, c in enumerate(cells)
            ).rstrip()

        print(line(head))
        print(line(["-" * w for w in widths]))
        for row in self.rows:
            print(line(row))


def get(results, name, clock, scale):
    entry = results.get(name)
    return None if entry is None else entry[clock] / scale


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    table = Table()

    # Settings file: wall clock. The targets hold on a memory file system, where the figure is
    # our own work; on the disk, the save also waits for its two flushes, which the per-key
    # baseline (like the private-profile calls it imitates) never makes.
    settings = load_benchmarks(folder, "bench_settings")
    on_disk = load_benchmarks(folder, "bench_settings_disk")
    for verb, ours_name, base_name in (
        ("save", "BM_SaveSettings", "BM_SaveBaselinePerKey"),
        ("load", "BM_LoadSettings", "BM_LoadBaselinePerKey"),
    ):
        ours = get(settings, ours_name, "real", 1e3)
        base = get(settings, base_name, "real", 1e3)
        met = ours is not None and base is not None and ours < 1000 and ours * 50 <= base
        table.add(f"settings {verb}, full file vs per-key rewrite (us, wall, tmpfs)", ours, base,
                  "<1000 us, ratio <=0.02", met)
    ours = get(on_disk, "BM_SaveSettings", "real", 1e3)
    base = get(on_disk, "BM_SaveBaselinePerKey", "real", 1e3)
    table.add("  settings save on the disk, with its flushes (us, wall)", ours, base,
              "(for reading)", None)

    # JSON: CPU-bound, CPU time.
    jsons = load_benchmarks(folder, "bench_json")
    ours = get(jsons, "BM_JsonFlattener", "cpu", 1e6)
    base = get(jsons, "BM_NlohmannParse", "cpu", 1e6)
    met = ours is not None and base is not None and ours * 3 <= base
    table.add("JsonFlattener 1 MB vs nlohmann::json parse (ms, CPU)", ours, base, "ratio <=0.33",
              met, digits=2)

    # Import: wall clock, reads a file.
    imports = load_benchmarks(folder, "bench_import")
    ours = get(imports, "BM_ImportValuesFromFile", "real", 1e6)
    base = get(imports, "BM_Baseline_GetlineSplit", "real", 1e6)
    rate = imports.get("BM_ImportValuesFromFile", {}).get("bytes_per_second")
    rate_mb = None if rate is None else rate / 1e6
    met = (ours is not None and base is not None and rate_mb is not None and rate_mb >= 100
           and ours <= base)
    table.add("import 45 MB tab export vs getline+split (ms, wall)", ours, base,
              ">=100 MB/s, ratio <=1", met)
    if rate_mb is not None:
        table.add("  import throughput (MB/s)", rate_mb, None, "(figure above)", None, digits=0)

    # Workbooks: wall clock; openpyxl reads the .xlsx for both rows.
    baseline = load_line(folder, "workbook_openpyxl")
    base = None if baseline is None else baseline["median_ms"]
    for kind in ("xlsx", "ods"):
        ours = load_line(folder, "workbook_" + kind)
        time = None if ours is None else ours["median_ms"]
        memory = None if ours is None else ours["peak_growth_mb"]
        met = (time is not None and base is not None and memory is not None
               and time * 10 <= base and memory < 32)
        table.add(f"workbook import, 4 cells of 200k x 10 .{kind} vs openpyxl .xlsx (ms, wall)",
                  time, base, "ratio <=0.1, memory <32 MB", met)
        table.add(f"  workbook import .{kind}, peak memory growth (MB)", memory, None,
                  "<32 MB", None if memory is None else memory < 32, digits=1)

    # Runtime library: CPU-bound, CPU time.
    mox = load_benchmarks(folder, "bench_mox")
    ours = get(mox, "BM_MoxMutexLockUnlock", "cpu", 1)
    base = get(mox, "BM_Baseline_RecursiveTimedMutex", "cpu", 1)
    table.add("mox_mutex lock+unlock vs recursive_timed_mutex (ns, CPU)", ours, base,
              "ratio <=1.5", ours is not None and base is not None and ours <= 1.5 * base)
    limited = get(mox, "BM_Baseline_RecursiveTimedMutexTryLockFor", "cpu", 1)
    table.add("  the same vs its try_lock_for(2 min), a wait with a limit (ns, CPU)", ours,
              limited, "(for reading)", None)
    ours = get(mox, "BM_TraceSwitchOff", "cpu", 1)
    base = get(mox, "BM_Baseline_EmptyInlineCall", "cpu", 1)
    table.add("mox_trace, switch off vs empty inline call (ns, CPU)", ours, base, "<2 ns",
              ours is not None and ours < 2, digits=2)
    ours = get(mox, "BM_TraceIntoEventLog", "cpu", 1)
    base = get(mox, "BM_Baseline_SnprintfText", "cpu", 1)
    table.add("mox_trace into the event log vs snprintf (ns/record, CPU)", ours, base, "<300 ns",
              ours is not None and ours < 300)

    # Requests: wall clock, two processes talk.
    requests = load_benchmarks(folder, "bench_requests")
    ours = get(requests, "BM_ObligationsDownload", "real", 1e6)
    base = get(requests, "BM_Baseline_CurlTwoRequests", "real", 1e6)
    table.add("obligations download (refresh+GET) vs curl --next (ms, wall)", ours, base,
              "ratio <=1.2", ours is not None and base is not None and ours <= 1.2 * base)
    reused = requests.get("BM_ObligationsDownload", {}).get("reused_get")
    connects = requests.get("BM_Baseline_CurlTwoRequests", {}).get("connects")
    ours_connects = None if reused is None else 2 - reused  # the GET reused it: one connection
    table.add("  connections per download (ours: GET reused; curl: num_connects)", ours_connects,
              connects, "1", ours_connects == 1 and connects == 1, digits=0)

    # Timer: a minute of a one-second periodic timer.
    timer = load_timer(folder)
    t = timer["timer"] if timer else {}
    b = timer["baseline"] if timer else {}
    n = t.get("firings")
    table.add(f"periodic 1 s mox_timer, drift over {n or '?'} s vs sleep_until (ms)",
              t.get("drift_ms"), b.get("drift_ms"), "<10 ms",
              t.get("drift_ms") is not None and t["drift_ms"] < 10, digits=2)
    table.add("  firing vs due time, 99th percentile (ms)", t.get("p99_ms"), b.get("p99_ms"),
              "<=5 ms", t.get("p99_ms") is not None and t["p99_ms"] <= 5, digits=2)

    # Start-up under Xvfb.
    runs = load_startup(folder)

    def median(side, key):
        values = [r[key] for r in runs[side]]
        return statistics.median(values) if values else None

    ours = median("ours", "idle_ms")
    base = median("floor", "idle_ms")
    count = min(len(runs["ours"]), len(runs["floor"]))
    table.add(f"start to window shown and idle vs bare wx frame (ms, median of {count})", ours,
              base, "ratio <=1.3", ours is not None and base is not None and ours <= 1.3 * base,
              digits=0)
    ours = median("ours", "shown_ms")
    base = median("floor", "shown_ms")
    table.add("  start to window mapped (ms)", ours, base, "(part of above)", None, digits=0)
    ours_kb = median("ours", "vmhwm_kb")
    base_kb = median("floor", "vmhwm_kb")
    ours = None if ours_kb is None else ours_kb / 1024
    base = None if base_kb is None else base_kb / 1024
    table.add("peak memory VmHWM vs bare wx frame (MB)", ours, base, "<= floor + 15 MB",
              ours is not None and base is not None and ours <= base + 15)
    held_kb = median("held", "vmhwm_held_kb")
    held = None if held_kb is None or held_kb < 0 else held_kb / 1024
    table.add("  the same 5 s after start, symbol tables loaded (MB)", held, base,
              "(for reading)", None)

    table.print()
    missed = sum(1 for row in table.rows if row[5] == "NO")
    print(f"\n{missed} target(s) not met." if missed else "\nEvery target met.")


if __name__ == "__main__":
    main()
