"""The periodic neighbour list and build_neighbor_graph."""


import numpy as np
import pytest

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from conftest import (Structure, batch, brute_force_pairs, cancelling_control, diamond_si, fcc_cu, flag_readings,
                      from_fractional, rocksalt_nacl, rotation_matrix, supercell, triclinic)

TOL = 1e-10


def graph(structure, cutoff):
    return dc.build_neighbor_graph(structure.numbers, structure.positions, structure.cell, np.ones(3, np.int32),
                                   cutoff)


def as_pairs(result):
    rows, neighbors, shifts, vectors, _ = result
    pairs = {}
    for i in range(len(rows) - 1):
        for k in range(rows[i], rows[i + 1]):
            key = (i, int(neighbors[k]), tuple(int(x) for x in shifts[k]))
            assert key not in pairs
            pairs[key] = vectors[k]
    return pairs


def assert_matches_brute_force(structure, cutoff):
    found = as_pairs(graph(structure, cutoff))
    expected = brute_force_pairs(structure, cutoff)
    # Pairs right at the cutoff may go either way by rounding: compare the rest.
    near = lambda v: abs(np.linalg.norm(v) - cutoff) < 1e-9
    assert {k for k, v in found.items() if not near(v)} == {k for k, v in expected.items() if not near(v)}
    for key in found.keys() & expected.keys():
        np.testing.assert_allclose(found[key], expected[key], atol=TOL)


def random_triclinic(rng, n_atoms, outside=0.0):
    cell = np.diag(rng.uniform(3.0, 6.0, 3)) + np.triu(rng.uniform(-2.0, 2.0, (3, 3)), 1)
    frac = rng.uniform(-outside, 1.0 + outside, (n_atoms, 3))
    return from_fractional(rng.integers(1, 9, n_atoms), frac, cell)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("cutoff", [1.5, 3.7, 7.9])
def test_random_triclinic_against_brute_force(seed, cutoff):
    rng = np.random.default_rng(seed)
    assert_matches_brute_force(random_triclinic(rng, 5), cutoff)


@pytest.mark.parametrize("outside", [0.3, 2.5])
def test_unwrapped_atoms_keep_every_neighbour(outside):
    # Coordinates spread over several cells, as in unwrapped molecular dynamics.
    rng = np.random.default_rng(11)
    for _ in range(4):
        assert_matches_brute_force(random_triclinic(rng, 6, outside=outside), 4.0)


def test_unwrapped_frame_equals_wrapped_frame():
    s = supercell(diamond_si(), 2)
    rng = np.random.default_rng(5)
    unwrapped = s.copy()
    unwrapped.positions = s.positions + rng.integers(-3, 4, (len(s), 3)) @ s.cell
    a, b = graph(s, 4.5), graph(unwrapped, 4.5)
    np.testing.assert_array_equal(a[0], b[0])
    for i in range(len(s)):
        da = np.sort(a[4][a[0][i]:a[0][i + 1]])
        db = np.sort(b[4][b[0][i]:b[0][i + 1]])
        np.testing.assert_allclose(da, db, atol=1e-9)


@pytest.mark.parametrize(
    "make, cutoff, counts",
    [
        (fcc_cu, 2.6, 12),  # nearest neighbours at a/sqrt(2) = 2.556
        (fcc_cu, 3.7, 18),  # plus six at a = 3.615
        (diamond_si, 2.4, 4),  # bonds at a*sqrt(3)/4 = 2.351
        (diamond_si, 3.9, 16),  # plus twelve at a/sqrt(2) = 3.840
        (rocksalt_nacl, 2.9, 6),
    ],
    ids=["fcc-1st", "fcc-2nd", "diamond-1st", "diamond-2nd", "rocksalt-1st"],
)
def test_shell_counts(make, cutoff, counts):
    rows = graph(make(), cutoff)[0]
    np.testing.assert_array_equal(np.diff(rows), counts + 1)  # plus the self pair


def two_atoms():
    return Structure(np.array([1, 1], np.int32), np.array([[0.0, 0, 0], [2.0, 0, 0]]), np.eye(3) * 4.0)


