"""Radial bases for SOAP tests, built in Python from their definitions, and plain
reference implementations of the SOAP expansion and power spectrum."""

import numpy as np
import functools

from scipy.special import gamma, roots_legendre, sph_harm_y

import _descriptor_cpp as dc

SQRT2 = np.sqrt(2.0)


def inverse_sqrt(s):
    lam, v = np.linalg.eigh(s)
    return (v / np.sqrt(lam)) @ v.T


def gto_basis(r_cut, n_max, l_max, threshold=1e-3):
    """GTO primitives r^l exp(-alpha_n r^2) whose exponents decay to `threshold` at
    radii spread evenly over (0, r_cut], orthonormalised per l by the inverse
    square root of their overlap. Returns (alphas, betas) flat as the options want."""
    radii = r_cut * np.arange(1, n_max + 1) / n_max
    alpha = -np.log(threshold) / radii ** 2
    alphas = np.tile(alpha, l_max + 1)
    betas = []
    for l in range(l_max + 1):
        s_sum = alpha[:, None] + alpha[None, :]
        overlap = gamma(l + 1.5) / (2.0 * s_sum ** (l + 1.5))
        norm = np.sqrt(np.diag(overlap))
        betas.append(inverse_sqrt(overlap / np.outer(norm, norm)) / norm[None, :])
    return alphas, np.concatenate([b.ravel() for b in betas])


def gto_radial_functions(alphas, betas, n_max, l_max, r):
    """g_ln'(r) = sum_n beta_l[n', n] r^l exp(-alpha_ln r^2), shape (l_max+1, n_max, len(r))."""
    alphas = np.asarray(alphas).reshape(l_max + 1, n_max)
    betas = np.asarray(betas).reshape(l_max + 1, n_max, n_max)
    r = np.asarray(r, dtype=float)
    out = np.empty((l_max + 1, n_max, r.size))
    for l in range(l_max + 1):
        prim = r[None, :] ** l * np.exp(-alphas[l][:, None] * r[None, :] ** 2)
        out[l] = betas[l] @ prim
    return out


@functools.lru_cache(maxsize=None)
def gauss_legendre(n):
    """Nodes and weights on [-1, 1]."""
    x, w = roots_legendre(n)
    x.setflags(write=False)
    w.setflags(write=False)
    return x, w


def polynomial_basis(r_cut, n_max, n_grid=120):
    """(r_cut - r)^(n+2) on a Gauss-Legendre grid over [0, r_cut], orthonormalised
    with the weight r^2. Returns (grid, weights, values) flat as the options want."""
    x, w = gauss_legendre(n_grid)
    grid = 0.5 * r_cut * (x + 1.0)
    weights = 0.5 * r_cut * w
    prim = np.array([(r_cut - grid) ** (n + 2) for n in range(n_max)])
    # Gram-Schmidt in the weighted inner product, by QR of the weighted samples
    scale = np.sqrt(weights) * grid
    q, r = np.linalg.qr((prim * scale).T)
    values = (q / scale[:, None]).T * np.sign(np.diag(r))[:, None]
    return grid, weights, values.ravel()


def make_options(species, r_cut=4.0, n_max=4, l_max=3, sigma=0.5, basis="gto", compression=0,
                 inner_average=False, outer_average=False, species_weights=None, n_grid=120, **extra):
    o = dc.SoapOptions()
    o.species = list(species)
    o.r_cut = r_cut
    o.n_max = n_max
    o.l_max = l_max
    o.sigma = sigma
    o.compression = compression
    o.inner_average = inner_average
    o.outer_average = outer_average
    o.species_weights = list(species_weights) if species_weights is not None else [1.0] * len(species)
    if basis == "gto":
        o.radial_basis = 0
        alphas, betas = gto_basis(r_cut, n_max, l_max)
        o.alphas = list(alphas)
        o.betas = list(betas)
    else:
        o.radial_basis = 1
        grid, weights, values = polynomial_basis(r_cut, n_max, n_grid)
        o.radial_grid = list(grid)
        o.radial_weights = list(weights)
        o.radial_values = list(values)
    for key, value in extra.items():
        setattr(o, key, value)
    return o


def real_spherical_harmonics(l_max, directions):
    """Y_lm of unit vectors at index l*l + l + j, with the Condon-Shortley phase;
    j = -m goes with cos(m phi), j = +m with sin(m phi)."""
    d = np.atleast_2d(directions)
    theta = np.arctan2(np.hypot(d[:, 0], d[:, 1]), d[:, 2])
    phi = np.arctan2(d[:, 1], d[:, 0])
    out = np.zeros((len(d), (l_max + 1) ** 2))
    for l in range(l_max + 1):
        out[:, l * l + l] = sph_harm_y(l, 0, theta, phi).real
        for m in range(1, l + 1):
            y = sph_harm_y(l, m, theta, phi)  # includes (-1)^m
            out[:, l * l + l - m] = SQRT2 * y.real
            out[:, l * l + l + m] = SQRT2 * y.imag
    return out


def power_spectrum(coefficients, n_max, l_max, compression=0):
    """Reference power spectrum of coefficients c[species, n, lm] in the public column order."""
    c = np.asarray(coefficients)
    S = c.shape[0]
    lf = [np.pi * np.sqrt(8.0 / (2 * l + 1)) for l in range(l_max + 1)]
    sl = [slice(l * l, (l + 1) * (l + 1)) for l in range(l_max + 1)]
    row = []
    if compression == 1:
        tot = c[0]
        for l in range(l_max + 1):
            for a in range(n_max):
                for b in range(a, n_max):
                    row.append(lf[l] * tot[a, sl[l]] @ tot[b, sl[l]])
    elif compression == 2:
        tot = c.sum(axis=0)
        for s in range(S):
            for l in range(l_max + 1):
                for a in range(n_max):
                    for b in range(n_max):
                        row.append(lf[l] * c[s, a, sl[l]] @ tot[b, sl[l]])
    elif compression == 3:
        for s in range(S):
            for l in range(l_max + 1):
                for a in range(n_max):
                    for b in range(a, n_max):
                        row.append(lf[l] * c[s, a, sl[l]] @ c[s, b, sl[l]])
    else:
        for s in range(S):
            for t in range(s, S):
                for l in range(l_max + 1):
                    for a in range(n_max):
                        for b in range(a if s == t else 0, n_max):
                            row.append(lf[l] * c[s, a, sl[l]] @ c[t, b, sl[l]])
    return np.array(row)
