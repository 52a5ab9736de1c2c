"""MLIP-4 JSON potential files written for the tests, and plain references of
their radial bases and moments."""

import itertools
import json

import numpy as np
from scipy.special import eval_chebyt


def potential_text(basis_functions, radial=None, species_order=(0,), params=None, is_orth=False, hypers=None,
                   wrap=False, pot_key="PairDescriptorPot", extra_pot=None):
    radial = radial if radial is not None else ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0,
                                                                         "maxdist": 5.0}]
    pot = {"species_order": list(species_order), "radial_basis": radial,
           "params": list(params) if params is not None else [0.5] * 200}
    if hypers is not None:
        pot["hypers"] = hypers
    if extra_pot:
        pot.update(extra_pot)
    top = {pot_key: pot, "mtp_basis": {"is_orth": is_orth, "basis_functions": [list(b) for b in basis_functions]}}
    if wrap:
        top = ["MTP4", top]
    return json.dumps(top, indent=1)


def write(tmp_path, text, name="pot.json"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def chebyshev_basis(r, basis_size, mindist, maxdist):
    if r * r >= maxdist * maxdist:
        return np.zeros(basis_size)
    xi = (2 * r - (maxdist + mindist)) / (maxdist - mindist)
    return np.array([eval_chebyt(k, xi) * (r - maxdist) ** 2 for k in range(basis_size)])


def neighbours(positions, cell, centre, cutoff):
    """Vectors from atom `centre` to every other atom image within `cutoff`
    (plain search over enough images), with the neighbour index."""
    heights = np.abs(np.linalg.det(cell)) / np.linalg.norm(np.cross(np.roll(cell, -1, 0), np.roll(cell, -2, 0)),
                                                         axis=1)
    reach = np.ceil(cutoff / heights).astype(int) + 1
    out = []
    for n0 in range(-reach[0], reach[0] + 1):
        for n1 in range(-reach[1], reach[1] + 1):
            for n2 in range(-reach[2], reach[2] + 1):
                shift = np.array([n0, n1, n2]) @ cell
                for j, p in enumerate(positions):
                    v = p + shift - positions[centre]
                    r = np.linalg.norm(v)
                    if 0 < r <= cutoff:
                        out.append((j, v))
    return out


# ---- bases of the sizes moment tensor potentials use --------------------------------------------------
# The level of a tensor of radial index mu and rank nu is 2 + 4 mu + nu, that of a basis function the sum
# over its tensors; potentials take every scalar basis function up to a level, 28 for the largest.


def scalar_key(mu, edges):
    """The key of tensors of radial indices `mu` contracted along `edges` (pairs, repeated for a multiple
    contraction), every index contracted: the ranks are the degrees."""
    n = len(mu)
    matrix = [[0] * n for _ in range(n)]
    for i, j in edges:
        matrix[i][j] += 1
        matrix[j][i] += 1
        matrix[i][i] += 1
        matrix[j][j] += 1
    return list(mu) + [x for row in matrix for x in row]


def _rooted_form(adjacent, v, parent):
    return "(" + "".join(sorted(_rooted_form(adjacent, w, v) for w in adjacent[v] if w != parent)) + ")"


def trees(n):
    """Every tree of n tensors up to relabelling, as edge lists: the trees of n - 1 tensors with a leaf
    added anywhere, told apart by their smallest rooted form."""
    found = {"()": []}
    for size in range(2, n + 1):
        grown = {}
        for edges in found.values():
            for v in range(size - 1):
                new = edges + [(v, size - 1)]
                adjacent = [[] for _ in range(size)]
                for a, b in new:
                    adjacent[a].append(b)
                    adjacent[b].append(a)
                grown.setdefault(min(_rooted_form(adjacent, r, -1) for r in range(size)), new)
        found = grown
    return list(found.values())


def large_basis(level=28, connected=7, product=8, pair_rank=8):
    """Scalar basis functions up to `level`: every tree of up to `connected` tensors and every tree with one
    more contraction (a cycle or a double contraction), with every radial row the level allows; products
    of up to `product` scalars; pairs of tensors contracted up to `pair_rank` times. Tensors of rank R >= 2
    bring the leaf [mu, R - 2] that the z^2 rule needs. Tensor orders are not told apart: a function may
    come in several orders, which only adds work."""
    def radial_rows(n, spare):
        return [mu for mu in itertools.product(range(spare + 1), repeat=n) if sum(mu) <= spare]

    functions = set()
    for n in range(1, connected + 1):
        for edges in trees(n):
            base = 4 * n - 2  # 2 per tensor and 2 per contraction
            extra = [[]] + [[pair] for pair in itertools.combinations(range(n), 2)]
            for more in extra:
                lev = base + 2 * len(more)
                if lev <= level:
                    functions.update(tuple(scalar_key(mu, edges + more)) for mu in radial_rows(n, (level - lev) // 4))
    for k in range(2, product + 1):
        for mu in itertools.combinations_with_replacement(range(level // 4 + 1), k):
            if 2 * k + 4 * sum(mu) <= level:
                functions.add(tuple(scalar_key(mu, [])))
    for k in range(1, pair_rank + 1):
        for a in range(level // 4 + 1):
            for b in range(a, level // 4 + 1):
                if 4 + 2 * k + 4 * (a + b) <= level:
                    functions.add(tuple(scalar_key([a, b], [(0, 1)] * k)))
    leaves = set()
    for f in functions:
        n = int(round(((4 * len(f) + 1) ** 0.5 - 1) / 2))
        for i in range(n):
            rank = f[n + i * n + i]
            while rank >= 2:
                rank -= 2
                leaves.add((f[i], rank))
    return sorted(list(f) for f in functions) + [[mu, r] for mu, r in sorted(leaves)]
