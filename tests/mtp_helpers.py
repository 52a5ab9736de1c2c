"""MLIP-2 potential texts written from the file format, and plain references for the MTP tests."""

import itertools

import numpy as np
from scipy.special import eval_chebyt

import _descriptor_cpp as dc

RTOL = 1e-12
ATOL = 1e-13


def mtp_options(species, potential_path="", min_dist=0.0, max_dist=5.0, radial_basis_size=4,
                radial_funcs_count=1, max_rank=2, num_threads=0):
    o = dc.MtpOptions()
    o.species = list(species)
    o.potential_path = str(potential_path)
    o.min_dist, o.max_dist = min_dist, max_dist
    o.radial_basis_size, o.radial_funcs_count = radial_basis_size, radial_funcs_count
    o.max_rank, o.num_threads = max_rank, num_threads
    return o


def builtin_width(S, F, B, R):
    c = S * F * B
    return c * (int(R / 2) + 1) + c * (R + 1) * (c + 1) // 2


# ---------------------------------------------------------------- MLIP-2 texts


def braces(values, fmt=None):
    """A brace list with ", " between the values; floats in their shortest exact form."""
    text = [repr(float(v)) if fmt is None else fmt.format(v) for v in values]
    return "{" + ", ".join(text) + "}"


def mlip2_text(species_count, min_dist, max_dist, coeffs, basic, times, mapping, basis_type="RBChebyshev",
               scaling_before=None, scaling_after=None, name="hand written", tag=None, moments_count=None):
    """An MLIP-2 potential as the format lays it out: coeffs[i][j] is a list of radial functions, each a
    list of radial_basis_size values; rows are (mu, a, b, c) and (i, j, mult, k)."""
    funcs = len(coeffs[0][0])
    size = len(coeffs[0][0][0])
    if moments_count is None:
        used = [len(basic) - 1] + [max(r[0], r[1], r[3]) for r in times] + list(mapping)
        moments_count = max(used) + 1
    lines = ["MTP", "version = 1.1.0", f"potential_name = {name.replace(' ', '_')}"]
    if scaling_before is not None:
        lines.append(f"scaling = {scaling_before!r}")
    lines.append(f"species_count = {species_count}")
    if tag is not None:
        lines.append(f"potential_tag = {tag}")
    lines.append(f"radial_basis_type = {basis_type}")
    if scaling_after is not None:
        lines.append(f"\tscaling = {scaling_after!r}")
    lines += [f"\tmin_dist = {min_dist!r}", f"\tmax_dist = {max_dist!r}", f"\tradial_basis_size = {size}",
              f"\tradial_funcs_count = {funcs}", "\tradial_coeffs"]
    for i in range(species_count):
        for j in range(species_count):
            lines.append(f"\t\t{i}-{j}")
            lines += ["\t\t\t" + braces(mu) for mu in coeffs[i][j]]
    lines += [f"alpha_moments_count = {moments_count}", f"alpha_index_basic_count = {len(basic)}",
              "alpha_index_basic = " + braces([braces(r, "{}") for r in basic], "{}"),
              f"alpha_index_times_count = {len(times)}",
              "alpha_index_times = " + braces([braces(r, "{}") for r in times], "{}"),
              f"alpha_scalar_moments = {len(mapping)}",
              "alpha_moment_mapping = " + braces(mapping, "{}")]
    return "\n".join(lines) + "\n"


def random_coeffs(species_count, funcs, size, seed=1):
    rng = np.random.default_rng(seed)
    return [[[list(rng.uniform(-1, 1, size)) for _ in range(funcs)] for _ in range(species_count)]
            for _ in range(species_count)]


def invariant_recipe(funcs):
    """Basic moments of rank 0, 1 and 2 for every radial function and times rows that contract them into
    true scalars: m0_mu, sum_d m_mu,d m_nu,d and sum_ab m_mu,ab m_nu,ab (off-diagonal terms with mult 2).
    Returns (basic, times, mapping)."""
    rank1 = [(1, 0, 0), (0, 1, 0), (0, 0, 1)]
    rank2 = [(2, 0, 0, 1), (0, 2, 0, 1), (0, 0, 2, 1), (1, 1, 0, 2), (1, 0, 1, 2), (0, 1, 1, 2)]
    basic, where = [], {}
    for mu in range(funcs):
        for abc in [(0, 0, 0)] + rank1 + [r[:3] for r in rank2]:
            where[(mu, abc)] = len(basic)
            basic.append((mu,) + abc)
    times, mapping = [], [where[(mu, (0, 0, 0))] for mu in range(funcs)]
    k = len(basic)
    for mu, nu in itertools.combinations_with_replacement(range(funcs), 2):
        for d in rank1:
            times.append((where[(mu, d)], where[(nu, d)], 1, k))
        mapping.append(k)
        k += 1
        for a, b, c, mult in rank2:
            times.append((where[(mu, (a, b, c))], where[(nu, (a, b, c))], mult, k))
        mapping.append(k)
        k += 1
    # A product of two contractions: still a scalar, and later rows see earlier results.
    times.append((mapping[funcs], mapping[funcs + 1], 3, k))
    mapping.append(k)
    return basic, times, mapping


