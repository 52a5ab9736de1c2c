"""LODE (kind 4 of compute_featomic_spherical) throughput: atoms per second on 64 and 512 atoms.

Defaults (max_radial 6, max_angular 4, k_cutoff 2.5, exponent 1) and max_radial 8 / max_angular 6.
The reciprocal-space sum costs atoms x reciprocal vectors x columns, and the number of reciprocal
vectors grows with the cell volume, so the cost per atom grows with the size of the cell.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/featomic_lode.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads beside the timed calls

import numpy as np

import _descriptor_cpp as dc
from crystals import alloy, best_time, diamond_si, rocksalt_nacl


CASES = [
    ("diamond Si", [14], lambda n: diamond_si({64: 2, 512: 4}[n])),
    ("rocksalt NaCl", [11, 17], lambda n: rocksalt_nacl({64: 2, 512: 4}[n])),
    ("alloy (4 sp.)", [13, 26, 28, 29], lambda n: alloy({64: (2, 2, 4), 512: (4, 4, 8)}[n])),
]
SETTINGS = [("defaults", dict()), ("n8 l6", dict(max_radial=8, max_angular=6))]
K_CUTOFF = 2.5


def reciprocal_count(cell, k_cutoff):
    """Number of listed vectors (one of each +k / -k with 0 < |k| < k_cutoff)."""
    recip = 2 * np.pi * np.linalg.inv(cell).T
    reach = [int(np.ceil(k_cutoff * np.linalg.norm(a) / (2 * np.pi))) for a in cell]
    grid = np.stack(np.meshgrid(*[np.arange(-n, n + 1) for n in reach], indexing="ij"), -1).reshape(-1, 3)
    k2 = np.einsum("ij,ij->i", grid @ recip, grid @ recip)
    return int(np.count_nonzero((k2 > 0) & (k2 < k_cutoff**2)) // 2)


def main():
    print(f"{'structure':16s} {'atoms':>6s} {'k vectors':>9s} {'setting':>9s} {'ms/call':>9s} {'atoms/s':>10s}")
    for name, species, build in CASES:
        for n in (64, 512):
            numbers, positions, cell = build(n)
            arrays = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))
            count = reciprocal_count(cell, K_CUTOFF)
            for label, extra in SETTINGS:
                t = best_time(lambda: dc.compute_featomic_spherical(*arrays, species=species, kind=4,
                                                                k_cutoff=K_CUTOFF, **extra))
                print(f"{name:16s} {len(numbers):6d} {count:9d} {label:>9s} {1e3 * t:9.2f} {len(numbers) / t:10.0f}")


if __name__ == "__main__":
    main()
