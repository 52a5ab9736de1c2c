"""MLIP-4 potential files: the reader's checks, the contraction tree, the moment
tables and the descriptor rows (internal routines, through the test extension)."""

import itertools
import json
import os
import re

import numpy as np
import pytest

from mlip4_helpers import chebyshev_basis, large_basis, neighbours, potential_text, scalar_key, write

t = pytest.importorskip("_descriptor_cpp_testing")

CHEB = ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0, "maxdist": 5.0}]


def read(tmp_path, **kwargs):
    return t.mlip4_read(write(tmp_path, potential_text(**kwargs)))


def refused(tmp_path, message, text=None, error=ValueError, **kwargs):
    path = write(tmp_path, text if text is not None else potential_text(**kwargs))
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        t.mlip4_read(path)


# ---- the file, key by key ---------------------------------------------------

def test_object_and_class_object_forms_read_the_same(tmp_path):
    plain = read(tmp_path, basis_functions=[[0, 0]])
    wrapped = read(tmp_path, basis_functions=[[0, 0]], wrap=True)
    lower = read(tmp_path, basis_functions=[[0, 0]], pot_key="pair_descriptor_pot")
    assert plain == wrapped == lower
    assert plain["species_count"] == 1 and plain["radial_funcs_count"] == 1 and plain["basis_size"] == 3
    assert plain["coeff_scale"] == 1.0 and plain["selected_moments"] == [0]


def test_upper_case_potential_key_wins(tmp_path):
    pot_upper = json.loads(potential_text([[0, 0]], species_order=[7]))
    pot_upper["pair_descriptor_pot"] = dict(pot_upper["PairDescriptorPot"], species_order=[1, 2])
    assert t.mlip4_read(write(tmp_path, json.dumps(pot_upper)))["species_order"] == [7]


HYPERS = [(None, 1.0), ([], 1.0), ([2.0, "x"], 2.0)]


@pytest.mark.parametrize("hypers,scale", HYPERS, ids=["absent", "empty", "first-of-two"])
def test_hypers_give_the_coefficient_scale(tmp_path, hypers, scale):
    assert read(tmp_path, basis_functions=[[0, 0]], hypers=hypers)["coeff_scale"] == scale


