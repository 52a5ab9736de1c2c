"""TALVOMlffOptions and TALVOMlffCalculator: checks, radial basis, closed forms for one and two
neighbours, references on crystals, invariances, control."""

import math

import numpy as np
import pytest
from scipy.special import spherical_jn

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from conftest import (
    Structure,
    batch,
    cancelling_control,
    diamond_si,
    flag_readings,
    random_alloy,
    rocksalt_nacl,
    rotated,
    rotation_matrix,
    supercell,
    triclinic,
)
from talvo_mlff_helpers import (
    SQRT_4PI,
    block_factor,
    cutoff,
    feature_count,
    legendre,
    radial_functions,
    reference_basis,
    reference_row,
    reference_rows,
    talvo_options,
)

# Tolerances, all in one place.
ZERO_RTOL = 4e-15  # zeros against a root finder on scipy's j_l
NORM_RTOL = 1e-14  # quadrature norms against the closed form
RTOL = 1e-11  # rows against closed forms and references built on scipy's j_l
ATOL = 1e-13  # relative to the largest value of the row
RTOL_MOVED = 1e-10  # rotated / translated / permuted inputs change rounding only
ATOL_MOVED = 1e-12


def calculator(species, **fields):
    return dc.TALVOMlffCalculator(talvo_options(species, **fields))


def close_rows(actual, expected, rtol=RTOL, atol=ATOL):
    expected = np.asarray(expected)
    scale = max(1.0, float(np.abs(expected).max())) if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol * scale)


def isolated(numbers, positions, box=40.0):
    """Atoms far from their periodic images."""
    return Structure(np.asarray(numbers, np.int32), np.asarray(positions, float), np.eye(3) * box)


# ----------------------------------------------------------------------------- options and construction


def test_options_defaults_and_fields():
    o = dc.TALVOMlffOptions()
    assert o.species == [] and o.r_cut == 6.0 and (o.n_radial, o.l_max, o.cutoff_function) == (8, 4, 0)
    assert (o.include_radial, o.include_angular) == (True, True)
    assert (o.normalize_radial, o.normalize_angular, o.super_vector) == (False, False, False)
    assert (o.radial_weight, o.angular_weight, o.exclude_self_interaction, o.num_threads) == (1.0, 1.0, True, 0)
    o.species.append(3)  # a list read is a new list
    assert o.species == []
    with pytest.raises(TypeError):
        o.r_cut = "6"
    with pytest.raises(TypeError):
        o.n_radial = 2.5
    with pytest.raises(AttributeError):
        o.n_max = 1


def test_calculator_keeps_its_own_copy_and_takes_options_by_position():
    o = talvo_options([14])
    calc = dc.TALVOMlffCalculator(o)
    before = calc.compute(*batch(diamond_si()))
    o.species = [14, 8]
    o.r_cut = 3.0
    assert calc.species == [14]
    np.testing.assert_array_equal(calc.compute(*batch(diamond_si())), before)
    with pytest.raises(TypeError):
        dc.TALVOMlffCalculator(arg0=o)
    with pytest.raises(AttributeError):
        calc.feature_count = 3
    with pytest.raises(AttributeError):
        calc.radial_counts = [1]


INF, NAN = float("inf"), float("nan")
EMPTY = "TALVO-MLFF species must not be empty"
RADIAL = "invalid TALVO-MLFF radial or angular parameters"
CUTOFF = "invalid TALVO-MLFF cutoff function"
WEIGHTS = "TALVO-MLFF weights must be finite and non-negative"
POSITIVE = "TALVO-MLFF species must be positive"
DUPLICATES = "species must not contain duplicates"
BLOCKS = "at least one TALVO-MLFF descriptor block must be enabled"

