#!/usr/bin/env python3
"""The baseline of bench_workbook: python3-openpyxl in read-only mode reads the same four cells
(C199997, D199998, E199999, F200000 of the first sheet) of the .xlsx, in one pass over the rows,
REPEATS times. Prints one JSON line like bench_workbook's: median and each time in ms, the
figures.

Usage: openpyxl_cells.py FILE REPEATS
"""
import json
import statistics
import sys
import time

import openpyxl

CELLS = [(199997, 3), (199998, 4), (199999, 5), (200000, 6)]


def read(path):
    book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    sheet = book.worksheets[0]
    first = min(r for r, _ in CELLS)
    last = max(r for r, _ in CELLS)
    found = {}
    for number, row in enumerate(sheet.iter_rows(min_row=first, max_row=last, values_only=True),
                                 start=first):
        for r, c in CELLS:
            if r == number:
                found[(r, c)] = row[c - 1]
    book.close()
    return [found.get(cell) for cell in CELLS]


def main():
    path = sys.argv[1]
    repeats = max(1, int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    times = []
    values = None
    for _ in range(repeats):
        start = time.perf_counter()
        values = read(path)
        times.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"ok": True, "median_ms": round(statistics.median(times), 1),
                      "times_ms": [round(t, 1) for t in times], "values": values}))


if __name__ == "__main__":
    main()