def test_damped_van_der_waals_defaults(tmp_path):
    m = read(tmp_path, basis_functions=[[0, 0]], radial=["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 6.0}])
    assert m["damping_params"] == [-0.33528, 2.86229, 1.001, 1.452]
    assert m["mindist"] == 0.0 and m["maxdist"] == 6.0 and m["recurrence_coeffs"] == []


def test_cinf_set_up(tmp_path):
    m = read(tmp_path, basis_functions=[[0, 0]], radial=["RadialBasisCinf", {"basis_size": 1, "mindist": 1.0,
                                                                               "maxdist": 5.0}])
    q = 0.2
    theta = np.arccos(1.25 * q)
    series = [6.598475130317484, -4.486925113119175, 0.7496714847137209, -0.08441513980264906,
              0.006887063375835999, -0.00047838567375194243, 2.2093325830418913e-05]
    approx = sum(c * np.cos(2 * m_ * theta) for m_, c in enumerate(series))
    assert m["cinf_norm"] == pytest.approx(approx, rel=1e-6)
    assert m["cinf_exponent"] == pytest.approx(-2 * (1 - q * q))
    assert m["basis_limit_sq"] == pytest.approx((49 + q) * 25 / 50)


def test_van_der_waals_table_rows(tmp_path):
    m = read(tmp_path, basis_functions=[[0, 0]], radial=["RadialBasisVdw", {"basis_size": 3, "mindist": 1.5,
                                                                              "maxdist": 5.0}])
    assert m["recurrence_coeffs"][1] == [8.872487187883284, -0.5422673965908963, 0.0]
    assert m["basis_limit_sq"] == pytest.approx(1.5 * 1.5 * 1.02)


def test_basis_functions_sorted_without_duplicates(tmp_path):
    m = read(tmp_path, basis_functions=[[1, 0], [0, 0], [0, 0], [0, 1, 1, 0, 0, 2], [1, 0, 2, 0, 0, 1]])
    # equal keys merge; the same function with its tensors in another order stays
    assert m["basis_functions"] == [[0, 0], [1, 0], [0, 1, 1, 0, 0, 2], [1, 0, 2, 0, 0, 1]]


def test_params_length_is_exact(tmp_path):
    functions = [[0, 0], [1, 0]]
    full = read(tmp_path, basis_functions=functions, species_order=[0, 1])
    needed = 2 * 2 * full["radial_funcs_count"] * 3 + 2 + len(full["selected_moments"])
    read(tmp_path, basis_functions=functions, species_order=[0, 1], params=[0.1] * needed)
    refused(tmp_path, "MLIP-4 MTP params is shorter than the parsed descriptor basis", basis_functions=functions,
            species_order=[0, 1], params=[0.1] * (needed - 1))


# Radial indices that the params cannot cover are refused before anything is sized from them (the moment
# scratch, the tables, the dependency test). Without species no radial index is covered.
CHEB1 = ["RadialBasisChebyshev", {"basis_size": 1, "mindist": 1.0, "maxdist": 5.0}]
UNCOVERED = [
    ("largest index, is_orth", dict(basis_functions=[[2**31 - 1, 2**31 - 1, 0, 0, 0, 0]], radial=CHEB1,
                                    params=[0.5], is_orth=True)),
    # the lower-rank leaf that [0, 2] lacks would be refused when the tables are built: the index comes first
    ("index before the tables", dict(basis_functions=[[50_000_000, 50_000_000, 0, 0, 0, 0], [0, 2]],
                                     radial=CHEB1, params=[0.5], is_orth=True)),
    ("no species", dict(basis_functions=[[2_000_000_000, 0]], species_order=[], params=[0.5])),
    ("no species, index 0", dict(basis_functions=[[0, 0]], species_order=[])),
]


@pytest.mark.parametrize("kwargs", [c[1] for c in UNCOVERED], ids=[c[0] for c in UNCOVERED])
def test_radial_indices_beyond_the_params_are_refused_first(tmp_path, kwargs):
    refused(tmp_path, "MLIP-4 MTP params is shorter than the parsed descriptor basis", **kwargs)


def mutated(change):
    doc = json.loads(potential_text([[0, 0]]))
    change(doc)
    return json.dumps(doc)


def pot(doc):
    return doc["PairDescriptorPot"]


def radial(doc):
    return pot(doc)["radial_basis"][1]


MUTATIONS = [
    ("trailing", potential_text([[0, 0]]) + " x", "invalid MLIP-4 JSON at byte {end}: trailing characters"),
    ("three-element top", json.dumps(["a", {}, {}]), "MLIP-4 potential JSON must be an object or [class, object]"),
    ("two objects", json.dumps([{}, {}]), "MLIP-4 potential JSON must be an object or [class, object]"),
    ("number top", "3", "MLIP-4 potential JSON must be an object or [class, object]"),
    ("no potential", json.dumps({"mtp_basis": {}}), "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    ("no basis", mutated(lambda d: d.pop("mtp_basis")), "MLIP-4 JSON is missing key 'mtp_basis'"),
    ("no species", mutated(lambda d: pot(d).pop("species_order")), "MLIP-4 JSON is missing key 'species_order'"),
    ("species 1.5", mutated(lambda d: pot(d).update(species_order=[1.5])), "MLIP-4 JSON value is not an integer"),
    ("species not array", mutated(lambda d: pot(d).update(species_order=3)), "MLIP-4 JSON value is not an array"),
    ("params string", mutated(lambda d: pot(d).update(params=[1, "a"])), "MLIP-4 JSON value is not a finite number"),
    ("params not array", mutated(lambda d: pot(d).update(params={})), "MLIP-4 JSON value is not an array"),
    ("hypers string", mutated(lambda d: pot(d).update(hypers=["a"])), "MLIP-4 JSON value is not a finite number"),
    ("hypers not array", mutated(lambda d: pot(d).update(hypers=2.0)), "MLIP-4 JSON value is not an array"),
    ("radial one element", mutated(lambda d: pot(d).update(radial_basis=["RadialBasisChebyshev"])),
     "invalid MLIP-4 radial_basis JSON"),
    ("radial class number", mutated(lambda d: pot(d)["radial_basis"].__setitem__(0, 3)),
     "MLIP-4 JSON value is not a string"),
    ("no basis size", mutated(lambda d: radial(d).pop("basis_size")), "MLIP-4 JSON is missing key 'basis_size'"),
    ("basis size 22", mutated(lambda d: radial(d).update(basis_size=22)), "invalid MLIP-4 radial basis parameters"),
    ("basis size 0", mutated(lambda d: radial(d).update(basis_size=0)), "invalid MLIP-4 radial basis parameters"),
    ("mindist = maxdist", mutated(lambda d: radial(d).update(mindist=5.0)), "invalid MLIP-4 radial basis parameters"),
    ("negative mindist", mutated(lambda d: radial(d).update(mindist=-1.0)), "invalid MLIP-4 radial basis parameters"),
    ("mindist string", mutated(lambda d: radial(d).update(mindist="1")), "MLIP-4 JSON value is not a finite number"),
    ("unknown class", mutated(lambda d: pot(d)["radial_basis"].__setitem__(0, "RadialBasisX")),
     "unsupported native MLIP-4 radial basis JSON class"),
    ("unknown class, bad mindist",
     mutated(lambda d: (pot(d)["radial_basis"].__setitem__(0, "RadialBasisX"), radial(d).update(mindist=9.0))),
     "invalid MLIP-4 radial basis parameters"),
    ("vdw mindist 0", mutated(lambda d: (pot(d)["radial_basis"].__setitem__(0, "RadialBasisVdw"),
                                         radial(d).update(mindist=0.0))), "RadialBasisVdw requires mindist > 0"),
    ("cinf size 2", mutated(lambda d: (pot(d)["radial_basis"].__setitem__(0, "RadialBasisCinf"),
                                       radial(d).update(basis_size=2))),
     "RadialBasisCinf basis_size above 1 is not supported"),
    ("cinf q above 0.8", mutated(lambda d: (pot(d)["radial_basis"].__setitem__(0, "RadialBasisCinf"),
                                            radial(d).update(basis_size=1, mindist=4.5))),
     "invalid MLIP-4 radial basis parameters"),
    ("damped size 3", mutated(lambda d: pot(d).update(radial_basis=["RadialBasisVdwDamped",
                                                                    {"basis_size": 3, "cutoff": 5.0}])),
     "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    ("damped one param", mutated(lambda d: pot(d).update(radial_basis=["RadialBasisVdwDamped",
                                                                       {"basis_size": 1, "cutoff": 5.0,
                                                                        "params": [1.0]}])),
     "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    ("damped no cutoff", mutated(lambda d: pot(d).update(radial_basis=["RadialBasisVdwDamped", {"basis_size": 1}])),
     "MLIP-4 JSON is missing key 'cutoff'"),
    ("damped params not array", mutated(lambda d: pot(d).update(
        radial_basis=["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 5.0, "params": 1.0}])),
     "MLIP-4 JSON value is not an array"),
    ("is_orth number", mutated(lambda d: d["mtp_basis"].update(is_orth=1)), "MLIP-4 JSON value is not a boolean"),
    ("functions not array", mutated(lambda d: d["mtp_basis"].update(basis_functions={})),
     "MLIP-4 JSON value is not an array"),
    ("entry not array", mutated(lambda d: d["mtp_basis"].update(basis_functions=[3])),
     "MLIP-4 mtp_basis entry must be an integer array"),
    ("entry 2.5", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, 2.5]])),
     "MLIP-4 JSON value is not an integer"),
    ("entry string", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, "1"]])),
     "MLIP-4 JSON value is not a finite number"),
    ("nonsquare", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, 0, 0]])),
     "MLIP-4 basis function has a nonsquare tensor matrix"),
    ("empty entry", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[]])),
     "MLIP-4 basis function has a nonsquare tensor matrix"),
    ("negative", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, -1]])),
     "MLIP-4 basis function contains a negative index"),
    ("asymmetric", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, 0, 1, 1, 0, 1]])),
     "MLIP-4 basis function has an invalid tensor matrix"),
    ("contractions above rank", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, 0, 1, 2, 2, 1]])),
     "MLIP-4 basis function has an invalid tensor matrix"),
    ("eleven tensors", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0] * 11 + [0] * 121])),
     "MLIP-4 basis exceeds supported size"),
    ("rank 13", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, 13]])),
     "MLIP-4 basis exceeds supported size"),
    ("thirteen contractions", mutated(lambda d: d["mtp_basis"].update(basis_functions=[[0, 0, 13, 13, 13, 13]])),
     "MLIP-4 basis exceeds supported size"),
]