# (id, fields, message), in the order of the checks; each row also breaks every later check
# where it can, so the first failing check has to win.
CONSTRUCTION_ERRORS = [
    ("empty-species", dict(species=[], n_radial=0, cutoff_function=9, radial_weight=-1.0), EMPTY),
    ("r_cut-zero", dict(r_cut=0.0, cutoff_function=9), RADIAL),
    ("r_cut-negative", dict(r_cut=-1.0), RADIAL),
    ("r_cut-nan", dict(r_cut=NAN), RADIAL),
    ("r_cut-inf", dict(r_cut=INF), RADIAL),
    ("n_radial-zero", dict(n_radial=0, species=[0]), RADIAL),
    ("n_radial-above-100", dict(n_radial=101, radial_weight=NAN), RADIAL),
    ("n_radial-huge", dict(n_radial=2**31 - 1), RADIAL),
    ("l_max-negative", dict(l_max=-1), RADIAL),
    ("l_max-above-20", dict(l_max=21, cutoff_function=-1), RADIAL),
    ("l_max-huge", dict(l_max=2**31 - 1), RADIAL),
    ("cutoff-negative", dict(cutoff_function=-1, angular_weight=-1.0), CUTOFF),
    ("cutoff-four", dict(cutoff_function=4, species=[6, 6]), CUTOFF),
    ("radial-weight-negative", dict(radial_weight=-0.5, species=[0]), WEIGHTS),
    ("radial-weight-inf", dict(radial_weight=INF), WEIGHTS),
    ("angular-weight-nan", dict(angular_weight=NAN, include_radial=False, include_angular=False), WEIGHTS),
    ("angular-weight--inf", dict(angular_weight=-INF), WEIGHTS),
    ("species-zero", dict(species=[0]), POSITIVE),
    ("species-negative-after-repeat", dict(species=[6, -1, 6]), POSITIVE),
    ("species-duplicates", dict(species=[6, 6], include_radial=False, include_angular=False), DUPLICATES),
    ("no-blocks", dict(include_radial=False, include_angular=False), BLOCKS),
]


@pytest.mark.parametrize("fields, message", [row[1:] for row in CONSTRUCTION_ERRORS],
                         ids=[row[0] for row in CONSTRUCTION_ERRORS])
def test_construction_errors_in_order(fields, message):
    fields = dict(fields)
    species = fields.pop("species", [6])
    with pytest.raises(ValueError) as info:
        calculator(species, **fields)
    assert str(info.value) == message


def test_accepted_edge_values():
    calc = calculator([6], radial_weight=-0.0, angular_weight=0.0, num_threads=-3, n_radial=100, l_max=20,
                      normalize_radial=True, super_vector=True)
    assert len(calc.radial_counts) == 21 and calc.radial_counts[0] == 100
    assert calc.closed() is False
    calc.close()
    assert calc.closed() is True