def test_pair_order_of_two_atoms():
    rows, nb, shifts, vectors, d2 = graph(two_atoms(), 2.5)
    np.testing.assert_array_equal(rows, [0, 3, 6])
    np.testing.assert_array_equal(nb, [1, 0, 1, 0, 1, 0])
    np.testing.assert_array_equal(shifts, [[-1, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [1, 0, 0]])
    np.testing.assert_array_equal(vectors[:, 0], [-2, 0, 2, -2, 0, 2])
    np.testing.assert_array_equal(d2, [4, 0, 4, 4, 0, 4])


def internal_list(structures, cutoff, **kw):
    return dct.build_neighbor_list(*batch(*structures), cutoff, **kw)


def test_pruned_pair_order_of_two_atoms():
    rows, nb, shifts, vectors, _ = internal_list([two_atoms()], 2.5, prune_images=True)
    np.testing.assert_array_equal(rows, [0, 3, 6])
    np.testing.assert_array_equal(nb, [0, 1, 1, 0, 1, 0])
    np.testing.assert_array_equal(shifts[:3], [[0, 0, 0], [-1, 0, 0], [0, 0, 0]])
    np.testing.assert_array_equal(shifts[3:], [[0, 0, 0], [0, 0, 0], [1, 0, 0]])


@pytest.mark.parametrize("num_threads", [0, 1], ids=["two-pass", "one-pass"])
@pytest.mark.parametrize("cutoff, pairs, pruned", [(5.0, 1, 1), (10.0, 7, 1)])
def test_single_atom_in_cubic_cell(cutoff, pairs, pruned, num_threads):
    # At cutoff 10 the six images at exactly the cutoff are neighbours.
    one = Structure(np.array([1], np.int32), np.zeros((1, 3)), np.eye(3) * 10.0)
    if num_threads == 0:
        rows, nb, shifts, vectors, d2 = graph(one, cutoff)
    else:
        rows, nb, shifts, vectors, d2 = internal_list([one], cutoff, num_threads=num_threads)
    assert rows[-1] == pairs
    assert internal_list([one], cutoff, num_threads=num_threads, prune_images=True)[0][-1] == pruned
    self_pair = np.flatnonzero(d2 == 0)
    assert len(self_pair) == 1 and not shifts[self_pair[0]].any()
    np.testing.assert_array_equal(np.sort(d2), [0.0] + [cutoff * cutoff] * (pairs - 1))


@pytest.mark.parametrize("prune", [False, True])
def test_pass_modes_give_identical_lists(prune):
    s = supercell(triclinic(), (2, 1, 2))
    results = [internal_list([s, s], 4.2, num_threads=n, prune_images=prune) for n in (1, 0, 8, -3)]
    for other in results[1:]:
        for a, b in zip(results[0], other):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("spread", [0.0, 2.5], ids=["wrapped", "unwrapped"])
def test_graph_arrays_equal_the_list_of_both_pass_modes(spread):
    s = random_triclinic(np.random.default_rng(11), 40, outside=spread)
    found = graph(s, 4.5)
    assert [a.dtype for a in found] == [np.int64, np.int32, np.int32, np.float64, np.float64]
    for num_threads in (1, 0):
        for a, b in zip(found, internal_list([s], 4.5, num_threads=num_threads)):
            np.testing.assert_array_equal(a, b)
            assert a.dtype == b.dtype and a.shape == b.shape


def test_cell_of_a_huge_extent_keeps_every_neighbour():
    # Sums of positions and translations come within a few powers of ten of
    # overflow: the image bounds are taken image by image.
    cell = np.diag([1e300, 4.0, 4.0])
    s = from_fractional([1, 2], [[0.5, 0.1, 0.2], [0.5, 0.6, 0.7]], cell)
    found = as_pairs(graph(s, 3.5))
    # Each atom sees itself and the other at (0, +-2, +-2), nothing else.
    others = {(i, 1 - i, (0, b + i, c + i)) for i in (0, 1) for b in (-1, 0) for c in (-1, 0)}
    assert set(found) == others | {(0, 0, (0, 0, 0)), (1, 1, (0, 0, 0))}
    for key in others:
        np.testing.assert_allclose(np.abs(found[key]), [0.0, 2.0, 2.0], atol=1e-12)


def test_pruning_keeps_the_same_pairs():
    s = supercell(triclinic(), 2)
    plain = as_pairs(internal_list([s], 5.0))
    pruned = as_pairs(internal_list([s], 5.0, prune_images=True))
    # Pruning only drops images at least the cutoff away from every atom; such an
    # image can only pair at exactly the cutoff.
    assert set(pruned) <= set(plain)
    assert all(abs(np.linalg.norm(plain[k]) - 5.0) < 1e-12 for k in set(plain) - set(pruned))


def test_batch_concatenates_with_global_indices():
    s = triclinic()
    s3 = Structure(s.numbers[:3], s.positions[:3], s.cell)
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 3.0)
    one = internal_list([s3], 3.5)
    two = internal_list([s3, empty, s3], 3.5)
    n = one[0][-1]
    np.testing.assert_array_equal(two[0], np.concatenate([one[0], one[0][1:] + n]))
    np.testing.assert_array_equal(two[1], np.concatenate([one[1], one[1] + 3]))
    for a, b in zip(one[2:], two[2:]):
        np.testing.assert_array_equal(np.concatenate([a, a]), b)