@pytest.mark.parametrize("text,message", [m[1:] for m in MUTATIONS], ids=[m[0] for m in MUTATIONS])
def test_file_mutations_and_their_messages(tmp_path, text, message):
    refused(tmp_path, message.format(end=len(text) - 1), text=text)


def test_missing_file(tmp_path):
    path = str(tmp_path / "absent.json")
    with pytest.raises(ValueError, match=f"^cannot open MLIP-4 JSON potential '{re.escape(path)}'$"):
        t.mlip4_read(path)


def test_paths_that_cannot_be_read(tmp_path):
    # a directory opens but cannot be read; path bytes that are not UTF-8 stand escaped in the message
    with pytest.raises(ValueError) as err:
        t.mlip4_read(str(tmp_path))
    assert str(err.value) == f"cannot open MLIP-4 JSON potential '{tmp_path}'"
    with pytest.raises(ValueError) as err:
        t.mlip4_read(os.fsencode(tmp_path) + b"/\xff.json")
    assert str(err.value) == f"cannot open MLIP-4 JSON potential '{tmp_path}/\\xff.json'"


def test_json_errors_carry_their_offset(tmp_path):
    refused(tmp_path, "invalid MLIP-4 JSON at byte 3: expected a number", text="[1,]")


# ---- the contraction tree ---------------------------------------------------

