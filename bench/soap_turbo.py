"""SOAP-turbo throughput: atoms per second on diamond Si, rocksalt NaCl and a four-species
random alloy at 64, 512 and 4096 atoms; alpha_max 8, l_max 8, rcut_hard 5, a soft region of
0.5 (rcut_soft 4.5), polynomial basis, uncompressed and "trivial", one row per atom.

Correctness check inside: every row has unit length, and in each crystal the rows of the
supercell repeat the rows of the 64-atom cell (same environments, same features).

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/soap_turbo.py [--quick]
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crystals import alloy, as_batch, best_time, diamond_si, rocksalt_nacl  # noqa: E402

RCUT_HARD, RCUT_SOFT = 5.0, 4.5
ALPHA_MAX, L_MAX = 8, 8

CUBIC = {64: 2, 512: 4, 4096: 8}
ALLOY = {64: (2, 2, 4), 512: (4, 4, 8), 4096: (8, 8, 16)}
CASES = [
    ("diamond Si", [14], lambda n: diamond_si(CUBIC[n])),
    ("rocksalt NaCl", [11, 17], lambda n: rocksalt_nacl(CUBIC[n])),
    ("alloy (4 sp.)", [13, 26, 28, 29], lambda n: alloy(ALLOY[n])),
]


def options(species, compression):
    o = dc.SoapTurboOptions()
    n = len(species)
    o.species, o.alpha_max = species, [ALPHA_MAX] * n
    o.atom_sigma_r, o.atom_sigma_r_scaling = [0.5] * n, [0.0] * n
    o.atom_sigma_t, o.atom_sigma_t_scaling = [0.5] * n, [0.0] * n
    o.amplitude_scaling, o.central_weight = [1.0] * n, [1.0] * n
    o.l_max, o.rcut_hard, o.rcut_soft, o.nf = L_MAX, RCUT_HARD, RCUT_SOFT, 4.0
    o.compression = compression
    return o


def main():
    quick = "--quick" in sys.argv
    sizes = [64, 512] if quick else [64, 512, 4096]
    print(f"SOAP-turbo, alpha_max {ALPHA_MAX}, l_max {L_MAX}, rcut_hard {RCUT_HARD}, rcut_soft {RCUT_SOFT}; "
          "atoms per second (one thread)")
    print(f"{'structure':<15} {'atoms':>5} {'recipe':>8} {'features':>8} {'atoms/s':>10} {'us/atom':>8}")
    for name, species, make in CASES:
        for compression in ["", "trivial"]:
            calc = dc.SoapTurboCalculator(options(species, compression))
            reference = None
            for n_atoms in sizes:
                arrays = as_batch(make(n_atoms))
                assert len(arrays[0]) == n_atoms
                rows = calc.compute(*arrays)
                assert np.allclose(np.linalg.norm(rows, axis=1), 1.0, atol=1e-12), "rows not of unit length"
                if name != "alloy (4 sp.)":
                    # Perfect crystals: every atom of one species has the same environment.
                    for z in species:
                        same = rows[arrays[0] == z]
                        assert np.abs(same - same[0]).max() < 1e-10, f"{name}: equivalent atoms differ"
                        if reference is not None:
                            assert np.abs(same[0] - reference[z]).max() < 1e-10, f"{name}: supercell differs"
                    reference = {z: rows[arrays[0] == z][0] for z in species}
                t = best_time(lambda: calc.compute(*arrays), repeats=2 if n_atoms == 4096 else 3,
                              min_time=0.0 if n_atoms == 4096 else 0.3)
                label = compression or "none"
                print(f"{name:<15} {n_atoms:>5} {label:>8} {calc.feature_count:>8} {n_atoms / t:>10.0f} "
                      f"{1e6 * t / n_atoms:>8.1f}", flush=True)


if __name__ == "__main__":
    main()
