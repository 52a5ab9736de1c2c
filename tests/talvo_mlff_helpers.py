"""Plain references for the TALVO-MLFF tests: the radial basis from scipy's j_l with a root finder
and the closed-form norms, the cutoff functions, and whole rows by the defining sums."""

import math
from functools import lru_cache

import numpy as np
from numpy.polynomial import legendre as npleg
from scipy.optimize import brentq
from scipy.special import spherical_jn

import _descriptor_cpp as dc
from conftest import brute_force_pairs

SQRT_4PI = math.sqrt(4 * math.pi)


def talvo_options(species, **fields):
    o = dc.TALVOMlffOptions()
    o.species = list(species)
    for name, value in fields.items():
        setattr(o, name, value)
    return o


@lru_cache(maxsize=None)
def reference_zeros(l, count):
    """The first `count` positive zeros of j_l: sign changes of scipy's j_l on a fine grid,
    refined with Brent's method."""
    x = np.linspace(1e-3, (count + l + 8) * math.pi, 40 * (count + l + 8))
    v = spherical_jn(l, x)
    brackets = np.nonzero(np.sign(v[:-1]) * np.sign(v[1:]) < 0)[0][:count]
    return tuple(brentq(lambda t: spherical_jn(l, t), x[i], x[i + 1], xtol=1e-15, rtol=8.9e-16) for i in brackets)


@lru_cache(maxsize=None)
def reference_basis(r_cut, n_radial, l_max):
    """(zeros, counts, norms): zeros per degree, N_l, and the norms sqrt(r_cut^3 / 2) |j_(l+1)(q)| of
    j_l(q r / r_cut) on [0, r_cut], which hold because j_l(q) = 0."""
    zeros = [np.array(reference_zeros(l, n_radial)) for l in range(l_max + 1)]
    common = min(z[-1] for z in zeros)
    counts = [max(1, int(np.sum(z <= common))) for z in zeros]
    norms = [math.sqrt(r_cut ** 3 / 2) * np.abs(spherical_jn(l + 1, zeros[l][:counts[l]]))
             for l in range(l_max + 1)]
    return zeros, counts, norms


def cutoff(kind, r, r_cut):
    """fc(r) written out from its definition."""
    if r > r_cut:
        return 0.0
    if kind == 0:
        return 0.5 * (math.cos(math.pi * r / r_cut) + 1.0)
    if kind == 1:
        x = 4.0 * r / r_cut - 3.0
        return 1.0 if x < -1 else (0.25 * (x ** 3 - 3 * x + 2) if x < 1 else 0.0)
    r_on = r_cut - 0.5 if r_cut > 0.5 else r_cut / 2
    value = 1.0 if r <= r_on else ((2 * r * r + r_cut ** 2 - 3 * r_on ** 2) * (r_cut ** 2 - r * r) ** 2
                                   / (r_cut ** 2 - r_on ** 2) ** 3)
    return value if kind == 2 else value / (1.0 + (r / 2) ** 7)


def radial_functions(l, r, r_cut, n_radial, l_max, kind):
    """g_ln(r) for n < N_l."""
    zeros, counts, norms = reference_basis(r_cut, n_radial, l_max)
    q = zeros[l][:counts[l]]
    return spherical_jn(l, q * r / r_cut) * cutoff(kind, r, r_cut) / norms[l]


def legendre(l, c):
    return npleg.legval(c, [0.0] * l + [1.0])


def block_factor(l):
    return math.sqrt(8 * math.pi ** 2 / (2 * l + 1)) * (2 * l + 1) / (4 * math.pi)


def unit(v):
    s = float(np.dot(v, v))
    return v / math.sqrt(s) if s > 1e-20 else v


def reference_row(vectors, neighbor_species, n_species, r_cut=6.0, n_radial=8, l_max=4, cutoff_function=0,
                  include_radial=True, include_angular=True, normalize_radial=False, normalize_angular=False,
                  super_vector=False, radial_weight=1.0, angular_weight=1.0, exclude_self_interaction=True):
    """The row of one centre from its neighbour vectors (centre to neighbour) and their species indices,
    by the defining sums: phi_l(k) vectors, A_l = factor_l phi^T P_l(C) phi over ordered pairs."""
    _, counts, _ = reference_basis(r_cut, n_radial, l_max)
    vectors = np.asarray(vectors, dtype=float).reshape(-1, 3)
    r = np.linalg.norm(vectors, axis=1)
    degrees = l_max + 1 if include_angular else 1
    phis = []
    for l in range(degrees):
        phi = np.zeros((len(r), n_species * counts[l]))
        for k in range(len(r)):
            s = neighbor_species[k]
            phi[k, s * counts[l]:(s + 1) * counts[l]] = radial_functions(l, r[k], r_cut, n_radial, l_max,
                                                                         cutoff_function)
        phis.append(phi)
    radial = phis[0].sum(axis=0) / SQRT_4PI
    if normalize_radial:
        radial = unit(radial)
    parts = [radial] if include_radial else []
    angular = []
    if include_angular and len(r):
        c = np.clip((vectors @ vectors.T) / np.outer(r, r), -1.0, 1.0)
        for l in range(l_max + 1):
            p = legendre(l, c)
            if exclude_self_interaction:
                np.fill_diagonal(p, 0.0)
            a = block_factor(l) * (phis[l].T @ p @ phis[l])
            angular.append(a[np.triu_indices(a.shape[0])])
        angular = np.concatenate(angular)
        if normalize_angular:
            angular = unit(angular)
        parts.append(angular)
    elif include_angular:
        parts.append(np.zeros(sum(n_species * n * (n_species * n + 1) // 2 for n in counts)))
    if not len(r):
        return np.zeros(sum(len(p) for p in parts))
    if super_vector:
        if include_radial:
            parts[0] = parts[0] * math.sqrt(radial_weight)
        if include_angular:
            parts[-1] = parts[-1] * math.sqrt(angular_weight)
        return unit(np.concatenate(parts))
    return np.concatenate(parts)


def reference_rows(structure, species, r_cut=6.0, **options):
    """Rows of every atom of a structure from a plain search over lattice images."""
    index = {z: k for k, z in enumerate(species)}
    pairs = brute_force_pairs(structure, r_cut)
    rows = []
    for i in range(len(structure)):
        kept = [(j, d) for (a, j, _), d in sorted(pairs.items(), key=lambda kv: (kv[0][1], kv[0][2]))
                if a == i and float(np.dot(d, d)) > 1e-24]
        vectors = [d for _, d in kept]
        kinds = [index[int(structure.numbers[j])] for j, _ in kept]
        rows.append(reference_row(vectors, kinds, len(species), r_cut=r_cut, **options))
    return np.array(rows)


def feature_count(n_species, counts, include_radial=True, include_angular=True):
    radial = n_species * counts[0] if include_radial else 0
    angular = sum(n_species * n * (n_species * n + 1) // 2 for n in counts) if include_angular else 0
    return radial + angular
