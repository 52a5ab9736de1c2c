"""MBTR and EAD throughput on real crystals.

MBTR: structures per second for k2 (geometry 1) and k3 (geometry 3) at the defaults (exp weighting, scale 0.5,
threshold 0.001, grid 0 .. 6 with 50 points, sigma 0.1), and k3 on an angle grid of 0 .. 180 degrees; fcc Cu,
rocksalt NaCl and a four-species alloy at 8, 64 and 512 atoms, batches of equal structures of at least 512 atoms.
EAD: atoms per second at max_degree 3, cutoff 6, four eta and four rs values.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/mbtr.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads beside the timed calls

import numpy as np

import _descriptor_cpp as dc
from crystals import alloy, as_batch, best_time, fcc_cu, rocksalt_nacl

SIZES = {8: 0, 64: 1, 512: 2}
CASES = [
    ("fcc Cu", [29], lambda n: fcc_cu([(1, 1, 2), (2, 2, 4), (4, 4, 8)][SIZES[n]])),
    ("rocksalt NaCl", [11, 17], lambda n: rocksalt_nacl([1, 2, 4][SIZES[n]])),
    ("alloy (4 sp.)", [13, 26, 28, 29], lambda n: alloy([(1, 1, 2), (2, 2, 4), (4, 4, 8)][SIZES[n]])),
]
TERMS = [
    ("k2", dict(geometry=1)),
    ("k3", dict(geometry=3)),
    ("k3 0-180", dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_n=100, grid_sigma=2.0)),
]
EAD = dict(max_degree=3, cutoff=6.0, eta=[0.1, 0.5, 1.0, 2.0], rs=[0.0, 1.5, 3.0, 4.5])


def check_supercell_rows(name, per_size, rtol):
    """Rows of supercells of one crystal, divided by their atom counts, agree (the alloy is random)."""
    if name.startswith("alloy"):
        return
    scaled = [rows[0] / n for n, rows in per_size.items()]
    for other in scaled[1:]:
        np.testing.assert_allclose(other, scaled[0], rtol=rtol, atol=1e-10)


def bench_mbtr():
    print(f"{'MBTR':<11}{'structure':<15}{'atoms':>7}{'batch':>7}{'columns':>9}{'seconds':>11}{'structures/s':>14}")
    for term, options in TERMS:
        for name, species, make in CASES:
            per_size = {}
            for n in SIZES:
                structure = make(n)
                assert len(structure[0]) == n
                copies = max(1, 512 // n)
                args = as_batch(*[structure] * copies)
                rows = dc.compute_mbtr(*args, species=species, **options)
                assert np.all(np.isfinite(rows)) and np.all(rows >= 0) and rows.any()
                assert np.array_equal(rows[0], rows[-1])
                per_size[n] = rows
                seconds = best_time(lambda: dc.compute_mbtr(*args, species=species, **options), repeats=3,
                                    min_time=0.2)
                print(f"{term:<11}{name:<15}{n:>7}{copies:>7}{rows.shape[1]:>9}{seconds:>11.4f}"
                      f"{copies / seconds:>14.0f}")
            # Angles near 0 and 180 degrees: acos turns rounding of the cosine into about 1e-6 degrees.
            check_supercell_rows(name, per_size, 1e-8 if term == "k2" else 1e-5)


def bench_ead():
    print(f"{'EAD':<11}{'structure':<15}{'atoms':>7}{'columns':>9}{'seconds':>11}{'atoms/s':>11}{'us/atom':>10}")
    for name, _, make in CASES:
        first = None
        for n in (64, 512):
            structure = make(n)
            args = as_batch(structure)
            rows = dc.compute_ead(*args, **EAD)
            assert np.all(np.isfinite(rows)) and np.all(rows >= 0)
            if not name.startswith("alloy"):
                # Every atom of a supercell of these crystals sees the same surroundings as its original.
                first = rows[: len(make(8)[0])] if first is None else first
                np.testing.assert_allclose(rows[: len(first)], first, rtol=1e-9)
            seconds = best_time(lambda: dc.compute_ead(*args, **EAD), repeats=3, min_time=0.2)
            print(f"{'':<11}{name:<15}{n:>7}{rows.shape[1]:>9}{seconds:>11.4f}{n / seconds:>11.0f}"
                  f"{1e6 * seconds / n:>10.1f}")


if __name__ == "__main__":
    bench_mbtr()
    bench_ead()