def nodes_by_key(model):
    return {tuple(n["key"]): n for n in model["nodes"]}


def test_canonical_order_of_a_key():
    assert t.mlip4_canonicalize([1, 0, 2, 0, 0, 3], 2) == ([0, 1, 3, 0, 0, 2], [1, 0])
    key, perm = t.mlip4_canonicalize([2, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3], 3)
    assert key[:3] == [0, 1, 2] and perm == [2, 1, 0]


def brute_force_canonical(key, n):
    """The first permutation, in lexicographic order, whose permuted key is the smallest."""
    mu, matrix = key[:n], [key[n + i * n:n + (i + 1) * n] for i in range(n)]
    best = None
    for p in itertools.permutations(range(n)):
        permuted = [mu[i] for i in p] + [matrix[i][j] for i in p for j in p]
        if best is None or permuted < best[0]:
            best = (permuted, list(p))
    return best


def random_key(rng, n):
    """A symmetric key whose tensors come from few kinds, so that twins (tensors that swapping leaves the
    key as it is) and tied orders are common."""
    kinds = rng.integers(0, 3, n)
    mu = [int(k % 2) for k in kinds]
    links = rng.integers(0, 2, (3, 3))
    matrix = [[0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            matrix[i][j] = matrix[j][i] = int(links[min(kinds[i], kinds[j]), max(kinds[i], kinds[j])]
                                              * rng.integers(0, 2 if rng.random() < 0.3 else 1, endpoint=True))
        matrix[i][i] = sum(matrix[i]) + int(rng.integers(0, 2))
    return mu + [x for row in matrix for x in row]


def test_canonical_order_is_the_first_order_of_the_smallest_key():
    rng = np.random.default_rng(42)
    for _ in range(300):
        n = int(rng.integers(1, 7))
        key = random_key(rng, n)
        assert t.mlip4_canonicalize(key, n) == tuple(brute_force_canonical(key, n)), key
    # identical tensors; a chain whose two ends are twins; rings, whose rotations are not twin swaps
    assert t.mlip4_canonicalize([0] * 5 + [0] * 25, 5) == ([0] * 30, [0, 1, 2, 3, 4])
    chain = [1, 0, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1]
    keys = [(chain, 3)]
    for n in (4, 5, 6):
        ring = [[2 if i == j else int((i - j) % n in (1, n - 1)) for j in range(n)] for i in range(n)]
        keys.append(([0] * n + [x for row in ring for x in row], n))
        keys.append(([1] + [0] * (n - 1) + [x for row in ring for x in row], n))
    for key, n in keys:
        assert t.mlip4_canonicalize(key, n) == tuple(brute_force_canonical(key, n)), key


def test_two_tensors_split_into_their_leaves(tmp_path):
    m = read(tmp_path, basis_functions=[[3, 1, 1, 1, 1, 1]])
    node = nodes_by_key(m)[(3, 1, 1, 1, 1, 1)]
    assert node["split_mask"] == [0, 1]
    assert node["left"] == [3, 1] and node["right"] == [1, 1]     # a cut contraction keeps the leaf's rank
    assert m["radial_funcs_count"] == 4


def test_split_cuts_fewest_contractions(tmp_path):
    # contractions only between tensors 0 and 1: mask [0, 0, 1] cuts none
    m = read(tmp_path, basis_functions=[[0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 2], [1, 0]])
    node = nodes_by_key(m)[(0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 2)]
    assert node["split_mask"] == [0, 0, 1]
    assert node["right"] == [1, 2]


def key_size(key):
    return int(round(((4 * len(key) + 1) ** 0.5 - 1) / 2))


def reference_tree(functions):
    """The contraction tree built as the format defines it, trying every split and every tensor order:
    {key: (split_mask, tensor_order, left, right)}, None for a leaf."""
    nodes = {}

    def split(mask, key, n):
        sides = [[i for i in range(n) if mask[i] == s] for s in (0, 1)]
        parts, order = [], []
        for side in sides:
            part = [key[i] for i in side] + [key[n + i * n + j] for i in side for j in side]
            canonical, perm = brute_force_canonical(part, len(side))
            parts.append(canonical)
            order += [side[i] for i in perm]
        return parts[0], parts[1], order

    def build(key):
        if tuple(key) in nodes:
            return
        n = key_size(key)
        nodes[tuple(key)] = None
        if n == 1:
            return
        entry = lambda i, j: key[n + i * n + j]  # noqa: E731
        rank = sum(entry(i, i) for i in range(n)) - 2 * sum(entry(i, j) for i in range(n) for j in range(i + 1, n))
        best, best_cost, best_reuse = None, 2**31 - 1, 0
        for counter in range(1, 2 ** (n - 1)):
            mask = [(counter >> (n - 1 - i)) & 1 for i in range(n)]
            cost = rank + sum(entry(i, j) for i in range(n) for j in range(i + 1, n) if mask[i] != mask[j])
            a, b, order = split(mask, key, n)
            reuse = (tuple(a) in nodes) + (tuple(b) in nodes)
            if cost < best_cost or (cost == best_cost and reuse > best_reuse):
                best, best_cost, best_reuse = (mask, order, a, b), cost, reuse
        nodes[tuple(key)] = best
        build(best[2])
        build(best[3])

    for f in sorted({tuple(f) for f in functions}, key=lambda f: (key_size(f), f)):
        build(list(f))
    return nodes


def test_tree_matches_the_tree_built_from_every_split(tmp_path):
    # isolated scalars (every split cuts nothing), chains, rings, a star, a doubly contracted pair: splits
    # of equal cost, where the parts already built decide
    functions = [[0, 0], [1, 0], [0, 2], [1, 2],
                 scalar_key([0, 0, 1], []), scalar_key([0, 1, 0, 1], []), scalar_key([0, 0, 1, 1, 0], []),
                 scalar_key([0, 0, 0], [(0, 1), (1, 2)]), scalar_key([1, 0, 0], [(0, 1), (1, 2), (2, 0)]),
                 scalar_key([0, 0, 0, 0], [(0, 1), (1, 2), (2, 3)]), scalar_key([0, 1, 0, 1, 0], [(1, 2), (2, 3)]),
                 scalar_key([0, 0, 1, 1], [(0, 1), (0, 2), (0, 3)]), scalar_key([0, 1], [(0, 1), (0, 1)]),
                 scalar_key([0, 0, 0, 0, 0], [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)]),
                 scalar_key([1, 0, 0], [(0, 1)])]
    m = read(tmp_path, basis_functions=functions)
    got = {tuple(n["key"]): None if n["left"] is None else (n["split_mask"], n["tensor_order"], n["left"],
                                                            n["right"]) for n in m["nodes"]}
    assert got == reference_tree(functions)


# ---- the work of building a basis -----------------------------------------

def ring_key(n, free=()):
    """n tensors of radial index 0 around a ring, each contracted once with the next: rank 2, and one more
    free index for the tensors in `free`."""
    matrix = [[0] * n for _ in range(n)]
    for i in range(n):
        matrix[i][(i + 1) % n] = matrix[(i + 1) % n][i] = 1
        matrix[i][i] = 2 + (i in free)
    return [0] * n + [x for row in matrix for x in row]


CHEB2 = ["RadialBasisChebyshev", {"basis_size": 2, "mindist": 1.0, "maxdist": 5.0}]
FREE_INDICES = [(i,) for i in range(10)] + list(itertools.combinations(range(10), 2)) + \
    list(itertools.combinations(range(10), 3))
BEYOND_BUDGET = [
    # the dependency test expands the ring's component with itself into 3^12 terms, and more: seconds
    ("ring of six, is_orth", dict(basis_functions=[ring_key(6), [0, 0], [0, 2]], radial=CHEB2, params=[0.5] * 400,
                                  is_orth=True)),
    # every split of a ring of ten cuts two contractions at least, and each of the 45 such splits brings
    # parts of up to nine tensors into canonical order: a few tens of milliseconds a function
    ("ninety functions of ten tensors", dict(basis_functions=[ring_key(10, f) for f in FREE_INDICES[:90]] +
                                             [[0, 0], [0, 1]], radial=CHEB2, params=[0.5] * 400)),
]


@pytest.mark.parametrize("kwargs", [c[1] for c in BEYOND_BUDGET], ids=[c[0] for c in BEYOND_BUDGET])
def test_bases_beyond_the_build_budget_are_refused(tmp_path, kwargs):
    refused(tmp_path, "MLIP-4 basis exceeds supported size", **kwargs)


def key_rank(key):
    n = key_size(key)
    return sum(key[n + i * n + i] for i in range(n)) - 2 * sum(key[n + i * n + j] for i in range(n)
                                                                for j in range(i + 1, n))


# Functions of up to 8 tensors (7 contracted ones), ranks up to 8, 2342 functions at level 28. The dependency
# test grows much faster with the level: is_orth bases stay within the budget up to level 14 or so.
@pytest.mark.parametrize("level, is_orth, tensors", [(28, False, 8), (12, True, 6)],
                         ids=["level-28", "level-12-is_orth"])
def test_bases_of_the_largest_sizes_in_use_stay_well_within_the_budget(tmp_path, level, is_orth, tensors):
    functions = large_basis(level)
    radial = ["RadialBasisChebyshev", {"basis_size": 8, "mindist": 1.0, "maxdist": 5.0}]
    m = read(tmp_path, basis_functions=functions, radial=radial, params=[0.1] * (8 * 8 + 1 + len(functions)),
             is_orth=is_orth)
    scalars = sum(key_rank(f) == 0 for f in {tuple(f) for f in functions})
    assert len(m["selected_moments"]) <= scalars and (is_orth or len(m["selected_moments"]) == scalars)
    assert max(key_size(f) for f in functions) == tensors
    assert 10 * m["build_work"] < t.mlip4_build_budget


def test_parts_are_shared_between_tensor_orders(tmp_path):
    m = read(tmp_path, basis_functions=[[0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1]])
    keys = [tuple(n["key"]) for n in m["nodes"]]
    assert keys.count((0, 1)) == 1 and keys.count((1, 1)) == 1 and len(keys) == 4


# ---- the moment tables ------------------------------------------------------

def test_worked_example_of_the_tables(tmp_path):
    m = read(tmp_path, basis_functions=[[0, 0], [0, 2], [0, 0, 2, 2, 2, 2]])
    assert m["basic_components"] == [[0, 0, 0, 0], [0, 2, 0, 0], [0, 1, 1, 0], [0, 1, 0, 1], [0, 0, 2, 0],
                                     [0, 0, 1, 1], [0, 0, 0, 2]]
    assert nodes_by_key(m)[(0, 2)]["components"] == [1, 2, 3, 2, 4, 5, 3, 5, 6]
    kind, basic, terms, products = m["moment_recipes"][6]
    assert kind == 1 and terms == [(0, 1.0), (1, -1.0), (4, -1.0)]
    kind, basic, terms, products = m["moment_recipes"][7]
    assert kind == 2 and products == [(1, 1, 1), (2, 2, 1), (3, 3, 1), (2, 2, 1), (4, 4, 1), (5, 5, 1), (3, 3, 1),
                                      (5, 5, 1), (6, 6, 1)]
    assert m["selected_moments"] == [0, 7]
    assert m["dependent_components"] == [False]


def test_a_leaf_without_its_lower_rank_companion_is_refused(tmp_path):
    refused(tmp_path, "map::at:  key not found", error=IndexError, basis_functions=[[0, 2]])
    assert read(tmp_path, basis_functions=[[0, 2], [0, 0]])["selected_moments"] == [0]


def test_dependency_test_drops_a_repeated_moment(tmp_path):
    functions = [[0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1]]
    free = read(tmp_path, basis_functions=functions, is_orth=False)
    orth = read(tmp_path, basis_functions=functions, is_orth=True)
    assert len(free["selected_moments"]) == 2
    assert len(orth["selected_moments"]) == 1 and orth["selected_moments"][0] == free["selected_moments"][0]
    assert orth["dependent_components"].count(True) == 1


def test_independent_moments_survive_the_dependency_test(tmp_path):
    functions = [[0, 0], [1, 0], [0, 2], [0, 0, 2, 2, 2, 2], [0, 1, 1, 1, 1, 1], [0, 1, 2, 2, 2, 2]]
    free = read(tmp_path, basis_functions=functions, is_orth=False)
    orth = read(tmp_path, basis_functions=functions, is_orth=True)
    assert orth["selected_moments"] == free["selected_moments"]


# ---- descriptor rows --------------------------------------------------------

def rocksalt(a=5.64):
    fcc = np.array([(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)])
    frac = np.vstack([fcc, np.mod(fcc + [0.5, 0, 0], 1.0)])
    rng = np.random.default_rng(42)
    positions = frac * a + rng.normal(0, 0.08, (8, 3))
    return np.array([11] * 4 + [17] * 4, np.int32), positions, np.eye(3) * a


def batch_of(numbers, positions, cell):
    return (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))


