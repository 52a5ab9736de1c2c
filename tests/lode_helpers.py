"""Plain NumPy / SciPy / mpmath references for the LODE expansion tests."""

import itertools

import mpmath
import numpy as np
from scipy.special import spherical_jn, sph_harm_y


def real_harmonics(directions, max_angular):
    """(P, L1^2) real spherical harmonics without the Condon-Shortley phase, from SciPy."""
    d = np.asarray(directions, dtype=float)
    theta = np.arccos(np.clip(d[:, 2], -1.0, 1.0))
    phi = np.arctan2(d[:, 1], d[:, 0])
    out = np.zeros((len(d), (max_angular + 1) ** 2))
    for l in range(max_angular + 1):
        out[:, l * l + l] = sph_harm_y(l, 0, theta, phi).real
        for m in range(1, l + 1):
            y = sph_harm_y(l, m, theta, phi)
            out[:, l * l + l + m] = np.sqrt(2.0) * (-1) ** m * y.real
            out[:, l * l + l - m] = np.sqrt(2.0) * (-1) ** m * y.imag
    return out


class QuadratureBasis:
    """GTO functions r^n exp(-r^2 / (2 sigma_n^2)), sigma_n = max(1, sqrt(n)) radius / R1,
    each normalised with weight r^2 and then made orthonormal by S^(-1/2), all by quadrature."""

    def __init__(self, max_radial, radius, r_max=60.0, points=40001):
        self.r = np.linspace(0.0, r_max, points)
        self.weights = np.full(points, 2.0)
        self.weights[1::2] = 4.0
        self.weights[0] = self.weights[-1] = 1.0
        self.weights *= (self.r[1] - self.r[0]) / 3.0  # Simpson
        n_count = max_radial + 1
        g = []
        for n in range(n_count):
            sigma = max(1.0, np.sqrt(n)) * radius / n_count
            f = self.r**n * np.exp(-self.r**2 / (2 * sigma**2))
            f /= np.sqrt(self.integrate(f * f))
            g.append(f)
        g = np.array(g)
        overlap = np.array([[self.integrate(a * b) for b in g] for a in g])
        vals, vecs = np.linalg.eigh(overlap)
        inv_sqrt = vecs @ np.diag(vals**-0.5) @ vecs.T
        self.functions = inv_sqrt.T @ g  # row j: orthonormal function j

    def integrate(self, f):
        return np.sum(self.weights * self.r**2 * f)

    def plane_wave_integrals(self, k, l):
        """R_l,j(k) = integral r^2 phi_j(r) j_l(k r) dr, one value per j."""
        jl = spherical_jn(l, k * self.r)
        return np.array([self.integrate(phi * jl) for phi in self.functions])


def smeared_kernel(p, k, density_width):
    """Fourier kernel of the Gaussian-smeared 1/r^p: the incomplete-Gamma closed form,
    (2 s^2)^((3-p)/2) pi^1.5 / Gamma(p/2) x^((p-3)/2) Gamma((3-p)/2, x), x = k^2 s^2 / 2."""
    s = mpmath.mpf(density_width)
    x = mpmath.mpf(k) ** 2 * s**2 / 2
    a = mpmath.mpf(3 - p) / 2
    value = (2 * s**2) ** a * mpmath.pi**1.5 / mpmath.gamma(mpmath.mpf(p) / 2) * x ** (-a) * mpmath.gammainc(a, x)
    return float(value)


def all_reciprocal_vectors(cell, k_cutoff):
    """Every reciprocal lattice vector with 0 < |k| < k_cutoff (both k and -k), by a plain box search."""
    recip = 2 * np.pi * np.linalg.inv(np.asarray(cell, dtype=float)).T
    reach = [int(np.ceil(k_cutoff * np.linalg.norm(a) / (2 * np.pi))) + 1 for a in cell]
    out = []
    for h, j, i in itertools.product(*[range(-n, n + 1) for n in reach]):
        k = h * recip[0] + j * recip[1] + i * recip[2]
        if 0 < k @ k < k_cutoff**2:
            out.append(k)
    return np.array(out).reshape(-1, 3)


