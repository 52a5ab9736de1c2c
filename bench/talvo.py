"""TALVO-MLFF throughput: atoms per second at the default settings (cutoff 6, n_radial 8,
l_max 4, cosine cutoff) on diamond Si, rocksalt NaCl and a four-species random alloy at 64,
512 and 4096 atoms, one row per atom. Then l_max 8 with n_radial 12. Each case checks one
row against the defining double sum over neighbour pairs, written out in numpy.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/talvo.py [--quick]
"""

import math
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from scipy.optimize import brentq
from scipy.special import eval_legendre, spherical_jn

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crystals import alloy, best_time, diamond_si, rocksalt_nacl  # noqa: E402

CUBIC = {64: 2, 512: 4, 4096: 8}
ALLOY = {64: (2, 2, 4), 512: (4, 4, 8), 4096: (8, 8, 16)}
CASES = [
    ("diamond Si", [14], lambda n: diamond_si(CUBIC[n])),
    ("rocksalt NaCl", [11, 17], lambda n: rocksalt_nacl(CUBIC[n])),
    ("alloy (4 sp.)", [13, 26, 28, 29], lambda n: alloy(ALLOY[n])),
]


def options(species, n_radial=8, l_max=4):
    o = dc.TALVOMlffOptions()
    o.species = species
    o.n_radial, o.l_max = n_radial, l_max
    return o


def zeros(l, count):
    x = np.linspace(1e-3, (count + l + 8) * math.pi, 40 * (count + l + 8))
    v = spherical_jn(l, x)
    idx = np.nonzero(np.sign(v[:-1]) * np.sign(v[1:]) < 0)[0][:count]
    return np.array([brentq(lambda t: spherical_jn(l, t), x[i], x[i + 1], xtol=1e-15) for i in idx])


def reference_row(numbers, positions, cell, species, counts, atom, r_cut, l_max):
    """Row of one atom from the neighbours found by a plain search over 3^3 .. images."""
    index = {z: k for k, z in enumerate(species)}
    reach = int(np.ceil(r_cut / np.min(np.diag(cell)))) + 1
    shifts = np.array([(a, b, c) for a in range(-reach, reach + 1) for b in range(-reach, reach + 1)
                       for c in range(-reach, reach + 1)]) @ cell
    d = (positions[None, :, :] + shifts[:, None, :] - positions[atom]).reshape(-1, 3)
    kinds = np.tile([index[int(z)] for z in numbers], len(shifts))
    d2 = np.einsum("ij,ij->i", d, d)
    keep = (d2 <= r_cut * r_cut) & (d2 > 1e-24)
    d, kinds, r = d[keep], kinds[keep], np.sqrt(d2[keep])
    fc = 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)
    s = len(species)
    row = []
    phis = []
    for l in range(l_max + 1):
        q = zeros(l, counts[l])
        norm = math.sqrt(r_cut ** 3 / 2) * np.abs(spherical_jn(l + 1, q))
        g = spherical_jn(l, np.outer(r, q) / r_cut) * fc[:, None] / norm
        phi = np.zeros((len(r), s * counts[l]))
        for k in range(len(r)):
            phi[k, kinds[k] * counts[l]:(kinds[k] + 1) * counts[l]] = g[k]
        phis.append(phi)
    row.append(phis[0].sum(axis=0) / math.sqrt(4 * math.pi))
    c = np.clip(d @ d.T / np.outer(r, r), -1, 1)
    for l in range(l_max + 1):
        p = eval_legendre(l, c)
        np.fill_diagonal(p, 0.0)
        a = math.sqrt(8 * math.pi ** 2 / (2 * l + 1)) * (2 * l + 1) / (4 * math.pi) * (phis[l].T @ p @ phis[l])
        row.append(a[np.triu_indices(a.shape[0])])
    return np.concatenate(row)


def run(n_radial, l_max, sizes):
    print(f"-- n_radial {n_radial}, l_max {l_max}, cutoff 6.0")
    print(f"{'structure':<15}{'atoms':>7}{'features':>10}{'seconds':>11}{'atoms/s':>11}{'us/atom':>10}")
    for name, species, make in CASES:
        calc = dc.TALVOMlffCalculator(options(species, n_radial, l_max))
        for n in sizes:
            numbers, positions, cell = make(n)
            assert len(numbers) == n
            args = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, n], np.int64))
            rows = calc.compute(*args)
            assert rows.shape == (n, calc.feature_count) and np.all(np.isfinite(rows))
            ref = reference_row(numbers, positions, cell, species, calc.radial_counts, n // 3, 6.0, l_max)
            err = np.max(np.abs(rows[n // 3] - ref)) / max(1.0, np.max(np.abs(ref)))
            assert err < 1e-10, (name, n, err)
            seconds = best_time(lambda: calc.compute(*args), repeats=3, min_time=0.2)
            print(f"{name:<15}{n:>7}{calc.feature_count:>10}{seconds:>11.4f}{n / seconds:>11.0f}"
                  f"{1e6 * seconds / n:>10.1f}")


def main():
    quick = "--quick" in sys.argv
    sizes = (64, 512) if quick else (64, 512, 4096)
    run(8, 4, sizes)
    run(12, 8, sizes[:2] if quick else sizes)


if __name__ == "__main__":
    main()