def radial_functions(params, s, f, b, si, sj, z, scale=1.0):
    c = np.asarray(params[: s * s * f * b]).reshape(s, s, f, b)
    return np.array([sum((c[si, sj, mu, k] * z[k]) * scale for k in range(b)) for mu in range(f)])


def test_rows_against_plain_sums_over_neighbours(tmp_path):
    rng = np.random.default_rng(7)
    # scalars: sum of f_mu; a contraction of two rank-1 tensors: sum_jk f0(j) f1(k) u_j.u_k;
    # two rank-2 tensors of mu 0 contracted twice: sum_jk f0 f0 (u_j.u_k)^2
    functions = [[0, 0], [1, 0], [0, 1, 1, 1, 1, 1], [0, 0, 2, 2, 2, 2], [0, 2]]
    params = list(rng.uniform(-1, 1, 2 * 2 * 2 * 3 + 2 + 10))
    path = write(tmp_path, potential_text(functions, species_order=[0, 1], params=params, hypers=[0.7]))
    m = t.mlip4_read(path)
    numbers, positions, cell = rocksalt()
    rows = t.mlip4_rows(path, *batch_of(numbers, positions, cell), species=[11, 17])
    assert rows.shape == (8, len(m["selected_moments"])) == (8, 4)
    for i in range(8):
        si = 0 if numbers[i] == 11 else 1
        fs, us = [], []
        for j, v in neighbours(positions, cell, i, 5.0):
            r = np.linalg.norm(v)
            sj = 0 if numbers[j] == 11 else 1
            fs.append(radial_functions(params, 2, 2, 3, si, sj, chebyshev_basis(r, 3, 1.0, 5.0), 0.7))
            us.append(v / r)
        fs, us = np.array(fs), np.array(us)
        dots = us @ us.T
        expected = [fs[:, 0].sum(), fs[:, 1].sum(), fs[:, 0] @ dots ** 2 @ fs[:, 0], fs[:, 0] @ dots @ fs[:, 1]]
        # columns follow the sorted basis functions: [0,0], [1,0], [0,0,2,...], [0,1,1,...]
        assert np.allclose(rows[i], expected, rtol=1e-12, atol=1e-12)