def lode_reference(structure, species, density_width, max_radial, max_angular, k_cutoff, exponent, radial_radius):
    """Rows of kind 4, written as the full-space sum
        c[i][w][l m n] = sum_k (4 pi / V) G(k) Y_lm(k^) R_ln(|k|) Re[ i^l sum_{j in w} exp(-i k.(r_j - r_i)) ],
    with the basis and plane-wave integrals by quadrature and the harmonics from SciPy."""
    n_species = len(species)
    r1, l1 = max_radial + 1, max_angular + 1
    m_size = l1 * l1 * r1
    kvecs = all_reciprocal_vectors(structure.cell, k_cutoff)
    norms = np.linalg.norm(kvecs, axis=1)
    volume = abs(np.linalg.det(structure.cell))
    basis = QuadratureBasis(max_radial, radial_radius)
    radial = {}
    for kn in np.unique(np.round(norms, 12)):
        radial[kn] = np.array([basis.plane_wave_integrals(kn, l) for l in range(l1)])
    rad = np.array([radial[kn] for kn in np.round(norms, 12)])  # (P, L1, R1)
    ylm = real_harmonics(kvecs / norms[:, None], max_angular)  # (P, L1^2)
    g = np.array([smeared_kernel(exponent, kn, density_width) for kn in norms]) * 4 * np.pi / volume
    index = {z: s for s, z in enumerate(species)}
    atom_species = np.array([index[z] for z in structure.numbers])
    out = np.zeros((len(structure), n_species * n_species * m_size))
    for i in range(len(structure)):
        d = structure.positions - structure.positions[i]
        waves = np.exp(-1j * d @ kvecs.T)  # (atoms, P)
        for w in range(n_species):
            sfac = waves[atom_species == w].sum(axis=0)
            for l in range(l1):
                a = (1j**l * sfac).real * g
                for m in range(-l, l + 1):
                    for n in range(r1):
                        col = atom_species[i] * n_species * m_size + w * m_size + (l * l + l + m) * r1 + n
                        out[i, col] = np.sum(a * ylm[:, l * l + l + m] * rad[:, l, n])
    return out


def lode_reference_large(structure, species, density_width, max_radial, max_angular, k_cutoff, exponent, radial_radius):
    """The same full-space sum as lode_reference, vectorised through the structure factors
    S_w(k) = sum_{j in w} exp(-i k.r_j), for structures with many atoms and few vectors."""
    n_species = len(species)
    r1, l1 = max_radial + 1, max_angular + 1
    m_size = l1 * l1 * r1
    kvecs = all_reciprocal_vectors(structure.cell, k_cutoff)
    norms = np.linalg.norm(kvecs, axis=1)
    volume = abs(np.linalg.det(structure.cell))
    basis = QuadratureBasis(max_radial, radial_radius)
    shells, shell_of = np.unique(np.round(norms, 12), return_inverse=True)
    rad = np.array([[basis.plane_wave_integrals(kn, l) for l in range(l1)] for kn in shells])[shell_of]
    ylm = real_harmonics(kvecs / norms[:, None], max_angular)
    g = np.array([smeared_kernel(exponent, kn, density_width) for kn in shells])[shell_of] * 4 * np.pi / volume
    index = {z: s for s, z in enumerate(species)}
    atom_species = np.array([index[z] for z in structure.numbers])
    waves = np.exp(-1j * structure.positions @ kvecs.T)  # (atoms, P)
    out = np.zeros((len(structure), n_species, n_species, l1 * l1, r1))
    for w in range(n_species):
        pair = np.conj(waves) * waves[atom_species == w].sum(axis=0)  # sum_j exp(-i k.(r_j - r_i)), (atoms, P)
        for l in range(l1):
            a = (1j**l * pair).real * g
            for m in range(-l, l + 1):
                lm = l * l + l + m
                out[:, :, w, lm, :] = 0.0
                values = a @ (ylm[:, lm, None] * rad[:, l, :])  # (atoms, R1)
                out[np.arange(len(structure)), atom_species, w, lm, :] = values
    return out.reshape(len(structure), n_species * n_species * m_size)
