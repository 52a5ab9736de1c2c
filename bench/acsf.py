"""ACSF throughput: atoms per second on growing supercells, cutoff 6, 8 G2, 4 G4 and 4 G5 per species pair.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/acsf.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads beside the timed calls

import numpy as np

import _descriptor_cpp as dc
from crystals import alloy, best_time, diamond_si, rocksalt_nacl

R_CUT = 6.0
G2 = [(eta, rs) for eta in (0.05, 0.5) for rs in (0.0, 2.0, 3.5, 5.0)]            # 8
G4 = [(0.005, 1.0, 1.0), (0.005, 1.0, -1.0), (0.005, 4.0, 1.0), (0.005, 4.0, -1.0)]  # 4
G5 = [(0.005, 1.0, 1.0), (0.005, 1.0, -1.0), (0.005, 4.0, 1.0), (0.005, 4.0, -1.0)]  # 4


CASES = [
    ("diamond Si", [14], lambda n: diamond_si({64: 2, 512: 4, 4096: 8}[n])),
    ("rocksalt NaCl", [11, 17], lambda n: rocksalt_nacl({64: 2, 512: 4, 4096: 8}[n])),
    ("alloy (4 sp.)", [13, 26, 28, 29], lambda n: alloy({64: (2, 2, 4), 512: (4, 4, 8), 4096: (8, 8, 16)}[n])),
]


def options(species):
    o = dc.AcsfOptions()
    o.species = species
    o.r_cut = R_CUT
    o.g2_params = [v for p in G2 for v in p]
    o.g4_params = [v for t in G4 for v in t]
    o.g5_params = [v for t in G5 for v in t]
    o.n_g2, o.n_g4, o.n_g5 = len(G2), len(G4), len(G5)
    return o


def main():
    print(f"{'structure':<15}{'atoms':>7}{'features':>10}{'seconds':>11}{'atoms/s':>11}{'us/atom':>10}")
    for name, species, make in CASES:
        calc = dc.AcsfCalculator(options(species))
        for n in (64, 512, 4096):
            numbers, positions, cell = make(n)
            assert len(numbers) == n
            args = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, n], np.int64))
            rows = calc.compute(*args)
            seconds = best_time(lambda: calc.compute(*args), repeats=5, min_time=0.2)
            assert rows.shape == (n, calc.feature_count) and np.all(np.isfinite(rows))
            print(f"{name:<15}{n:>7}{calc.feature_count:>10}{seconds:>11.4f}{n / seconds:>11.0f}"
                  f"{1e6 * seconds / n:>10.1f}")


if __name__ == "__main__":
    main()
