"""SOAP throughput: atoms per second on diamond Si, rocksalt NaCl and a four-species
random alloy at 64, 512 and 4096 atoms, n_max/l_max 8/6 and 12/9, cutoff 5, sigma 0.5,
GTO and polynomial bases, compressions 0 and 1, one row per atom. Then a repeated
call on a batch of several structures, where the per-thread radial memo is warm, and
the inner average of a thermal structure (no two distances alike) and of the ideal
crystal against the per-atom rows it averages, timed in alternating rounds.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/soap.py [--quick]
"""

import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crystals import alloy, as_batch, best_time, diamond_si, interleaved_best_times, rocksalt_nacl  # noqa: E402

R_CUT = 5.0
SIGMA = 0.5


CUBIC = {64: 2, 512: 4, 4096: 8}
ALLOY = {64: (2, 2, 4), 512: (4, 4, 8), 4096: (8, 8, 16)}
CASES = [
    ("diamond Si", [14], lambda n: diamond_si(CUBIC[n])),
    ("rocksalt NaCl", [11, 17], lambda n: rocksalt_nacl(CUBIC[n])),
    ("alloy (4 sp.)", [13, 26, 28, 29], lambda n: alloy(ALLOY[n])),
]


def inverse_sqrt(s):
    lam, v = np.linalg.eigh(s)
    return (v / np.sqrt(lam)) @ v.T


def gto_basis(n_max, l_max, threshold=1e-3):
    """Exponents decaying to `threshold` at radii spread over the cutoff; per l the
    inverse square root of the primitives' overlap (normalised primitives)."""
    from math import gamma
    radii = R_CUT * np.arange(1, n_max + 1) / n_max
    alpha = -np.log(threshold) / radii ** 2
    betas = []
    for l in range(l_max + 1):
        overlap = gamma(l + 1.5) / (2.0 * (alpha[:, None] + alpha[None, :]) ** (l + 1.5))
        norm = np.sqrt(np.diag(overlap))
        betas.append(inverse_sqrt(overlap / np.outer(norm, norm)) / norm[None, :])
    return np.tile(alpha, l_max + 1).tolist(), np.concatenate([b.ravel() for b in betas]).tolist()


def polynomial_basis(n_max, n_grid=100):
    """(r_cut - r)^(n+2), orthonormal with weight r^2, on a Gauss-Legendre grid."""
    x, w = np.polynomial.legendre.leggauss(n_grid)
    grid, weights = 0.5 * R_CUT * (x + 1), 0.5 * R_CUT * w
    prim = np.array([(R_CUT - grid) ** (n + 2) for n in range(n_max)])
    # orthonormalise by QR of the weighted samples: better conditioned than the overlap
    scale = np.sqrt(weights) * grid
    q, r = np.linalg.qr((prim * scale).T)
    values = (q / scale[:, None]).T * np.sign(np.diag(r))[:, None]
    return grid.tolist(), weights.tolist(), values.ravel().tolist()


def options(species, n_max, l_max, basis, compression, inner_average=False):
    o = dc.SoapOptions()
    o.species = species
    o.species_weights = [1.0] * len(species)
    o.r_cut, o.sigma, o.n_max, o.l_max = R_CUT, SIGMA, n_max, l_max
    o.compression = compression
    o.inner_average = inner_average
    if basis == "gto":
        o.radial_basis = 0
        o.alphas, o.betas = gto_basis(n_max, l_max)
    else:
        o.radial_basis = 1
        o.radial_grid, o.radial_weights, o.radial_values = polynomial_basis(n_max)
    return o


def main():
    quick = "--quick" in sys.argv
    sizes = [64, 512] if quick else [64, 512, 4096]
    print(f"SOAP, r_cut {R_CUT}, sigma {SIGMA}, one row per atom; atoms per second (one thread)")
    header = f"{'structure':<15} {'atoms':>5} {'n/l':>5} {'basis':>5} {'mode':>4} {'features':>8} {'atoms/s':>10} {'us/atom':>8}"
    print(header)
    for name, species, make in CASES:
        for n_atoms in sizes:
            arrays = as_batch(make(n_atoms))
            assert len(arrays[0]) == n_atoms
            for n_max, l_max in [(8, 6), (12, 9)]:
                for basis in ["gto", "poly"]:
                    for compression in [0, 1]:
                        calc = dc.SoapCalculator(options(species, n_max, l_max, basis, compression))
                        t = best_time(lambda: calc.compute(*arrays), repeats=2 if n_atoms == 4096 else 3,
                                  min_time=0.0 if n_atoms == 4096 else 0.3)
                        print(f"{name:<15} {n_atoms:>5} {n_max:>2}/{l_max:<2} {basis:>5} {compression:>4} "
                              f"{calc.feature_count:>8} {n_atoms / t:>10.0f} {1e6 * t / n_atoms:>8.1f}", flush=True)

    # A batch of several structures goes through the per-thread workspace, whose
    # memo keeps its entries across calls while the basis stays the same.
    structures = [diamond_si(2), rocksalt_nacl(2), diamond_si(2), rocksalt_nacl(2)] * 2
    arrays = as_batch(*structures)
    n_atoms = len(arrays[0])
    print(f"\nbatch of {len(structures)} structures, {n_atoms} atoms, 8/6, species Na Si Cl")
    for basis in ["gto", "poly"]:
        for compression in [0, 1]:
            calc = dc.SoapCalculator(options([11, 14, 17], 8, 6, basis, compression))
            start = time.perf_counter()
            calc.compute(*arrays)
            first = time.perf_counter() - start
            again = best_time(lambda: calc.compute(*arrays))
            print(f"  {basis:>5} mode {compression}: first call {n_atoms / first:>9.0f} atoms/s, "
                  f"repeated {n_atoms / again:>9.0f} atoms/s")

    # The inner average expands every centre as the per-atom rows do and forms one
    # spectrum instead of one per atom, so it should cost no more than they, both where
    # no distance repeats (thermal) and where many do (ideal).
    numbers, positions, cell = diamond_si(4)
    thermal = positions + np.random.default_rng(5).normal(scale=0.1, size=positions.shape)
    n_atoms = len(numbers)
    print(f"\ninner average against per-atom rows, diamond Si, {n_atoms} atoms, GTO, mode 0 "
          f"(best of alternating rounds)")
    for label, pos in [("thermal", thermal), ("ideal", positions)]:
        arrays = as_batch((numbers, pos, cell))
        for (n_max, l_max), sigma in [((4, 3), 1.0), ((8, 6), 0.5)]:
            calls = []
            for inner in (False, True):
                o = options([14], n_max, l_max, "gto", 0, inner_average=inner)
                o.sigma = sigma
                calc = dc.SoapCalculator(o)
                rows = calc.compute(*arrays)
                assert rows.shape == ((1 if inner else n_atoms), calc.feature_count) and np.isfinite(rows).all()
                calls.append(lambda calc=calc: calc.compute(*arrays))
            per_atom, inner = interleaved_best_times(calls, rounds=3 if quick else 5)
            print(f"  {label:<7} {n_max}/{l_max} sigma {sigma}: per-atom rows {1e3 * per_atom:6.2f} ms, "
                  f"inner average {1e3 * inner:6.2f} ms, ratio {inner / per_atom:.3f}", flush=True)


if __name__ == "__main__":
    main()
