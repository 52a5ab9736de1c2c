"""Plain references for the PyXtal descriptors: brute-force periodic neighbours,
the SO(3) power spectrum from scipy's Bessel functions and spherical harmonics,
and the bispectrum's closed forms."""

import itertools

import numpy as np
from scipy import special


def neighbours(structure, cutoff):
    """For every atom, the (index, vector, shift) of every image within cutoff,
    its own zero-shift entry included, found over enough lattice images."""
    cell = structure.cell
    inv = np.linalg.inv(cell)
    # images needed along each axis: cutoff over the plane spacing
    spacing = 1.0 / np.linalg.norm(inv, axis=0)
    reach = np.ceil(cutoff / spacing).astype(int) + 1
    ranges = [range(-r, r + 1) for r in reach]
    out = []
    for i, ri in enumerate(structure.positions):
        rows = []
        for shift in itertools.product(*ranges):
            t = np.asarray(shift) @ cell
            for j, rj in enumerate(structure.positions):
                v = rj + t - ri
                if v @ v <= cutoff * cutoff:
                    rows.append((j, v, shift))
        out.append(rows)
    return out


def inverse_sqrt(s):
    lam, v = np.linalg.eigh(s)
    return (v / np.sqrt(lam)) @ v.T


def so3_overlap(n_max):
    a = np.arange(1, n_max + 1, dtype=float)
    cube = (2 * a + 5) * (2 * a + 6) * (2 * a + 7)
    ab = a[:, None] + a[None, :]
    return np.sqrt(np.outer(cube, cube)) / ((ab + 5) * (ab + 6) * (ab + 7))


def so3_rows(structure, n_max=3, l_max=3, cutoff=3.5, alpha=2.0, weight_on=False):
    """The SO(3) power spectrum of every atom: radial integrals by the
    Gauss-Chebyshev rule on the orthonormalised polynomials, i_l(z) e^{-z}
    from scipy's ive, complex harmonics from sph_harm_y."""
    q = 10 * n_max + 10 * l_max + 10
    k = np.arange(1, q + 1)
    x = np.cos((2 * k - 1) * np.pi / (2 * q))
    rk = (x + 1) * cutoff / 2
    weights = np.pi / q * cutoff / 2 * np.sqrt(np.maximum(1 - x * x, 0)) * rk**2
    a = np.arange(1, n_max + 1)
    nu = np.sqrt(2 * cutoff ** (2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)))
    phi = (cutoff - rk[None, :]) ** (a[:, None] + 2) / nu[:, None]
    g = inverse_sqrt(so3_overlap(n_max)) @ phi  # n x q
    rows = []
    for i, entries in enumerate(neighbours(structure, cutoff)):
        c = np.zeros((n_max, l_max + 1, 2 * l_max + 1), dtype=complex)
        zi = structure.numbers[i]
        for j, v, _ in entries:
            r = np.linalg.norm(v)
            if not 0 < r < cutoff:
                continue
            z = 2 * alpha * r * rk
            theta, azimuth = np.arccos(v[2] / r), np.arctan2(v[1], v[0])
            w = structure.numbers[j]
            if weight_on and w != zi:
                w = -w
            fc = 0.5 * (np.cos(np.pi * r / cutoff) + 1)
            for l in range(l_max + 1):
                scaled = np.sqrt(np.pi / (2 * z)) * special.ive(l + 0.5, z) * np.exp(-alpha * (r - rk) ** 2)
                integral = g @ (weights * scaled)
                e = integral * fc * w * 4 * np.pi * np.sqrt(2**1.5 * np.pi / np.sqrt(2 * l + 1))
                for m in range(-l, l + 1):
                    c[:, l, m + l_max] += e * special.sph_harm_y(l, m, theta, azimuth)
        row = []
        for p in range(n_max):
            for qq in range(p + 1):
                for l in range(l_max + 1):
                    row.append(np.real(np.vdot(c[qq, l], c[p, l])))
        rows.append(row)
    return np.array(rows)


def so3_column(n_max, l_max, p, q, l):
    """Column of (p, q, l), q <= p, in the row order p, q, l."""
    return (p * (p + 1) // 2 + q) * (l_max + 1) + l


def pair_weight_sum(structure, cutoff, rmin0=0.0, radii=None, rcutfac=1.0, weights=None, weight_scale=1.0):
    """u = sum over neighbours of the cut-off factor times the weight, the value
    every U^0 block of a bispectrum expansion holds besides the self term."""
    reach = cutoff if radii is None else 2 * max(radii) * rcutfac
    out = []
    for i, entries in enumerate(neighbours(structure, reach)):
        u = 0.0
        for j, v, shift in entries:
            r = np.linalg.norm(v)
            if (j == i and not any(shift)) or r <= 1e-8:
                continue
            r_cut = cutoff if radii is None else rcutfac * (radii[i] + radii[j])
            if r > r_cut:
                continue
            s = 1.0 if r <= rmin0 else 0.5 * (np.cos(np.pi * (r - rmin0) / (r_cut - rmin0)) + 1)
            u += s * (weight_scale if weights is None else weights[j])
        out.append(u)
    return np.array(out)


def triples(twojmax, diagonal, snap):
    """(j1, j2, j) in column order, enumerated plainly."""
    if twojmax < 0:
        return []
    if snap and diagonal == 2:
        return [(j, j, j) for j in range(twojmax + 1)]
    out = []
    for j1 in range(twojmax + 1):
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(j1 + j2, twojmax) + 1, 2):
                if not snap:
                    keep = j >= j1
                elif diagonal == 1:
                    keep = j1 == j2
                elif diagonal == 3:
                    keep = j >= j1
                else:
                    keep = True
                if keep:
                    out.append((j1, j2, j))
    return out