def test_rows_are_rotation_invariant(tmp_path):
    functions = [[0, 0], [0, 2], [0, 0, 2, 2, 2, 2], [0, 1, 1, 1, 1, 1], [0, 0, 1, 2, 1, 1, 1, 1, 0, 1, 0, 1]]
    path = write(tmp_path, potential_text(functions, params=list(np.linspace(-1, 1, 40))))
    numbers, positions, cell = rocksalt()
    numbers = np.full(8, 11, np.int32)
    q, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(3, 3)))
    base = t.mlip4_rows(path, *batch_of(numbers, positions, cell), species=[11])
    turned = t.mlip4_rows(path, *batch_of(numbers, positions @ q.T, cell @ q.T), species=[11])
    assert np.allclose(base, turned, rtol=1e-11, atol=1e-12)
    assert np.abs(base).max() > 0


def test_z_squared_component_of_one_neighbour(tmp_path):
    # one neighbour: the (0, 0, 0, 2) component is f0 * uz^2 through its linear recipe
    functions = [[0, 0], [0, 2]]
    path = write(tmp_path, potential_text(functions, params=[1.0, 0.5, 0.25] + [0.0] * 10))
    numbers = np.array([11, 11], np.int32)
    positions = np.array([[0.0, 0.0, 0.0], [0.6, 0.8, 1.2]])
    cell = np.eye(3) * 30.0
    m = t.mlip4_read(path)
    assert m["basic_components"][-1] == [0, 0, 0, 2]
    rows = t.mlip4_rows(path, *batch_of(numbers, positions, cell), species=[11])
    r = np.linalg.norm(positions[1])
    f0 = np.dot([1.0, 0.5, 0.25], chebyshev_basis(r, 3, 1.0, 5.0))
    assert rows[0, 0] == pytest.approx(f0, rel=1e-14)


