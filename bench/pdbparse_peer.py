#!/usr/bin/python3
"""The yardstick of pdbparse_bench: gemmi reading the same PDB file.

usage: pdbparse_peer.py PDB [repeats]

Prints the best of `repeats` runs, in milliseconds, of gemmi.read_structure
on the file (the page cache is warm after the first run), and its atom count:
  gemmi: <ms> <atoms>
"""
import sys
import time

import gemmi


def main():
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    best = float("inf")
    atoms = 0
    for _ in range(repeats):
        start = time.perf_counter()
        st = gemmi.read_structure(sys.argv[1])
        best = min(best, time.perf_counter() - start)
        atoms = st[0].count_atom_sites()
    print(f"gemmi: {best * 1000.0:.1f} {atoms}")


if __name__ == "__main__":
    main()
