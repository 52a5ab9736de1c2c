"""Featomic spherical expansion and power spectrum throughput: atoms per second.

Diamond Si, rocksalt NaCl and a four-species fcc alloy at 64, 512 and 4096 atoms, with the defaults
(max_radial 6, max_angular 4, cutoff 6) and with max_radial 8 / max_angular 6; LODE (kind 4) on 64
and 512 atoms. The direct kinds cost a fixed amount per neighbour pair, so atoms per second stays
flat in the number of atoms; the last column shows the cost per atom relative to the 64-atom cell.
Before timing, each case checks that the supercell rows repeat the rows of the smallest cell.

The "wide" section times wide densities (density_width 0.5 and 1.0) at 512 and 4096 atoms with
cutoffs 5 and 6 and max_radial / max_angular 8/6 and 12/9, where the radial integral used to
dominate. Its "first" column is the first call of a case: the radial table of a parameter set is
built by the first call of the thread that uses it, so the first crystal of each parameter set
shows that cost.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/featomic.py
[direct] [wide] [lode] [--atoms 512,4096]   (all sections by default)
"""

import argparse
import time

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _descriptor_cpp as dc  # noqa: E402
from crystals import alloy, as_batch, best_time, diamond_si, rocksalt_nacl  # noqa: E402

CRYSTALS = [
    # name, species, builder(reps), reps for 64 / 512 / 4096 atoms
    ("diamond Si", [14], diamond_si, {64: 2, 512: 4, 4096: 8}),
    ("rocksalt NaCl", [11, 17], rocksalt_nacl, {64: 2, 512: 4, 4096: 8}),
    ("alloy (4 sp.)", [13, 26, 28, 29], alloy, None),
]
ALLOY_REPS = {64: (2, 2, 4), 512: (4, 4, 8), 4096: (8, 8, 16)}
SETTINGS = [("defaults", dict()), ("n8 l6", dict(max_radial=8, max_angular=6))]
KINDS = [("expansion", 0), ("power", 3)]


def alloy_cell(reps, a=3.6, species=(13, 26, 28, 29), seed=7):
    """Four-species fcc alloy on a reps[0] x reps[1] x reps[2] supercell (displacements tiled,
    so that every supercell is an exact repeat of the 64-atom cell)."""
    numbers, positions, cell = alloy(1, a, species, seed)
    base = np.array([(i, j, k) for i in range(2) for j in range(2) for k in range(4)], float) * a
    numbers = np.tile(numbers, len(base))
    positions = (positions[None] + base[:, None]).reshape(-1, 3)
    cell = np.diag([2 * a, 2 * a, 4 * a])
    reps = np.array(reps) // np.array([2, 2, 4])
    shifts = np.array([(i, j, k) for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])], float)
    positions = (positions[None] + (shifts @ cell)[:, None]).reshape(-1, 3)
    return np.tile(numbers, len(shifts)).astype(np.int32), positions, cell * reps[:, None]


def structure(name, builder, reps, n):
    if name.startswith("alloy"):
        return alloy_cell(ALLOY_REPS[n])
    return builder(reps[n])


def check_supercell(rows_small, rows_big):
    tiles = len(rows_big) // len(rows_small)
    err = np.abs(rows_big - np.tile(rows_small, (tiles, 1))).max()
    assert err < 1e-10, f"supercell rows differ by {err}"


def direct():
    print("== spherical expansion (kind 0) and power spectrum (kind 3), cutoff 6.0")
    print(f"{'structure':16s} {'atoms':>6s} {'setting':>9s} {'kind':>10s} {'ms/call':>10s} {'atoms/s':>10s} {'cost/atom':>9s}")
    for name, species, builder, reps in CRYSTALS:
        for label, extra in SETTINGS:
            for kind_label, kind in KINDS:
                small = None
                base_cost = None
                for n in (64, 512, 4096):
                    arrays = as_batch(structure(name, builder, reps, n))
                    call = lambda: dc.compute_featomic_spherical(*arrays, species=species, kind=kind, **extra)  # noqa: E731
                    rows = call()
                    if small is None:
                        small = rows
                    else:
                        check_supercell(small, rows)
                    t = best_time(call, repeats=2 if n == 4096 else 3)
                    cost = t / n
                    base_cost = base_cost or cost
                    print(f"{name:16s} {n:6d} {label:>9s} {kind_label:>10s} {1e3 * t:10.2f} {n / t:10.0f} "
                          f"{cost / base_cost:9.2f}")


WIDE_SETTINGS = [("n8 l6", dict(max_radial=8, max_angular=6)), ("n12 l9", dict(max_radial=12, max_angular=9))]
WIDE_CUTOFFS = (5.0, 6.0)
WIDE_WIDTHS = (0.5, 1.0)


def wide(atoms):
    print("== wide densities: spherical expansion (kind 0) and power spectrum (kind 3)")
    print(f"{'structure':16s} {'atoms':>6s} {'cutoff':>6s} {'setting':>8s} {'width':>5s} {'kind':>10s} "
          f"{'first ms':>9s} {'ms/call':>9s} {'atoms/s':>9s}")
    for cutoff in WIDE_CUTOFFS:
        for label, extra in WIDE_SETTINGS:
            for width in WIDE_WIDTHS:
                for name, species, builder, reps in CRYSTALS:
                    for kind_label, kind in KINDS:
                        small = None
                        for n in atoms:
                            arrays = as_batch(structure(name, builder, reps, n))
                            call = lambda: dc.compute_featomic_spherical(  # noqa: E731
                                *arrays, species=species, kind=kind, cutoff=cutoff, density_width=width, **extra)
                            start = time.perf_counter()
                            rows = call()
                            first = time.perf_counter() - start
                            assert np.isfinite(rows).all()
                            if small is None:
                                small = rows
                            else:
                                check_supercell(small, rows)
                            t = best_time(call, repeats=2, min_time=0.2)
                            print(f"{name:16s} {n:6d} {cutoff:6.1f} {label:>8s} {width:5.2f} {kind_label:>10s} "
                                  f"{1e3 * first:9.1f} {1e3 * t:9.2f} {n / t:9.0f}", flush=True)


def lode():
    print("== LODE (kind 4), k_cutoff 2.5, exponent 1")
    print(f"{'structure':16s} {'atoms':>6s} {'setting':>9s} {'ms/call':>10s} {'atoms/s':>10s}")
    for name, species, builder, reps in CRYSTALS:
        for label, extra in SETTINGS:
            for n in (64, 512):
                arrays = as_batch(structure(name, builder, reps, n))
                try:
                    call = lambda: dc.compute_featomic_spherical(*arrays, species=species, kind=4, **extra)  # noqa: E731
                    rows = call()
                    assert np.isfinite(rows).all()
                    t = best_time(call)
                except (ValueError, RuntimeError) as error:
                    print(f"{name:16s} {n:6d} {label:>9s}  not available: {error}")
                    continue
                print(f"{name:16s} {n:6d} {label:>9s} {1e3 * t:10.2f} {n / t:10.0f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("sections", nargs="*", choices=["direct", "wide", "lode"])
    parser.add_argument("--atoms", default="512,4096", help="atom counts of the wide section")
    args = parser.parse_args()
    sections = args.sections or ["direct", "wide", "lode"]
    if "direct" in sections:
        direct()
    if "wide" in sections:
        wide([int(n) for n in args.atoms.split(",")])
    if "lode" in sections:
        lode()
