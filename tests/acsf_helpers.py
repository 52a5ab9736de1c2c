"""Plain references for the ACSF tests: option builder, closed forms and a brute-force evaluation."""

import math

import numpy as np

import _descriptor_cpp as dc
from conftest import brute_force_pairs


def acsf_options(species, r_cut=5.0, g2=(), g3=(), g4=(), g5=(), num_threads=0):
    """AcsfOptions with the counts taken from the parameter lists."""
    o = dc.AcsfOptions()
    o.species = list(species)
    o.r_cut = r_cut
    o.g2_params = [float(v) for pair in g2 for v in pair]
    o.g3_params = [float(v) for v in g3]
    o.g4_params = [float(v) for t in g4 for v in t]
    o.g5_params = [float(v) for t in g5 for v in t]
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = len(g2), len(g3), len(g4), len(g5)
    o.num_threads = num_threads
    return o


def fc(r, r_cut):
    return 0.5 * (np.cos(np.pi * np.asarray(r) / r_cut) + 1.0)


def angular(zeta, lam, c):
    with np.errstate(invalid="ignore"):
        return np.power((1.0 + lam * np.asarray(c, dtype=float)) / 2.0, zeta)


class Layout:
    """Column positions of a row, written out from the layout rules."""

    def __init__(self, n_species, n_g2, n_g3, n_g4, n_g5):
        self.S, self.n_g2, self.n_g3, self.n_g4, self.n_g5 = n_species, n_g2, n_g3, n_g4, n_g5
        self.B = 1 + n_g2 + n_g3
        self.P = n_g4 + n_g5
        self.F = self.S * self.B + self.S * (self.S + 1) // 2 * self.P

    def g1(self, t):
        return t * self.B

    def g2(self, t, k):
        return t * self.B + 1 + k

    def g3(self, t, k):
        return t * self.B + 1 + self.n_g2 + k

    def pair(self, a, b):
        a, b = min(a, b), max(a, b)
        return self.S * self.B + (a + b * (b + 1) // 2) * self.P

    def g4(self, a, b, k):
        return self.pair(a, b) + k

    def g5(self, a, b, k):
        return self.pair(a, b) + self.n_g4 + k


def layout_of(species, g2=(), g3=(), g4=(), g5=()):
    return Layout(len(species), len(g2), len(g3), len(g4), len(g5))


def triangle_rows(sides, species_index, n_species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """Rows of three isolated atoms from their side lengths alone (law of cosines).

    sides[i][j] is the distance between atoms i and j; species_index[i] the species of atom i.
    """
    lay = Layout(n_species, len(g2), len(g3), len(g4), len(g5))
    rows = np.zeros((3, lay.F))
    for i in range(3):
        neighbours = [j for j in range(3) if j != i and sides[i][j] <= r_cut]
        for j in neighbours:
            r, t = sides[i][j], species_index[j]
            f = fc(r, r_cut)
            rows[i, lay.g1(t)] += f
            for k, (eta, rs) in enumerate(g2):
                rows[i, lay.g2(t, k)] += math.exp(-eta * (r - rs) ** 2) * f
            for k, kappa in enumerate(g3):
                rows[i, lay.g3(t, k)] += math.cos(kappa * r) * f
        if len(neighbours) == 2:
            j, k = neighbours
            rj, rk, rjk = sides[i][j], sides[i][k], sides[j][k]
            cos = (rj * rj + rk * rk - rjk * rjk) / (2 * rj * rk)
            cos = min(1.0, max(-1.0, cos))
            tj, tk = species_index[j], species_index[k]
            for q, (eta, zeta, lam) in enumerate(g4):
                if rjk <= r_cut:
                    rows[i, lay.g4(tj, tk, q)] += (
                        2 * angular(zeta, lam, cos) * math.exp(-eta * (rj**2 + rk**2 + rjk**2))
                        * fc(rj, r_cut) * fc(rk, r_cut) * fc(rjk, r_cut)
                    )
            for q, (eta, zeta, lam) in enumerate(g5):
                rows[i, lay.g5(tj, tk, q)] += (
                    2 * angular(zeta, lam, cos) * math.exp(-eta * (rj**2 + rk**2)) * fc(rj, r_cut) * fc(rk, r_cut)
                )
    return rows


def brute_force_rows(structure, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """Every symmetry function summed over a plain search of periodic images."""
    lay = layout_of(species, g2, g3, g4, g5)
    index = {z: i for i, z in enumerate(species)}
    pairs = brute_force_pairs(structure, r_cut)
    n = len(structure)
    rows = np.zeros((n, lay.F))
    by_centre = [[] for _ in range(n)]
    for (i, j, shift), vec in pairs.items():
        if i == j and shift == (0, 0, 0):
            continue
        by_centre[i].append((index[int(structure.numbers[j])], np.asarray(vec, dtype=float)))
    for i in range(n):
        if not by_centre[i]:
            continue
        t = np.array([s for s, _ in by_centre[i]])
        v = np.array([vec for _, vec in by_centre[i]])
        r = np.linalg.norm(v, axis=1)
        f = fc(r, r_cut)
        for s in range(lay.S):
            sel = t == s
            rows[i, lay.g1(s)] = f[sel].sum()
            for k, (eta, rs) in enumerate(g2):
                rows[i, lay.g2(s, k)] = (np.exp(-eta * (r[sel] - rs) ** 2) * f[sel]).sum()
            for k, kappa in enumerate(g3):
                rows[i, lay.g3(s, k)] = (np.cos(kappa * r[sel]) * f[sel]).sum()
        keep = r > 0
        t, v, r, f = t[keep], v[keep], r[keep], f[keep]
        if len(r) < 2 or not (g4 or g5):
            continue
        j, k = np.triu_indices(len(r), 1)
        cos = np.clip(np.einsum("ij,ij->i", v[j], v[k]) / (r[j] * r[k]), -1.0, 1.0)
        rjk = np.linalg.norm(v[j] - v[k], axis=1)
        cols = np.array([lay.pair(a, b) for a, b in zip(t[j], t[k])], dtype=int)
        within = rjk <= r_cut
        for q, (eta, zeta, lam) in enumerate(g4):
            term = 2 * angular(zeta, lam, cos) * np.exp(-eta * (r[j] ** 2 + r[k] ** 2 + rjk**2))
            term = term * f[j] * f[k] * fc(rjk, r_cut)
            np.add.at(rows[i], cols[within] + q, term[within])
        for q, (eta, zeta, lam) in enumerate(g5):
            term = 2 * angular(zeta, lam, cos) * np.exp(-eta * (r[j] ** 2 + r[k] ** 2)) * f[j] * f[k]
            np.add.at(rows[i], cols + lay.n_g4 + q, term)
    return rows
