#!/usr/bin/python3
"""The yardstick of mvdimport_bench: Python's csv module reading the file.

usage: mvdimport_peer.py write PATH MEGABYTES
       mvdimport_peer.py read REPEATS PATH

write: a numeric CSV file of about MEGABYTES million bytes, written with the
csv module: a header line x, y, z, value, group, size, then rows of six
decimal numbers (seeded, so every run writes the same file). Prints the rows.
read: prints the best of REPEATS runs, in milliseconds, of csv.reader going
through every row of the file (each row becomes a list of its fields):
  <path>: <ms>
"""
import csv
import random
import sys
import time


def write(path, megabytes):
    rng = random.Random(197)
    rows = 0
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["x", "y", "z", "value", "group", "size"])
        while f.tell() < megabytes * 1000 * 1000:
            for _ in range(10000):
                w.writerow(["%.3f" % rng.uniform(-500, 500), "%.3f" % rng.uniform(-500, 500),
                            "%.3f" % rng.uniform(-500, 500), "%.5f" % rng.random(), str(rng.randint(0, 20)),
                            "%.2f" % rng.uniform(0, 100)])
                rows += 1
    print(rows)


def read(repeats, path):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        rows = 0
        with open(path, newline="") as f:
            for row in csv.reader(f):
                rows += 1
        best = min(best, time.perf_counter() - start)
    print(f"{path}: {best * 1000.0:.1f}", flush=True)


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]))
    else:
        read(int(sys.argv[2]), sys.argv[3])


if __name__ == "__main__":
    main()