def test_radial_bases_at_their_limits(tmp_path):
    cheb = write(tmp_path, potential_text([[0, 0]]), "c.json")
    assert t.mlip4_radial_basis(cheb, 25.0, 0, 0) == [0.0, 0.0, 0.0]          # r = maxdist
    assert np.allclose(t.mlip4_radial_basis(cheb, 4.0, 0, 0), chebyshev_basis(2.0, 3, 1.0, 5.0), rtol=1e-14)
    vdw = write(tmp_path, potential_text([[0, 0]], radial=["RadialBasisVdw", {"basis_size": 4, "mindist": 2.0,
                                                                              "maxdist": 5.0}]), "v.json")
    assert t.mlip4_radial_basis(vdw, 4.0 * 1.01, 0, 0) == [2.5, 0.0, 0.0, 0.0]
    inside = t.mlip4_radial_basis(vdw, 9.0, 0, 0)
    x = 4.0 / 9.0
    e = np.exp(1 / (x - 1))
    assert inside[0] == pytest.approx((1 - np.e * e) ** 3 * 2.5, rel=1e-14)
    assert inside[1] == pytest.approx(x ** 3 * e * 102.29506754983308, rel=1e-14)
    assert inside[2] == pytest.approx((-0.5422673965908963 + x) * inside[1] * 8.872487187883284, rel=1e-14)
    damped = write(tmp_path, potential_text([[0, 0]], radial=["RadialBasisVdwDamped", {"basis_size": 2,
                                                                                       "cutoff": 5.0}]), "d.json")
    s = (1.001 + 1.452) * -0.33528 + 2.86229
    assert t.mlip4_radial_basis(damped, 25.0, 0, 1) == pytest.approx([100 / (5 ** 6 + s ** 6),
                                                                       100 / (5 ** 8 + s ** 8)], rel=1e-14)
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 species$"):
        t.mlip4_radial_basis(damped, 9.0, 0, 2)


