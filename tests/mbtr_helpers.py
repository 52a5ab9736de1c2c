"""Plain references for the MBTR and EAD tests: Gaussian bins, brute-force rows over lattice images."""

import math

import numpy as np
from scipy.special import erf, gamma

from conftest import Structure, brute_force_pairs

DEFAULTS = dict(geometry=1, weighting=1, normalization=0, grid_min=0.0, grid_max=6.0, grid_sigma=0.1, grid_n=50,
                normalize_gaussians=True, scale=0.5, threshold=0.001, r_cut=6.0, sharpness=2.0, local=False)


def ho_pair():
    """An H atom and an O atom 0.97 A apart in a cubic cell of 3 A."""
    return Structure(np.array([1, 8], np.int32), np.array([[0.0, 0.0, 0.0], [0.9, 0.3, 0.2]]), np.eye(3) * 3.0)


def lone_atom(edge, z=8):
    """One atom in a small cubic cell: a great many images of itself within any usual cut-off."""
    return Structure(np.array([z], np.int32), np.zeros((1, 3)), np.eye(3) * edge)


def grid_dx(o):
    return (o["grid_max"] - o["grid_min"]) / (o["grid_n"] - 1)


def gaussian_bins(mu, w, o):
    """w times the mean of a Gaussian centred at mu over each bin of the grid."""
    dx = grid_dx(o)
    sigma = o["grid_sigma"]
    if mu < o["grid_min"] - 8 * sigma or mu > o["grid_max"] + 8 * sigma:
        return np.zeros(o["grid_n"])
    lower = np.arange(o["grid_n"]) * dx + o["grid_min"] - 0.5 * dx
    s = sigma * math.sqrt(2.0)
    v = (erf((lower + dx - mu) / s) - erf((lower - mu) / s)) * 0.5 / dx
    if not o["normalize_gaussians"]:
        v = v * sigma * math.sqrt(2.0 * math.pi)
    return w * v


def neighbours(structure, cutoff):
    """Per centre, its (j, shift, vector) entries with r > 1e-12, from a plain image search."""
    out = [[] for _ in range(len(structure))]
    for (i, j, shift), v in sorted(brute_force_pairs(structure, cutoff).items()):
        if np.linalg.norm(v) > 1e-12:
            out[i].append((j, shift, np.asarray(v, float)))
    return out


def smooth(x, s):
    x = min(max(x, 0.0), 1.0)
    return 1.0 + s * x ** (s + 1.0) - (s + 1.0) * x ** s


def pair_weight(r, o):
    w = o["weighting"]
    if w == 1:
        value = math.exp(-o["scale"] * r)
        return value if value >= o["threshold"] else None
    if w == 2:
        return None if r > o["r_cut"] else 1.0 / max(r * r, 1e-30)
    if w == 3:
        return None if (r > o["r_cut"] or o["r_cut"] < 0) else smooth(r / o["r_cut"], o["sharpness"])
    return 1.0


def triple_weight(r_ij, r_ik, r_jk, o):
    w = o["weighting"]
    if w == 1:
        value = math.exp(-o["scale"] * (r_ij + r_ik + r_jk))
        return value if value >= o["threshold"] else None
    if w == 2:
        if r_ij > o["r_cut"] or r_ik > o["r_cut"]:
            return None
        return 1.0 / (max(r_ij * r_ij, 1e-30) * max(r_ik * r_ik, 1e-30))
    if w == 3:
        if r_ij > o["r_cut"] or r_ik > o["r_cut"]:
            return None
        return smooth(r_ij / o["r_cut"], o["sharpness"]) * smooth(r_ik / o["r_cut"], o["sharpness"])
    return 1.0


def cosine(a, b, c):
    """Cosine of the angle between sides a and b of a triangle with third side c."""
    return float(np.clip((a * a + b * b - c * c) / (2 * a * b), -1.0, 1.0))


def angle(c, as_cosine):
    return c if as_cosine else math.degrees(math.acos(c))


def pair_index(m, a, b):
    a, b = min(a, b), max(a, b)
    return a * m - a * (a + 1) // 2 + b


