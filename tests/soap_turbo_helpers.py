"""Options, plain references and the compression map for the SOAP-turbo tests."""

import numpy as np
from scipy import special

import _descriptor_cpp as dc

SQRT2 = 1.4142135623730951


def turbo_options(species=(11, 17), alpha_max=4, l_max=4, rcut_hard=5.0, rcut_soft=4.5, nf=4.0, sigma_r=0.5,
                  sigma_r_scaling=0.0, sigma_t=0.5, sigma_t_scaling=0.0, amplitude_scaling=1.0, central_weight=1.0,
                  radial_enhancement=0, basis=0, compression="", central_species=()):
    """A SoapTurboOptions record; per-species values may be given once for every species."""
    species = list(species)
    n = len(species)

    def per_species(v):
        return list(v) if np.ndim(v) else [v] * n

    o = dc.SoapTurboOptions()
    o.species = species
    o.alpha_max = [int(a) for a in per_species(alpha_max)]
    o.central_species = list(central_species)
    o.atom_sigma_r = [float(v) for v in per_species(sigma_r)]
    o.atom_sigma_r_scaling = [float(v) for v in per_species(sigma_r_scaling)]
    o.atom_sigma_t = [float(v) for v in per_species(sigma_t)]
    o.atom_sigma_t_scaling = [float(v) for v in per_species(sigma_t_scaling)]
    o.amplitude_scaling = [float(v) for v in per_species(amplitude_scaling)]
    o.central_weight = [float(v) for v in per_species(central_weight)]
    o.l_max, o.rcut_hard, o.rcut_soft, o.nf = l_max, rcut_hard, rcut_soft, nf
    o.radial_enhancement, o.basis, o.compression = radial_enhancement, basis, compression
    return o


def gauss_legendre(a, b, n=400):
    x, w = special.roots_legendre(n)  # no threaded BLAS behind it, unlike numpy's leggauss
    return 0.5 * (b - a) * (x + 1) + a, 0.5 * (b - a) * w


def polynomials(x, count):
    """The normalised polynomial functions sqrt(2k + 7) (1 - x)^(k + 3), one row each."""
    return np.array([np.sqrt(2 * k + 7) * (1 - x) ** (k + 3) for k in range(count)]).reshape(count, len(x))


def gaussian_function(x, g):
    return np.sqrt(2 / g) / np.pi ** 0.25 * np.exp(-x ** 2 / (2 * g * g))


def basis_functions(x, n, has_gaussian, g):
    rows = [polynomials(x, n - 1 if has_gaussian else n)]
    if has_gaussian:
        rows.append(gaussian_function(x, g)[None, :])
    return np.vstack(rows)


def reference_raw(r, rc, rcut_soft, nf, sigma_r, sigma_r_scaling, n, has_gaussian, amplitude_scaling=0.0,
                  enhancement=0, central_weight=None):
    """Radial integrals of one smeared density on the (not orthonormal) basis, by quadrature in
    reduced units: the Gaussian density of width f at e = r/rc, times the soft filter beyond d, times
    the amplitude (damping, centre weight, enhancement) over f."""
    e = r / rc
    d = rcut_soft / rc
    o = 1 - d
    f = sigma_r_scaling * e + sigma_r / rc
    a = 1 / f
    if amplitude_scaling:
        a *= (1 - 3 * e * e + 2 * e ** 3) ** amplitude_scaling
    if central_weight is not None:
        a *= central_weight
    if enhancement == 1:
        a *= np.sqrt(2 / np.pi) * f + e
    elif enhancement == 2:
        a *= 2 * np.sqrt(2 / np.pi) * f * e + e * e + f * f
    p = n - 1 if has_gaussian else n
    out = np.zeros(n)
    x, w = gauss_legendre(0.0, d)
    out[:p] = polynomials(x, p) @ (w * np.exp(-(x - e) ** 2 / (2 * f * f)))
    if d < 1 and d - e < 4 * f:
        x, w = gauss_legendre(d, 1.0)
        soft = np.exp(-(x - e) ** 2 / (2 * f * f)) * np.exp(-(x - d) ** 2 / (2 * (o / nf) ** 2))
        out[:p] += polynomials(x, p) @ (w * soft)
    if has_gaussian:
        g = sigma_r / rc
        x, w = gauss_legendre(0.0, e + 12 * f + 12 * g, 800)
        out[-1] = np.sum(w * gaussian_function(x, g) * np.exp(-(x - e) ** 2 / (2 * f * f)))
    return a * out


def compression_map(recipe, alpha_max, l_max):
    """The compression map written out as the recipe defines it: for each feature the list of
    (uncompressed index, weight), entries appended in uncompressed order (i, then j >= i, then l)."""
    n_radial = sum(alpha_max)
    n_l = l_max + 1
    pairs = [(i, j) for i in range(n_radial) for j in range(i, n_radial)]
    if recipe == "":
        return [[(t, 1.0)] for t in range(len(pairs) * n_l)]
    if recipe == "trivial":
        starts = set(np.cumsum([0] + list(alpha_max[:-1])).tolist())
        return [[(p * n_l + l, 1.0)] for p, (i, j) in enumerate(pairs) if i in starts or j in starts
                for l in range(n_l)]
    x, y = int(recipe[0]), int(recipe[2])
    n, s_count = alpha_max[0], len(alpha_max)

    def cls(i, d, e):
        return (i % n) % d + d * ((i // n) % e)

    if x != 1 and y != 1:
        d, e = (n if x == 2 else 1), (s_count if y == 2 else 1)
        classes = d * e
        features = [[] for _ in range(classes * (classes + 1) // 2 * n_l)]
        for p, (i, j) in enumerate(pairs):
            a, b = sorted((cls(i, d, e), cls(j, d, e)))
            for l in range(n_l):
                weight = SQRT2 if (i < j and a == b) else 1.0
                features[(a * (2 * classes - a + 1) // 2 + (b - a)) * n_l + l].append((p * n_l + l, weight))
        return features
    d1, e1 = (n if x >= 1 else 1), (s_count if y >= 1 else 1)
    d2, e2 = (n if x == 2 else 1), (s_count if y == 2 else 1)
    second = d2 * e2
    features = [[] for _ in range(d1 * e1 * second * n_l)]
    for p, (i, j) in enumerate(pairs):
        for l in range(n_l):
            if i == j:
                features[(cls(i, d1, e1) * second + cls(i, d2, e2)) * n_l + l].append((p * n_l + l, 1.0))
                continue
            fp = (cls(i, d1, e1) * second + cls(j, d2, e2)) * n_l + l
            fq = (cls(j, d1, e1) * second + cls(i, d2, e2)) * n_l + l
            if fp != fq:
                features[fp].append((p * n_l + l, 0.7071067811865475))
                features[fq].append((p * n_l + l, 0.7071067811865475))
            else:
                features[fp].append((p * n_l + l, SQRT2))
    return features


def apply_map(features, uncompressed_rows):
    out = np.zeros((uncompressed_rows.shape[0], len(features)))
    for t, entries in enumerate(features):
        for index, weight in entries:
            out[:, t] += weight * uncompressed_rows[:, index]
    return out


def normalized(rows):
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    return rows / np.where(norms < 1e-5, 1.0, norms)