def test_isolated_atom_and_unknown_centre(tmp_path):
    path = write(tmp_path, potential_text([[0, 0], [0, 1, 1, 1, 1, 1]]))
    numbers = np.array([11], np.int32)
    rows = t.mlip4_rows(path, *batch_of(numbers, np.zeros((1, 3)), np.eye(3) * 20.0), species=[11])
    assert rows.tolist() == [[0.0, 0.0]]
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 species_order$"):
        t.mlip4_rows(path, *batch_of(numbers, np.zeros((1, 3)), np.eye(3) * 20.0), species=[12])


def exact_ldl_dependencies(gram):
    """Dependency flags of an exact LDL^T of the lower-triangular Gram rows, with the 1e-30 pivot rule
    and the 1e-20 dependency rule, in exact rational arithmetic."""
    from fractions import Fraction
    n = len(gram)
    L = [[Fraction(0)] * n for _ in range(n)]
    D = [Fraction(0)] * n
    for i in range(n):
        for j in range(i + 1):
            x = gram[i][j] - sum(L[i][k] * L[j][k] * D[k] for k in range(j))
            if j < i:
                L[i][j] = x / D[j] if abs(D[j]) > Fraction(1e-30) else Fraction(0)
            else:
                D[i] = x
    return [abs(d) < Fraction(1e-20) for d in D]


@pytest.mark.parametrize("functions,dependent", [
    ([[0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1]], 1),
    # T.T is symmetric (three repeated components) and T:T is its trace, whose components come first
    ([[0, 0], [0, 2], [0, 0, 2, 2, 2, 2], [0, 0, 2, 1, 1, 2]], 4),
    ([[0, 0], [1, 0], [0, 2], [1, 2], [0, 1, 2, 2, 2, 2], [0, 1, 2, 1, 1, 2], [0, 0, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2]],
     None),
], ids=["one-contraction-twice", "double-contraction-and-trace", "three-tensors"])
def test_gram_entries_are_integers_and_dependencies_match_an_exact_factorisation(tmp_path, functions, dependent):
    from fractions import Fraction
    path = write(tmp_path, potential_text(functions, is_orth=True, params=[0.1] * 400))
    rows = t.mlip4_gram(path)
    gram = [[sum(Fraction(c) for c in q) for q in row] for row in rows]
    assert all(g.denominator == 1 for row in gram for g in row)
    assert all(row[-1] > 0 for row in gram)                  # a component's norm is positive
    m = t.mlip4_read(path)
    assert m["dependent_components"] == exact_ldl_dependencies(gram)
    if dependent is not None:
        assert m["dependent_components"].count(True) == dependent