def reference_rows(structure, species, cutoff, **options):
    """MBTR rows of one structure (one row, or one per atom with local) before normalisation."""
    o = dict(DEFAULTS, **options)
    n_s = len(species)
    index = {z: k for k, z in enumerate(species)}
    sp = [index[int(z)] for z in structure.numbers]
    g, n, local = o["geometry"], o["grid_n"], o["local"]
    as_cosine = g == 4
    big_n = n_s + 1
    if g == 0:
        blocks = n_s
    elif g in (1, 2):
        blocks = big_n if local else n_s * (n_s + 1) // 2
    else:
        blocks = big_n * (3 * big_n - 1) // 2 if local else n_s * n_s * (n_s + 1) // 2
    rows = np.zeros((len(structure) if local else 1, blocks * n))

    def add(row, block, mu, w):
        rows[row, block * n:(block + 1) * n] += gaussian_bins(mu, w, o)

    if g == 0:
        for i, z in enumerate(structure.numbers):
            add(i if local else 0, sp[i], float(z), 1.0)
        return rows
    entries = neighbours(structure, cutoff)
    for i, mine in enumerate(entries):
        row = i if local else 0
        if g in (1, 2):
            for j, shift, v in mine:
                r = float(np.linalg.norm(v))
                zero = shift == (0, 0, 0)
                if not local and zero and j < i:
                    continue
                w = pair_weight(r, o)
                if w is None or w == 0:
                    continue
                factor = 1.0 if (local or zero) else 0.5
                mu = 1.0 / r if g == 2 else r
                block = sp[j] + 1 if local else pair_index(n_s, sp[i], sp[j])
                add(row, block, mu, w * factor)
            continue
        if not local and g not in (3, 4):
            continue
        for a in range(len(mine)):
            for b in range(a + 1, len(mine)):
                (j, _, vj), (k, _, vk) = mine[a], mine[b]
                r_ij, r_ik, r_jk = (float(np.linalg.norm(x)) for x in (vj, vk, vj - vk))
                w = triple_weight(r_ij, r_ik, r_jk, o)
                if w is None or w == 0:
                    continue
                if not local:
                    block = sp[i] * (n_s * (n_s + 1) // 2) + pair_index(n_s, sp[j], sp[k])
                    add(row, block, angle(cosine(r_ij, r_ik, r_jk), as_cosine), w)
                    continue
                side = big_n * (big_n + 1) // 2 + 1
                add(row, pair_index(big_n, sp[j] + 1, sp[k] + 1), angle(cosine(r_ij, r_ik, r_jk), as_cosine), w)
                add(row, side + big_n * sp[j] + sp[k], angle(cosine(r_ij, r_jk, r_ik), as_cosine), w)
                add(row, side + big_n * sp[k] + sp[j], angle(cosine(r_ik, r_jk, r_ij), as_cosine), w)
    return rows


def block_areas(row, grid_n, dx):
    """Area under each block of a row."""
    return np.asarray(row).reshape(-1, grid_n).sum(axis=1) * dx


def window_area(block, o, centre, half_width):
    """Area of the part of a block whose grid points lie within half_width of centre."""
    dx = grid_dx(o)
    points = o["grid_min"] + np.arange(o["grid_n"]) * dx
    return float(block[np.abs(points - centre) <= half_width].sum() * dx)


def ead_reference(structure, max_degree, cutoff, eta, rs):
    """Embedded atom density rows written from the definition, neighbours from a plain image search."""
    terms = [(lx, ly, L - lx - ly, L) for L in range(max_degree + 1) for lx in range(L + 1) for ly in range(L - lx + 1)]
    rows = np.zeros((len(structure), (max_degree + 1) * len(eta) * len(rs)))
    for i in range(len(structure)):
        acc = np.zeros((len(terms), len(eta), len(rs)))
        for (ci, j, shift), v in brute_force_pairs(structure, cutoff).items():
            r = float(np.linalg.norm(v))
            if ci != i or not 0 < r < cutoff:
                continue
            fc = 0.5 * (math.cos(math.pi * r / cutoff) + 1)
            radial = np.exp(-np.outer(eta, np.ones(len(rs))) * (r - np.asarray(rs)[None, :]) ** 2)
            for t, (lx, ly, lz, _) in enumerate(terms):
                mono = v[0] ** lx * v[1] ** ly * v[2] ** lz / math.sqrt(gamma(lx + 1) * gamma(ly + 1) * gamma(lz + 1))
                acc[t] += radial * mono * structure.numbers[j] * fc
        for L in range(max_degree + 1):
            total = sum(acc[t] ** 2 for t, term in enumerate(terms) if term[3] <= L)
            rows[i, L * len(eta) * len(rs):(L + 1) * len(eta) * len(rs)] = (math.factorial(L) * total
                                                                           / cutoff ** (2 * L)).ravel()
    return rows