@pytest.mark.parametrize("species, fields, counts, features", [
    ([1], {}, [8, 7, 7, 6, 6], 142),
    ([1, 8], {}, [8, 7, 7, 6, 6], 518),
    ([1], dict(include_radial=False), [8, 7, 7, 6, 6], 134),
    ([1], dict(include_angular=False), [8, 7, 7, 6, 6], 8),
    ([1, 8, 26], dict(l_max=0, n_radial=5), [5], 3 * 5 + 15 * 16 // 2),
], ids=["defaults-one-species", "defaults-two-species", "angular-only", "radial-only", "l_max-0"])
def test_feature_counts(species, fields, counts, features):
    calc = calculator(species, **fields)
    assert calc.radial_counts == counts
    assert calc.feature_count == features
    assert calc.species == species


# ----------------------------------------------------------------------------- radial basis


@pytest.mark.parametrize("n_radial, l_max, r_cut", [(8, 4, 6.0), (12, 12, 4.5), (100, 20, 5.0)],
                         ids=["defaults", "high-degrees", "largest"])
def test_basis_zeros_counts_and_norms(n_radial, l_max, r_cut):
    calc = calculator([6], n_radial=n_radial, l_max=l_max, r_cut=r_cut)
    zeros, norms, counts, ready = dct.talvo_basis(calc)
    ref_zeros, ref_counts, ref_norms = reference_basis(r_cut, n_radial, l_max)
    assert ready and counts == ref_counts == calc.radial_counts
    assert len(zeros) == len(norms) == l_max + 1
    for l in range(l_max + 1):
        assert len(zeros[l]) == n_radial and len(norms[l]) == counts[l]
        np.testing.assert_allclose(zeros[l], ref_zeros[l], rtol=ZERO_RTOL, atol=0)
        # sqrt(r_cut^3 / 2) |j_(l+1)(q)|: the closed form that the old upward recurrence missed by
        # up to 1e12 from l = 5 on.
        np.testing.assert_allclose(norms[l], ref_norms[l], rtol=NORM_RTOL, atol=0)


def test_basis_of_degree_nine_has_no_spurious_zeros():
    zeros, _, counts, _ = dct.talvo_basis(calculator([6], n_radial=4, l_max=10))
    assert all(z[0] > l for l, z in enumerate(zeros))
    assert counts == reference_basis(6.0, 4, 10)[1]
    assert calculator([6], n_radial=4, l_max=10).feature_count == feature_count(1, counts)


def test_l_max_zero_keeps_every_zero():
    calc = calculator([6], n_radial=11, l_max=0)
    assert calc.radial_counts == [11]


# ----------------------------------------------------------------------------- cutoff functions


@pytest.mark.parametrize("kind", [0, 1, 2, 3], ids=["cosine", "cubic", "switching", "damped_switching"])
@pytest.mark.parametrize("r_cut", [0.4, 1.0, 6.0], ids=["rc0.4", "rc1", "rc6"])
def test_cutoff_functions_match_their_definitions(kind, r_cut):
    r = np.concatenate([np.linspace(0.0, 1.2 * r_cut, 61), [r_cut, r_cut / 2, r_cut - 0.5]])
    got = dct.talvo_cutoff(kind, r, r_cut)
    np.testing.assert_allclose(got, [cutoff(kind, x, r_cut) for x in r], rtol=1e-14, atol=1e-15)
    assert np.all(got[r > r_cut] == 0.0)
    if kind != 3:
        assert dct.talvo_cutoff(kind, np.array([r_cut]), r_cut)[0] == 0.0


def test_cutoff_shapes():
    r_cut = 6.0
    r = np.linspace(0.0, 3.0, 13)
    np.testing.assert_array_equal(dct.talvo_cutoff(1, r, r_cut), 1.0)  # cubic: 1 up to r_cut / 2
    np.testing.assert_array_equal(dct.talvo_cutoff(2, np.array([0.0, 5.5]), r_cut), 1.0)  # r_on = r_cut - 0.5
    sw = dct.talvo_cutoff(2, np.array([0.2, 0.2 + 1e-3]), 0.4)  # r_cut 0.4: r_on = 0.2
    assert sw[0] == 1.0 and sw[1] < 1.0
    damped = dct.talvo_cutoff(3, np.array([2.0]), r_cut)[0]
    assert damped == pytest.approx(1.0 / (1.0 + 1.0), rel=1e-15)


# ----------------------------------------------------------------------------- closed forms


def dimer(d, numbers=(1, 8)):
    return isolated(numbers, [[5.0, 5.0, 5.0], [5.0 + d, 5.0, 5.0]])


@pytest.mark.parametrize("d", [0.7, 2.3, 5.9])
@pytest.mark.parametrize("kind", [0, 1, 2, 3], ids=["cosine", "cubic", "switching", "damped"])
def test_one_neighbour_radial_entry_closed_form(d, kind):
    r_cut, n_radial = 6.0, 8
    calc = calculator([1, 8], cutoff_function=kind, include_angular=False, n_radial=n_radial)
    rows = calc.compute(*batch(dimer(d)))
    n = np.arange(1, n_radial + 1)
    # g_0n(r) / sqrt(4 pi) with q = n pi, j_0(x) = sin x / x and norm sqrt(r_cut^3 / 2) / (n pi).
    entry = np.sin(n * math.pi * d / r_cut) * (r_cut / d) * cutoff(kind, d, r_cut) / math.sqrt(r_cut ** 3 / 2)
    entry /= SQRT_4PI
    close_rows(rows[0], np.concatenate([np.zeros(n_radial), entry]))  # atom 0 sees an O neighbour
    close_rows(rows[1], np.concatenate([entry, np.zeros(n_radial)]))


def tri_index(a, b, width):
    return a * (2 * width - a + 1) // 2 + (b - a)


def angular_blocks(row, species_count, counts, radial_width):
    """Split the angular part of a row into full symmetric matrices A_l."""
    blocks, at = [], radial_width
    for n in counts:
        w = species_count * n
        a = np.zeros((w, w))
        iu = np.triu_indices(w)
        a[iu] = row[at:at + len(iu[0])]
        a[(iu[1], iu[0])] = row[at:at + len(iu[0])]
        blocks.append(a)
        at += len(iu[0])
    assert at == len(row)
    return blocks


@pytest.mark.parametrize("exclude", [True, False], ids=["exclude-self", "include-self"])
def test_one_neighbour_angular_blocks_up_to_l8(exclude):
    r_cut, n_radial, l_max, d = 5.0, 6, 8, 2.1
    calc = calculator([1, 8], r_cut=r_cut, n_radial=n_radial, l_max=l_max, exclude_self_interaction=exclude)
    row = calc.compute(*batch(dimer(d)))[0]
    counts = calc.radial_counts
    blocks = angular_blocks(row, 2, counts, 2 * counts[0])
    for l, a in enumerate(blocks):
        n_l = counts[l]
        expected = np.zeros_like(a)
        if not exclude:
            # The only pair is the neighbour with itself: P_l(1) = 1.
            g = radial_functions(l, d, r_cut, n_radial, l_max, 0)
            expected[n_l:, n_l:] = block_factor(l) * np.outer(g, g)
        if exclude:
            np.testing.assert_array_equal(a, 0.0)
        else:
            close_rows(a, expected)
    if not exclude:
        # A_0[a][a] = g_0n(r)^2 sqrt(8 pi^2) / (4 pi) on the neighbour's block.
        g0 = radial_functions(0, d, r_cut, n_radial, l_max, 0)
        close_rows(np.diag(blocks[0])[counts[0]:], g0 ** 2 * math.sqrt(8 * math.pi ** 2) / (4 * math.pi))


@pytest.mark.parametrize("exclude", [True, False], ids=["exclude-self", "include-self"])
@pytest.mark.parametrize("angle", [0.6, math.pi / 2, 2.4, math.pi], ids=["acute", "right", "obtuse", "linear"])
def test_two_neighbours_angular_blocks_up_to_l8(exclude, angle):
    r_cut, n_radial, l_max = 5.0, 6, 8
    r1, r2 = 1.7, 2.6
    centre = np.array([10.0, 10.0, 10.0])
    p1 = centre + r1 * np.array([1.0, 0.0, 0.0])
    p2 = centre + r2 * np.array([math.cos(angle), math.sin(angle), 0.0])
    # Centre H, neighbours C (species 1) and O (species 2).
    s = isolated([1, 6, 8], [centre, p1, p2])
    calc = calculator([1, 6, 8], r_cut=r_cut, n_radial=n_radial, l_max=l_max, exclude_self_interaction=exclude)
    row = calc.compute(*batch(s))[0]
    counts = calc.radial_counts
    c = math.cos(angle)
    blocks = angular_blocks(row, 3, counts, 3 * counts[0])
    for l, a in enumerate(blocks):
        n_l = counts[l]
        phi1 = np.zeros(3 * n_l)
        phi2 = np.zeros(3 * n_l)
        phi1[n_l:2 * n_l] = radial_functions(l, r1, r_cut, n_radial, l_max, 0)
        phi2[2 * n_l:] = radial_functions(l, r2, r_cut, n_radial, l_max, 0)
        expected = (np.outer(phi1, phi2) + np.outer(phi2, phi1)) * legendre(l, c)
        if not exclude:
            expected += np.outer(phi1, phi1) + np.outer(phi2, phi2)
        close_rows(a, block_factor(l) * expected)
    # The radial block: both neighbours in their species' places.
    close_rows(row[:counts[0]], np.zeros(counts[0]))
    close_rows(row[counts[0]:2 * counts[0]], radial_functions(0, r1, r_cut, n_radial, l_max, 0) / SQRT_4PI)


def test_neighbour_at_the_cutoff_and_lonely_atoms_give_zero_rows():
    for kind in (0, 1, 2, 3):
        calc = calculator([1, 8], r_cut=4.0, cutoff_function=kind, exclude_self_interaction=False)
        rows = calc.compute(*batch(dimer(4.0)))
        np.testing.assert_array_equal(rows, 0.0)
    lonely = isolated([8], [[1.0, 2.0, 3.0]], box=20.0)
    for fields in ({}, dict(super_vector=True), dict(normalize_radial=True, normalize_angular=True)):
        rows = calculator([8], **fields).compute(*batch(lonely))
        assert rows.shape == (1, 142)
        np.testing.assert_array_equal(rows, 0.0)


# ----------------------------------------------------------------------------- references on crystals

REFERENCE_CASES = [
    ("defaults", {}),
    ("include-self", dict(exclude_self_interaction=False)),
    ("normalised", dict(normalize_radial=True, normalize_angular=True)),
    ("super-vector", dict(super_vector=True, radial_weight=0.3, angular_weight=2.5)),
    ("super-vector-angular-only", dict(super_vector=True, include_radial=False, normalize_radial=True)),
    ("radial-only", dict(include_angular=False, normalize_radial=True)),
    ("cubic", dict(cutoff_function=1, r_cut=4.5)),
    ("switching", dict(cutoff_function=2)),
    ("damped-high-degrees", dict(cutoff_function=3, l_max=10, n_radial=5, r_cut=4.0)),
]


@pytest.mark.parametrize("fields", [c[1] for c in REFERENCE_CASES], ids=[c[0] for c in REFERENCE_CASES])
def test_rows_match_reference_on_triclinic_cell(fields):
    s = triclinic()
    species = [1, 6, 8]
    fields = dict(fields)
    r_cut = fields.pop("r_cut", 5.0)
    rows = calculator(species, r_cut=r_cut, **fields).compute(*batch(s))
    close_rows(rows, reference_rows(s, species, r_cut=r_cut, **fields))


def test_rows_match_reference_on_rocksalt():
    s = rocksalt_nacl()
    rows = calculator([11, 17], r_cut=4.5, l_max=6, n_radial=6).compute(*batch(s))
    close_rows(rows, reference_rows(s, [11, 17], r_cut=4.5, l_max=6, n_radial=6))
    # Every Na sees the same environment, and every Cl.
    close_rows(rows[:4], np.repeat(rows[:1], 4, axis=0), RTOL_MOVED, ATOL_MOVED)
    close_rows(rows[4:], np.repeat(rows[4:5], 4, axis=0), RTOL_MOVED, ATOL_MOVED)


def test_batch_rows_equal_separate_calls():
    structures = [triclinic(), diamond_si(), rocksalt_nacl()]
    calc = calculator([1, 6, 8, 11, 14, 17], r_cut=4.0)
    together = calc.compute(*batch(*structures))
    alone = np.concatenate([calc.compute(*batch(s)) for s in structures])
    np.testing.assert_array_equal(together, alone)
    assert together.shape == (22, calc.feature_count) and together.dtype == np.float64


# ----------------------------------------------------------------------------- invariances


def test_rotation_translation_permutation_and_supercell():
    s = random_alloy(n_cells=1, seed=3)
    species = [13, 26, 28, 29]
    calc = calculator(species, r_cut=4.0, l_max=6)
    rows = calc.compute(*batch(s))

    turned = calc.compute(*batch(rotated(s, rotation_matrix(5))))
    close_rows(turned, rows, RTOL_MOVED, ATOL_MOVED)

    moved = s.copy()
    moved.positions = moved.positions + np.array([0.37, -1.9, 11.2])
    close_rows(calc.compute(*batch(moved)), rows, RTOL_MOVED, ATOL_MOVED)

    wrapped = s.copy()
    wrapped.positions = wrapped.positions + np.array([1, -2, 3]) @ s.cell
    close_rows(calc.compute(*batch(wrapped)), rows, RTOL_MOVED, ATOL_MOVED)

    order = np.random.default_rng(42).permutation(len(s))
    shuffled = Structure(s.numbers[order], s.positions[order], s.cell)
    close_rows(calc.compute(*batch(shuffled)), rows[order], RTOL_MOVED, ATOL_MOVED)

    big = supercell(s, 2)
    close_rows(calc.compute(*batch(big)), np.tile(rows, (8, 1)), RTOL_MOVED, ATOL_MOVED)


def test_species_order_permutes_blocks():
    s = rocksalt_nacl()
    a = calculator([11, 17], r_cut=4.0, l_max=2, n_radial=3, include_angular=False).compute(*batch(s))
    b = calculator([17, 11], r_cut=4.0, l_max=2, n_radial=3, include_angular=False).compute(*batch(s))
    np.testing.assert_array_equal(a[:, :3], b[:, 3:])
    np.testing.assert_array_equal(a[:, 3:], b[:, :3])


def test_normalised_parts_have_unit_length():
    s = diamond_si()
    calc = calculator([14], normalize_radial=True, normalize_angular=True)
    rows = calc.compute(*batch(s))
    n0 = calc.radial_counts[0]
    np.testing.assert_allclose(np.linalg.norm(rows[:, :n0], axis=1), 1.0, rtol=1e-14)
    np.testing.assert_allclose(np.linalg.norm(rows[:, n0:], axis=1), 1.0, rtol=1e-14)
    sv = calculator([14], super_vector=True, radial_weight=4.0, angular_weight=0.0).compute(*batch(s))
    np.testing.assert_allclose(np.linalg.norm(sv, axis=1), 1.0, rtol=1e-14)
    np.testing.assert_array_equal(sv[:, n0:], 0.0)


# ----------------------------------------------------------------------------- errors and control


def test_compute_errors():
    calc = calculator([14])
    numbers, positions, cells, pbc, offsets = batch(diamond_si())
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calculator([6]).compute(numbers, positions, cells, pbc, offsets)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(numbers, positions, cells, np.array([[1, 1, 0]], np.int32), offsets)
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calc.compute(numbers, positions, cells, pbc, np.array([0, 7], np.int64))
    with pytest.raises(ValueError, match="^StructureBatch arrays have inconsistent lengths$"):
        calc.compute(numbers[:5], positions, cells, pbc, offsets)
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        calc.compute(numbers, positions, np.zeros((1, 3, 3)), pbc, offsets)
    calc.close()
    with pytest.raises(RuntimeError, match="^TALVO-MLFF calculator is closed$"):
        calc.compute(numbers, positions, cells, pbc, offsets)


def test_empty_batch_and_control_counts():
    control = dc.ComputeControl()
    control.reset(9)
    control.cancel()
    calc = calculator([14])
    rows = calc.compute(*batch(), control=control)
    assert rows.shape == (0, calc.feature_count)
    assert (control.total(), control.completed(), control.cancelled()) == (0, 0, False)
    calc.compute(*batch(diamond_si(), diamond_si()), control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (2, 2, False)


def atom_reading(readings, offsets, atom):
    """The reading of the flag at which batch atom `atom` looks at it, from the `readings` of a run that
    was not cancelled: after the neighbour search the flag is read as each structure starts and before
    each of its atoms, and once at the end."""
    structure = int(np.searchsorted(offsets, atom, side="right")) - 1
    later_atoms = int(offsets[-1]) - atom - 1
    later_structures = len(offsets) - 2 - structure
    return readings - (later_atoms + later_structures + 1)


@pytest.mark.parametrize("reset", [False, True], ids=["cancel", "cancel-then-reset"])
def test_cancel_at_an_atom_of_a_batch(reset):
    structures = [diamond_si() for _ in range(4)]  # atoms 0-7, 8-15, 16-23, 24-31
    arrays = batch(*structures)
    calc = calculator([14], r_cut=4.0)
    expected = calc.compute(*arrays)
    assert np.any(expected != 0, axis=1).all()
    readings = flag_readings(lambda c: calc.compute(*arrays, control=c))
    control = cancelling_control(reading=atom_reading(readings, arrays[4], 11), reset=reset)
    cancelled, rows = dct.talvo_compute_rows(calc, *arrays, control=control)
    # A skipped atom ends the run with CancelledError even when the control was reset since.
    assert cancelled
    done = np.any(rows != 0, axis=1)
    if reset:
        # After the reset the structures left run and count again from zero.
        assert done.tolist() == [True] * 11 + [False] * 5 + [True] * 16
        assert (control.completed(), control.cancelled()) == (3, False)
    else:
        # The structure cut short counts; none begins after the cancel.
        assert done.tolist() == [True] * 11 + [False] * 21
        assert (control.completed(), control.cancelled()) == (2, True)
    assert control.total() == 4
    np.testing.assert_array_equal(rows[done], expected[done])


def test_cancel_points_never_reached_leave_the_result():
    arrays = batch(diamond_si(), rocksalt_nacl())
    calc = calculator([11, 14, 17], r_cut=4.0)
    readings = flag_readings(lambda c: calc.compute(*arrays, control=c))
    control = cancelling_control(reading=readings + 1, completed=3)
    cancelled, rows = dct.talvo_compute_rows(calc, *arrays, control=control)
    # one reading still to come: the run never reached the point
    assert (cancelled, control.completed(), dct.readings_left(control)) == (False, 2, 1)
    np.testing.assert_array_equal(rows, calc.compute(*arrays))


def one_atom(a):
    """One Si atom in a cubic cell of edge a: a dense cell gives it thousands of neighbours."""
    return Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * a)


# (cell edge, options): one atom whose angular double sum, or radial sums alone, are long.
DENSE = {
    "angular": (0.3, dict(r_cut=2.0)),
    "radial-only": (0.25, dict(r_cut=5.0, n_radial=30, include_angular=False)),
}


@pytest.mark.parametrize("edge, fields", list(DENSE.values()), ids=list(DENSE))
def test_one_dense_atom_reads_the_flag_while_its_row_is_computed(edge, fields):
    calc = calculator([14], **fields)
    alone = flag_readings(lambda c: calc.compute(*batch(one_atom(40.0)), control=c))
    dense = flag_readings(lambda c: calc.compute(*batch(one_atom(edge)), control=c))
    # The same search, structure and atom readings; the rest come from the row of the one atom.
    assert dense > alone + 10


@pytest.mark.parametrize("reset", [False, True], ids=["cancel", "cancel-then-reset"])
@pytest.mark.parametrize("edge, fields", list(DENSE.values()), ids=list(DENSE))
def test_cancel_inside_the_row_of_one_atom_ends_the_call(edge, fields, reset):
    calc = calculator([14], **fields)
    arrays = batch(one_atom(edge))
    readings = flag_readings(lambda c: calc.compute(*arrays, control=c))
    control = cancelling_control(reading=readings // 2, reset=reset)
    cancelled, _ = dct.talvo_compute_rows(calc, *arrays, control=control)
    # The row cut short is never returned, even when the control was reset right after the cancel;
    # the structure begun counts.
    assert cancelled
    assert (control.completed(), control.total(), control.cancelled()) == (1, 1, not reset)


def test_cancel_inside_an_atom_keeps_the_rows_before_it():
    dense = one_atom(0.3)
    structures = [diamond_si(), dense, diamond_si()]
    arrays = batch(*structures)
    calc = calculator([14], r_cut=2.0)
    expected = calc.compute(*arrays)
    polls = (flag_readings(lambda c: calc.compute(*batch(dense), control=c))
             - flag_readings(lambda c: calc.compute(*batch(one_atom(40.0)), control=c)))
    assert polls > 10
    readings = flag_readings(lambda c: calc.compute(*arrays, control=c))
    # Atom 8, the dense one, reads the flag once before its row and `polls` times within it, so
    # counted from the end its own reading comes `polls` earlier than for a light atom.
    first_poll = atom_reading(readings, arrays[4], 8) - polls + 1
    control = cancelling_control(reading=first_poll + polls // 2)
    cancelled, rows = dct.talvo_compute_rows(calc, *arrays, control=control)
    assert cancelled
    assert (control.completed(), control.total(), control.cancelled()) == (2, 3, True)
    # The structure before is complete, the dense row unfinished, the structure after never begun.
    np.testing.assert_array_equal(rows[:8], expected[:8])
    assert not np.array_equal(rows[8], expected[8])
    np.testing.assert_array_equal(rows[9:], 0.0)


# Accepted values at the edges of the float64 range. The cell's volume (above 1e-14) and the kept
# distances (above 1e-12) bound every value, so no accepted option gives a row that is not finite.
EXTREMES = {
    "tiny-cluster": (1.5e-12, 1e-11, dict(l_max=8, n_radial=12)),
    "tiny-cluster-normalised": (1.5e-12, 1e-11, dict(normalize_radial=True, normalize_angular=True)),
    "tiny-cluster-super-vector": (1.5e-12, 1e-11, dict(super_vector=True, radial_weight=1e100,
                                                       angular_weight=1e-100)),
    "huge-cell": (4e102, 4e102, dict(cutoff_function=1)),
}


@pytest.mark.parametrize("spacing, r_cut, fields", list(EXTREMES.values()), ids=list(EXTREMES))
def test_rows_at_the_edges_of_the_float64_range_are_finite(spacing, r_cut, fields):
    if spacing < 1.0:
        # A cluster of close atoms in a cell of edge 1e-4.
        positions = np.random.default_rng(42).random((12, 3)) * 3 * spacing + 1e-5
        s = Structure(np.full(12, 14, np.int32), positions, np.eye(3) * 1e-4)
    else:
        s = diamond_si()
        s.positions, s.cell = s.positions * (spacing / 5.43), s.cell * (spacing / 5.43)
    rows = calculator([14], r_cut=r_cut, **fields).compute(*batch(s))
    assert np.isfinite(rows).all() and np.abs(rows).max() > 0.0


def test_input_arrays_are_converted():
    s = triclinic()
    numbers, positions, cells, pbc, offsets = batch(s)
    calc = calculator([1, 6, 8], r_cut=4.0)
    expected = calc.compute(numbers, positions, cells, pbc, offsets)
    got = calc.compute(numbers.astype(float).tolist(), np.asfortranarray(positions), cells.tolist(),
                       pbc.astype(np.int64), offsets.astype(np.int32))
    np.testing.assert_array_equal(got, expected)


def test_neighbour_search_modes_give_the_same_rows():
    b = batch(triclinic(), diamond_si())
    rows = [calculator([1, 6, 8, 14], r_cut=4.0, num_threads=t).compute(*b) for t in (-3, 0, 1, 4)]
    for other in rows[1:]:
        np.testing.assert_array_equal(other, rows[0])
