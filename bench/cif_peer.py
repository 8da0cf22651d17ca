#!/usr/bin/python3
"""The yardstick of cif_bench: gemmi's cif.read of the same files.

usage: cif_peer.py REPEATS PATH...

Prints, for each file, the best of REPEATS runs in milliseconds of
gemmi.cif.read (which reads the file and parses every value of it):
  <path>: <ms>
"""
import sys
import time

from gemmi import cif


def main():
    repeats = int(sys.argv[1])
    for path in sys.argv[2:]:
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            document = cif.read(path)
            best = min(best, time.perf_counter() - start)
            del document
        print(f"{path}: {best * 1000.0:.1f}", flush=True)


if __name__ == "__main__":
    main()