def write(tmp_path, text, name="pot.mtp"):
    path = tmp_path / name
    path.write_text(text)
    return path


# ---------------------------------------------------------------- references


def centre_pairs(structure, cutoff):
    """Per atom: list of (neighbour, vector) from build_neighbor_graph, without the self pair."""
    rows, neighbors, shifts, vectors, _ = dc.build_neighbor_graph(structure.numbers, structure.positions,
                                                                  structure.cell, np.ones(3, np.int32), cutoff)
    out = []
    for i in range(len(structure)):
        pairs = []
        for p in range(rows[i], rows[i + 1]):
            if neighbors[p] == i and not shifts[p].any():
                continue
            pairs.append((int(neighbors[p]), vectors[p]))
        out.append(pairs)
    return out


def builtin_channels(structure, species, min_dist, max_dist, F, B):
    """Per atom: list of (g over the c channels, unit vector) for the pairs inside [min_dist, max_dist]."""
    index = {z: k for k, z in enumerate(species)}
    S = len(species)
    out = []
    for i, pairs in enumerate(centre_pairs(structure, max_dist)):
        items = []
        for j, v in pairs:
            r = np.linalg.norm(v)
            if r < min_dist or r > max_dist:
                continue
            t = (r - min_dist) / (max_dist - min_dist)
            fc = ((np.cos(np.pi * t) + 1) / 2) ** 2
            g = np.zeros(S * F * B)
            for p in range(F):
                for k in range(B):
                    g[(index[structure.numbers[j]] * F + p) * B + k] = t ** p * fc * eval_chebyt(k, 2 * t - 1)
            items.append((g, v / r))
        out.append(items)
    return out


def builtin_reference(structure, species, min_dist, max_dist, F, B, R):
    """Rows written from the descriptor's definition with full numpy tensors."""
    rows = []
    for items in builtin_channels(structure, species, min_dist, max_dist, F, B):
        c = len(species) * F * B
        moments = []
        for rank in range(R + 1):
            m = np.zeros((c,) + (3,) * rank)
            for g, u in items:
                t = np.ones(())
                for _ in range(rank):
                    t = np.multiply.outer(t, u)
                m += np.multiply.outer(g, t)
            moments.append(m)
        row = []
        for ch in range(c):
            for h in range(R // 2 + 1):
                t = moments[2 * h][ch]
                for _ in range(h):
                    t = np.trace(t, axis1=0, axis2=1)
                row.append(float(t))
        for L in range(R + 1):
            m = moments[L].reshape(c, -1)
            for a in range(c):
                for b in range(a, c):
                    row.append(float(m[a] @ m[b]))
        rows.append(row)
    return np.array(rows)


def mlip2_reference(structure, species, text_fields):
    """MLIP-2 rows from the definition, Chebyshev polynomials from SciPy. text_fields is a dict with
    species_count, min_dist, max_dist, coeffs, basic, times, mapping, basis_type and scaling."""
    f = text_fields
    index = {z: k for k, z in enumerate(species)}
    r_min, r_max = f["min_dist"], f["max_dist"]
    n_moments = max([len(f["basic"]) - 1] + [max(r[0], r[1], r[3]) for r in f["times"]] + list(f["mapping"])) + 1
    rows = []
    for i, pairs in enumerate(centre_pairs(structure, r_max)):
        m = np.zeros(n_moments)
        si = index[structure.numbers[i]]
        for j, vec in pairs:
            r = np.linalg.norm(vec)
            if r > r_max:
                continue
            rr = max(r_min, r) if f["basis_type"] == "RBChebyshev_repuls" else r
            xi = (2 * rr - (r_max + r_min)) / (r_max - r_min)
            coeffs = f["coeffs"][si][index[structure.numbers[j]]]
            q = np.array([eval_chebyt(k, xi) for k in range(len(coeffs[0]))]) * (rr - r_max) ** 2 * f["scaling"]
            v = [np.dot(c, q) for c in coeffs]
            for n, (mu, a, b, c) in enumerate(f["basic"]):
                m[n] += vec[0] ** a * vec[1] ** b * vec[2] ** c * v[mu] / r ** (a + b + c)
        for a, b, mult, k in f["times"]:
            m[k] += mult * m[a] * m[b]
        rows.append([1.0] + [m[t] for t in f["mapping"]])
    return np.array(rows)
