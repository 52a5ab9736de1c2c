"""Plain references for the matrix descriptors: Coulomb, sine and Ewald sum
matrices written directly from their definitions with numpy and scipy."""

import itertools

import numpy as np
from scipy.special import erfc

from conftest import Structure, from_fractional


def coulomb_reference(structure, exponent=2.4):
    z = structure.numbers.astype(float)
    d = np.linalg.norm(structure.positions[:, None, :] - structure.positions[None, :, :], axis=-1)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / d
    np.fill_diagonal(m, 0.5 * z ** exponent)
    return m


def sine_reference(structure, exponent=2.4):
    z = structure.numbers.astype(float)
    inv = np.linalg.inv(structure.cell)
    n = len(structure)
    m = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            if i == j:
                m[i, i] = 0.5 * z[i] ** exponent
                continue
            f = (structure.positions[i] - structure.positions[j]) @ inv
            v = np.sin(np.pi * f) ** 2 @ structure.cell
            norm = np.linalg.norm(v)
            m[i, j] = z[i] * z[j] / norm if norm > 1e-14 else 0.0
    return m


def lattice_box(cell, radius):
    """Integer triples covering every lattice vector t . cell with |t . cell| <= radius, plus one layer."""
    heights = 1.0 / np.linalg.norm(np.linalg.inv(cell), axis=0)
    reach = np.ceil(radius / heights).astype(int) + 1
    return np.array(list(itertools.product(*[range(-k, k + 1) for k in reach])), dtype=float)


def ewald_reference(structure, alpha, r_cut, g_cut):
    """Ewald sum matrix of point charges Z_i: plain sums over every lattice
    translation and every reciprocal vector within the cut-offs."""
    cell = structure.cell
    r = structure.positions
    z = structure.numbers.astype(float)
    n = len(structure)
    volume = abs(np.linalg.det(cell))
    recip = 2 * np.pi * np.linalg.inv(cell).T  # rows are b_k
    q = lattice_box(recip, g_cut) @ recip
    q2 = np.einsum("ij,ij->i", q, q)
    keep = (q2 > 1e-24) & (q2 <= g_cut ** 2)
    q, q2 = q[keep], q2[keep]
    weight = np.exp(-q2 / (4 * alpha ** 2)) / q2
    diff = r[None, :, :] - r[:, None, :]  # r_j - r_i
    phase = np.einsum("qc,ijc->ijq", q, diff)
    reciprocal = (4 * np.pi / volume) * np.einsum("q,ijq->ij", weight, np.cos(phase))
    translations = lattice_box(cell, r_cut + 2 * np.linalg.norm(r, axis=1).max() + 1.0) @ cell
    real = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            rho = np.linalg.norm(translations + r[i] - r[j], axis=1)
            rho = rho[(rho > 1e-8) & (rho <= r_cut)]
            real[i, j] = np.sum(erfc(alpha * rho) / rho)
    background = np.pi / (volume * alpha ** 2)
    phi = reciprocal + real - background
    phi[np.diag_indices(n)] = (0.5 * (np.diag(reciprocal) + np.diag(real)) - alpha / np.sqrt(np.pi)
                               - background / 2)
    return np.outer(z, z) * phi


def madelung_energy(matrix, numbers, charges):
    """E = sum_i phi_ii + sum_{i<j} q_i q_j phi_ij with phi_ij = M_ij / (Z_i Z_j)."""
    z = numbers.astype(float)
    phi = matrix / np.outer(z, z)
    q = np.asarray(charges, dtype=float)
    upper = np.triu(np.outer(q, q) * phi, k=1)
    return np.trace(phi) + upper.sum()


def cesium_chloride(a=4.12):
    return from_fractional([55, 17], [(0, 0, 0), (0.5, 0.5, 0.5)], np.eye(3) * a)


def dimer(z=(1, 1), distance=2.0, box=10.0):
    positions = np.array([[0.0, 0.0, 0.0], [distance, 0.0, 0.0]])
    return Structure(np.array(z, dtype=np.int32), positions, np.eye(3) * box)


def skewed(structure, rows=((1, 0, 0), (4, 1, 0), (3, 2, 1))):
    """The same crystal written with the cell vectors a_0, a_1 + 4 a_0, a_2 + 3 a_0 + 2 a_1."""
    u = np.array(rows, dtype=float)
    assert round(abs(np.linalg.det(u))) == 1
    return Structure(structure.numbers.copy(), structure.positions.copy(), u @ structure.cell)


def separated_norms(seed=5, n=6):
    """A molecule-like cluster in a big box whose Coulomb and sine rows have
    well separated norms (distinct species, irregular distances)."""
    rng = np.random.default_rng(seed)
    numbers = np.array([1, 6, 8, 16, 26, 53][:n], dtype=np.int32)
    positions = rng.uniform(0.0, 6.0, size=(n, 3)) + 2.0
    return Structure(numbers, positions, np.diag([11.0, 12.5, 13.0]))


def eigen_order_ok(row, expected_values, tol):
    """row holds the eigenvalues by descending magnitude (ties either way) and
    matches the expected multiset."""
    mags = np.abs(row)
    assert np.all(mags[:-1] >= mags[1:] - tol), row
    np.testing.assert_allclose(np.sort(row), np.sort(expected_values), atol=tol, rtol=0)


def sine_reference_reduced(structure, exponent=2.4):
    """The sine matrix with sin(pi f) taken after removing the nearest integer from f, so
    that numpy's sine sees arguments in [-pi/2, pi/2] and the result is near rounding."""
    z = structure.numbers.astype(float)
    f = (structure.positions[:, None, :] - structure.positions[None, :, :]) @ np.linalg.inv(structure.cell)
    s = np.sin(np.pi * (f - np.rint(f))) ** 2
    norm = np.linalg.norm(s @ structure.cell, axis=-1)
    with np.errstate(divide="ignore"):
        m = np.where(norm > 1e-14, np.outer(z, z) / norm, 0.0)
    np.fill_diagonal(m, 0.5 * z ** exponent)
    return m
