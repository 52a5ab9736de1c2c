"""Plain references for the featomic tests: SciPy real spherical harmonics, radial integrals by
quadrature and a brute-force spherical expansion over lattice images."""

import functools
import math

import numpy as np
import scipy.special as sp

import _descriptor_cpp_testing as T
from conftest import brute_force_pairs


@functools.lru_cache(maxsize=None)
def gauss_legendre(n):
    return sp.roots_legendre(n)


def scipy_real_ylm(l, m, v):
    """Real harmonics without the Condon-Shortley phase, from SciPy's complex ones; a zero
    vector is taken along +z."""
    x, y, z = (float(c) for c in v)
    d = math.sqrt(x * x + y * y + z * z)
    theta = 0.0 if d < 1e-6 else math.acos(max(-1.0, min(1.0, z / d)))
    phi = 0.0 if d < 1e-6 else math.atan2(y, x)
    if m == 0:
        return sp.sph_harm_y(l, 0, theta, phi).real
    c = sp.sph_harm_y(l, abs(m), theta, phi)
    return math.sqrt(2) * (-1) ** abs(m) * (c.real if m > 0 else c.imag)


def basis_functions(basis, r):
    """Orthonormal radial functions j at the distances r: sum_i T[i][j] r^i exp(-b_i r^2)."""
    t = np.array(basis["transform"])
    b = np.array(basis["exponents"])
    prims = np.array([r**i * np.exp(-b[i] * r * r) for i in range(len(b))])
    return t.T @ prims


def scaled_spherical_in(l, x):
    """i_l(x) exp(-x) for x >= 0."""
    x = np.asarray(x, dtype=float)
    out = np.empty_like(x)
    small = x < 1.0
    out[small] = sp.spherical_in(l, x[small]) * np.exp(-x[small])
    xs = x[~small]
    out[~small] = np.sqrt(np.pi / (2 * xs)) * sp.ive(l + 0.5, xs)
    return out


def radial_integral_by_quadrature(n_count, l, radius, r, sigma):
    """Projection of the L2-normalised Gaussian density (pi sigma^2)^(-3/4) exp(-|x - r|^2 / (2 sigma^2))
    on R_j(|x|) Y_l^m, divided by Y_l^m of the atom's direction:
    (pi sigma^2)^(-3/4) 4 pi int r'^2 R_j(r') exp(-alpha (r'^2 + r^2)) i_l(2 alpha r r') dr'."""
    basis = T.gto_radial_basis(n_count, l, radius)
    alpha = 1 / (2 * sigma**2)
    upper = r + 12 * sigma + 4 * radius
    x, w = gauss_legendre(3000)
    rp = 0.5 * (x + 1) * upper
    w = w * 0.5 * upper
    f = basis_functions(basis, rp)
    radial = np.exp(-alpha * (rp - r) ** 2) * scaled_spherical_in(l, 2 * alpha * r * rp)
    return (math.pi * sigma**2) ** -0.75 * 4 * math.pi * (f * w * rp * rp * radial).sum(axis=1)


def cutoff_weight(r, cutoff):
    width = min(cutoff, 0.5)
    if r >= cutoff:
        return 0.0
    if r <= cutoff - width:
        return 1.0
    return 0.5 * (math.cos((r - cutoff + width) * math.pi / width) + 1)


def reference_pair_coefficients(vector, cutoff, sigma, max_radial, max_angular):
    """Coefficients c[l^2 + l + m, n] of one neighbour at `vector`."""
    r = float(np.linalg.norm(vector))
    fc = cutoff_weight(r, cutoff)
    r1, l1 = max_radial + 1, max_angular + 1
    out = np.zeros((l1 * l1, r1))
    if fc == 0.0:
        return out
    for l in range(l1):
        radial = radial_integral_by_quadrature(r1, l, cutoff, r, sigma)
        for m in range(-l, l + 1):
            out[l * l + l + m] = fc * radial * scipy_real_ylm(l, m, vector)
    return out


def reference_spherical_expansion(structure, species, cutoff, sigma, max_radial, max_angular):
    """Kind 0 rows by a sum over every image within the cutoff, with quadrature radial integrals."""
    n_species, r1, l1 = len(species), max_radial + 1, max_angular + 1
    index = {z: k for k, z in enumerate(species)}
    rows = np.zeros((len(structure), n_species * n_species * l1 * l1 * r1))
    for (i, j, _shift), vector in brute_force_pairs(structure, cutoff).items():
        si, w = index[int(structure.numbers[i])], index[int(structure.numbers[j])]
        block = reference_pair_coefficients(vector, cutoff, sigma, max_radial, max_angular)
        start = si * n_species * l1 * l1 * r1 + w * l1 * l1 * r1
        rows[i, start : start + l1 * l1 * r1] += block.ravel()
    return rows