def test_one_structure_view_has_local_indices():
    s = triclinic()
    full = internal_list([s, s], 3.0)
    local = internal_list([s, s], 3.0, structure=1)
    half = len(full[1]) // 2
    np.testing.assert_array_equal(local[1], full[1][half:] - len(s))


def test_empty_batch_and_shifts_off():
    rows, nb, shifts, vectors, d2 = dct.build_neighbor_list(np.zeros(0), np.zeros((0, 3)), np.zeros((0, 3, 3)),
                                                            np.zeros((0, 3)), np.zeros(1), 3.0)
    assert rows.tolist() == [0] and len(nb) == 0
    s = triclinic()
    with_shifts = internal_list([s], 3.0)
    without = internal_list([s], 3.0, store_shifts=False)
    assert without[2].shape == (0, 3)
    for a, b in zip(with_shifts[:2] + with_shifts[3:], without[:2] + without[3:]):
        np.testing.assert_array_equal(a, b)


def test_non_finite_atom_gets_no_pairs_and_is_nobodys_neighbour():
    s = supercell(fcc_cu(), 2)
    clean = as_pairs(graph(s, 3.0))
    s.positions[3] = [np.nan, 1.0, 1.0]
    rows, nb, *_ = graph(s, 3.0)
    assert rows[4] == rows[3]
    assert 3 not in nb
    expected = {k for k in clean if 3 not in k[:2]}
    assert set(as_pairs(graph(s, 3.0))) == expected


def test_tiny_cutoff_in_a_large_sparse_box():
    # Far more bins than images: only occupied bins are kept.
    rng = np.random.default_rng(0)
    s = Structure(np.ones(50, np.int32), rng.uniform(0, 1000.0, (50, 3)), np.eye(3) * 1000.0)
    rows, nb, shifts, vectors, d2 = graph(s, 1e-3)
    np.testing.assert_array_equal(rows, np.arange(51))
    np.testing.assert_array_equal(nb, np.arange(50))


def test_rotation_keeps_distances():
    s = supercell(triclinic(), 2)
    r = graph(s, 4.0)
    moved = Structure(s.numbers, s.positions @ rotation_matrix(3).T + 1.7, s.cell @ rotation_matrix(3).T)
    q = graph(moved, 4.0)
    np.testing.assert_array_equal(np.diff(r[0]), np.diff(q[0]))


@pytest.mark.parametrize("cutoff", [0.0, -1.0, np.inf, np.nan])
def test_bad_cutoff(cutoff):
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        graph(fcc_cu(), cutoff)


def test_smallest_subnormal_cutoff_passes():
    rows = graph(fcc_cu(), 5e-324)[0]
    np.testing.assert_array_equal(np.diff(rows), 1)


def test_cutoff_too_large_for_the_cell():
    with pytest.raises(ValueError, match="^neighbor cutoff is too large for the cell$"):
        graph(fcc_cu(), 1e12)
    thin = Structure(np.array([1], np.int32), np.zeros((1, 3)), np.diag([1.0, 1.0, 1e-12]))
    with pytest.raises(ValueError, match="^neighbor cutoff is too large for the cell$"):
        graph(thin, 1e3)


def test_singular_cell():
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        graph(Structure(np.ones(1, np.int32), np.zeros((1, 3)), np.zeros((3, 3))), 3.0)
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        graph(Structure(np.ones(1, np.int32), np.zeros((1, 3)), np.zeros((3, 3))), 0.0)


@pytest.mark.parametrize(
    "numbers, positions, cell, pbc, error, message",
    [
        ([1], [[0, 0, 0]], np.eye(3), [[1, 1, 1]], ValueError, "invalid single-structure neighbor graph shapes"),
        ([1], [[0, 0, 0]], np.eye(3)[:2], [1, 1, 1], ValueError, "invalid single-structure neighbor graph shapes"),
        ([1], [[0, 0, 0, 0]], np.eye(3), [1, 1, 1], ValueError, "invalid single-structure neighbor positions"),
        ([1, 1, 1], [[0, 0, 0]] * 2, np.eye(3), [1, 1, 1], ValueError, "invalid single-structure neighbor positions"),
        (1, [[0, 0, 0]], np.eye(3), [1, 1, 1], IndexError, r"invalid axis: 0 \(ndim = 0\)"),
    ],
    ids=["pbc-2d", "cell-shape", "positions-columns", "lengths", "scalar-numbers"],
)
def test_graph_shape_errors(numbers, positions, cell, pbc, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        dc.build_neighbor_graph(numbers, positions, cell, pbc, 1.0)


def test_graph_accepts_odd_numbers_and_flags():
    s = fcc_cu()
    a = dc.build_neighbor_graph(np.zeros((4, 2)), s.positions, s.cell, [0, 0, 0], 3.0)
    b = graph(s, 3.0)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    assert [x.dtype for x in a] == [np.int64, np.int32, np.int32, np.float64, np.float64]


def test_graph_without_atoms():
    rows, nb, shifts, vectors, d2 = dc.build_neighbor_graph(np.zeros(0), np.zeros((0, 3)), np.eye(3), [1, 1, 1], 2.0)
    assert rows.tolist() == [0]
    assert nb.shape == (0,) and shifts.shape == (0, 3) and vectors.shape == (0, 3) and d2.shape == (0,)


def test_cancelled_before_a_batch_search():
    s = fcc_cu()
    control = dc.ComputeControl()
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        internal_list([s, s], 3.0, control=control)
    with pytest.raises(dc.CancelledError):
        internal_list([s], 3.0, control=control)


@pytest.mark.parametrize("num_threads", [1, 0])
@pytest.mark.parametrize("reset", [False, True], ids=["cancelled", "cancelled-then-reset"])
def test_cancel_during_a_batch_search(num_threads, reset):
    # The search reads the flag before every centre atom; once it has skipped
    # one, a reset from another thread cannot make the list whole again.
    structures = [supercell(fcc_cu(), 3)] * 6
    readings = flag_readings(lambda c: internal_list(structures, 6.0, num_threads=num_threads, control=c))
    assert readings >= 6 * 108
    control = cancelling_control(reading=readings // 2, reset=reset)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        internal_list(structures, 6.0, num_threads=num_threads, control=control)
    assert control.cancelled() is not reset


def reference_pair_order(structure, cutoff):
    """The pair order of the search, written out plainly: every image in loop
    order, a grid of bins no smaller than the cutoff, a stable sort by bin id,
    and for each centre the 3 x 3 x 3 block of bins, z outermost."""
    cell, pos = structure.cell, structure.positions
    inv = np.linalg.inv(cell)
    reach = [int(np.floor(cutoff * np.linalg.norm(inv[:, k]) + 1)) for k in range(3)]
    atoms, shifts, points = [], [], []
    for u in range(-reach[0], reach[0] + 1):
        for v in range(-reach[1], reach[1] + 1):
            for w in range(-reach[2], reach[2] + 1):
                t = (u * cell[0] + v * cell[1]) + w * cell[2]
                for j in range(len(pos)):
                    atoms.append(j)
                    shifts.append((u, v, w))
                    points.append(pos[j] + t)
    points = np.array(points)
    lower = points.min(axis=0) - 1e-10
    extent = (points.max(axis=0) + 1e-10) - lower
    bins = np.maximum(1, np.trunc(extent / cutoff).astype(int))
    size = np.maximum(extent / bins, cutoff)

    def index(p):
        return np.maximum(np.minimum(np.trunc((p - lower) / size).astype(int), bins - 1), 0)

    idx = index(points)
    ids = idx[:, 0] + bins[0] * (idx[:, 1] + bins[1] * idx[:, 2])
    order = np.argsort(ids, kind="stable")
    by_bin = {}
    for k in order:
        by_bin.setdefault(int(ids[k]), []).append(k)
    pairs = []
    for i in range(len(pos)):
        c = index(pos[i])
        lo, hi = np.maximum(c - 1, 0), np.minimum(c + 1, bins - 1)
        for z in range(lo[2], hi[2] + 1):
            for y in range(lo[1], hi[1] + 1):
                for x in range(lo[0], hi[0] + 1):
                    for k in by_bin.get(int(x + bins[0] * (y + bins[1] * z)), []):
                        d = points[k] - pos[i]
                        if (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] <= cutoff * cutoff:
                            pairs.append((i, atoms[k], shifts[k]))
    return pairs


@pytest.mark.parametrize("seed, cutoff", [(0, 2.5), (1, 4.0), (2, 6.5)])
def test_pair_order_matches_a_plain_rendering_of_the_search(seed, cutoff):
    s = random_triclinic(np.random.default_rng(seed), 5)
    rows, nb, shifts, _, _ = graph(s, cutoff)
    found = [(i, int(nb[k]), tuple(int(x) for x in shifts[k])) for i in range(len(s)) for k in range(rows[i], rows[i + 1])]
    assert found == reference_pair_order(s, cutoff)


def moved_by_cells(structure, cells):
    """The structure with atom i moved by the lattice translation cells[i]."""
    out = structure.copy()
    out.positions = structure.positions + np.asarray(cells) @ structure.cell
    return out


def assert_same_pairs_after_moving(wrapped, cells, found, expected, atol):
    """`found` (pairs of the moved atoms) holds the pairs `expected` (pairs of the wrapped atoms), each shift
    s becoming s + w_i - w_j, with the same vectors."""
    cells = np.asarray(cells)
    renamed = {(i, j, tuple(int(x) for x in np.array(s) + cells[i] - cells[j])): v for (i, j, s), v in expected.items()}
    assert set(found) == set(renamed)
    for key, v in found.items():
        np.testing.assert_allclose(v, renamed[key], atol=atol)


@pytest.mark.parametrize("num_threads, prune", [(1, False), (0, False), (1, True), (8, True)])
def test_one_atom_a_thousand_cells_away(num_threads, prune):
    s = supercell(diamond_si(), 2)
    cells = np.zeros((len(s), 3), np.int64)
    cells[3] = (1000, -1000, 1000)
    far = moved_by_cells(s, cells)
    found = as_pairs(internal_list([far], 4.5, num_threads=num_threads, prune_images=prune))
    expected = as_pairs(internal_list([s], 4.5, num_threads=num_threads, prune_images=prune))
    assert_same_pairs_after_moving(s, cells, found, expected, atol=1e-9)


@pytest.mark.parametrize("spread", [3, 40])
def test_scattered_unwrapped_frame_against_wrapped_frame(spread):
    rng = np.random.default_rng(21)
    s = random_triclinic(rng, 8)
    cells = rng.integers(-spread, spread + 1, (len(s), 3))
    unwrapped = moved_by_cells(s, cells)
    found = as_pairs(graph(unwrapped, 5.0))
    assert_same_pairs_after_moving(s, cells, found, as_pairs(graph(s, 5.0)), atol=1e-10)
    if spread <= 3:  # the brute force searches every image the spread can reach
        assert_matches_brute_force(unwrapped, 5.0)


def test_unwrapped_vectors_are_formed_from_the_callers_positions():
    s = supercell(fcc_cu(), 2)
    cells = np.zeros((len(s), 3), np.int64)
    cells[0] = (-7, 300, 12)
    far = moved_by_cells(s, cells)
    rows, nb, shifts, vectors, d2 = graph(far, 3.7)
    for i in range(len(s)):
        for k in range(rows[i], rows[i + 1]):
            t = (shifts[k][0] * far.cell[0] + shifts[k][1] * far.cell[1]) + shifts[k][2] * far.cell[2]
            expected = (far.positions[nb[k]] + t) - far.positions[i]
            np.testing.assert_array_equal(vectors[k], expected)
            assert d2[k] == (expected[0] * expected[0] + expected[1] * expected[1]) + expected[2] * expected[2]


def test_span_of_one_cell_keeps_the_plain_pair_order():
    s = random_triclinic(np.random.default_rng(3), 5)
    frac = np.linalg.solve(s.cell.T, s.positions.T).T
    frac[:, 0] = frac[:, 0] - frac[:, 0].min() + 0.4  # still within a span of one, no longer inside [0, 1)
    shifted = from_fractional(s.numbers, frac, s.cell)
    rows, nb, shifts, _, _ = graph(shifted, 4.0)
    found = [(i, int(nb[k]), tuple(int(x) for x in shifts[k])) for i in range(len(s)) for k in range(rows[i], rows[i + 1])]
    assert found == reference_pair_order(shifted, 4.0)


@pytest.mark.parametrize("side, far", [(3.6, 1e10 * 3.6), (3.6, 1e200), (0.25, 1e308)],
                         ids=["1e10-cells", "1e200", "fractional-overflow"])
def test_atoms_too_far_outside_the_cell_are_refused_for_their_positions(side, far):
    s = Structure(np.ones(2, np.int32), np.array([[0.0, 0.0, 0.0], [far, 0.0, 0.0]]), np.eye(3) * side)
    with pytest.raises(ValueError, match="^positions are too far outside the cell$"):
        graph(s, 0.2)


# A cell and positions on a grid of quarters: every vector r_j + s A - r_i and its squared length are exact
# in float64, also thousands of cells away, while the inverse cell (thirds, sevenths) is not. A pair placed at
# the cutoff is then at the cutoff to the last bit, and the search must find it, as the plain search over
# images below does, though it moves unwrapped atoms into the cell through the inexact inverse.
EXACT_CELL = np.array([[3.0, 0.0, 0.0], [1.25, 3.5, 0.0], [-0.75, 0.5, 3.25]])
EXACT_CUTOFF = 3.0
AT_CUTOFF = [(1.0, 2.0, 2.0), (2.0, -1.0, 2.0), (0.0, 0.0, -3.0), (-2.0, 2.0, 1.0), (2.0, 2.0, -1.0)]


def exact_unwrapped_frame(rng, n_atoms, spread):
    """Atoms on the quarter grid, half of them partnered by an atom at exactly EXACT_CUTOFF, every atom then
    moved by a random lattice translation of up to `spread` cells along each vector."""
    base = rng.integers(0, 12, (n_atoms, 3)) * 0.25
    partners = base[: n_atoms // 2] + np.array(AT_CUTOFF)[rng.integers(0, len(AT_CUTOFF), n_atoms // 2)]
    positions = np.vstack([base, partners])
    cells = rng.integers(-spread, spread + 1, (len(positions), 3))
    positions = positions + cells @ EXACT_CELL
    assert np.all(positions * 4 == np.round(positions * 4))  # still on the grid: nothing was rounded
    return Structure(np.ones(len(positions), np.int32), positions, EXACT_CELL)


def exact_pairs_over_images(structure, cutoff):
    """Every (i, j, shift) with |r_j + shift A - r_i| <= cutoff, the shifts searched around the one that
    brings j nearest to i; the arithmetic is that of the builder's test and exact here."""
    a = structure.cell
    inverse = np.linalg.inv(a)
    pairs = set()
    for i, ri in enumerate(structure.positions):
        for j, rj in enumerate(structure.positions):
            nearest = -np.round((rj - ri) @ inverse).astype(np.int64)
            for ds in np.ndindex(5, 5, 5):
                s = nearest + np.array(ds) - 2
                t = (s[0] * a[0] + s[1] * a[1]) + s[2] * a[2]
                d = (rj + t) - ri
                if (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] <= cutoff * cutoff:
                    pairs.add((i, j, tuple(int(x) for x in s)))
    return pairs


@pytest.mark.parametrize("spread", [3000, 200000], ids=["thousands-of-cells", "far"])
@pytest.mark.parametrize("seed", range(4))
def test_unwrapped_pairs_exactly_at_the_cutoff_are_found(seed, spread):
    rng = np.random.default_rng(100 + seed)
    s = exact_unwrapped_frame(rng, 8, spread)
    expected = exact_pairs_over_images(s, EXACT_CUTOFF)
    rows, nb, shifts, vectors, d2 = graph(s, EXACT_CUTOFF)
    found = {(i, int(nb[k]), tuple(int(x) for x in shifts[k])) for i in range(len(s)) for k in range(rows[i], rows[i + 1])}
    assert sum(d == EXACT_CUTOFF ** 2 for d in d2) >= 8  # the placed pairs, from both of their atoms
    assert found == expected, (sorted(expected - found)[:5], sorted(found - expected)[:5])
