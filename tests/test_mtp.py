"""MtpCalculator: built-in moment tensor descriptors, the MLIP-2 text potential and its descriptors."""

import os

import numpy as np
import pytest

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from conftest import (Structure, batch, cancelling_control, diamond_si, flag_readings, rocksalt_nacl, rotated,
                      rotation_matrix, supercell, triclinic)
from mtp_helpers import (ATOL, RTOL, builtin_channels, builtin_reference, builtin_width, invariant_recipe,
                         mlip2_reference, mlip2_text, mtp_options, random_coeffs, write)


def close_rows(actual, expected, rtol=RTOL, atol=ATOL):
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol)


def simple_cubic(a=3.0, z=14):
    return Structure(np.array([z], np.int32), np.zeros((1, 3)), np.eye(3) * a)


def isolated(numbers, positions, box=20.0):
    return Structure(np.asarray(numbers, np.int32), np.asarray(positions, float) + box / 2, np.eye(3) * box)


# ---------------------------------------------------------------- options, properties, width


def test_options_defaults():
    o = dc.MtpOptions()
    assert (o.species, o.potential_path, o.min_dist, o.max_dist) == ([], "", 0.0, 5.0)
    assert (o.radial_basis_size, o.radial_funcs_count, o.max_rank, o.num_threads) == (4, 1, 2, 0)


def test_builtin_properties_and_own_copy_of_the_options():
    o = mtp_options([14])
    calc = dc.MtpCalculator(o)
    o.species = [14, 8]
    o.max_rank = 4
    assert calc.species == [14] and calc.feature_count == 38
    assert (calc.official_model, calc.official_mlip4, calc.official_format) == (False, False, "")
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_min_dist, calc.official_max_dist) == (0.0, 0.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (0, 0)
    assert calc.official_radial_basis_type == ""
    with pytest.raises(TypeError):
        dc.MtpCalculator(options=o)


@pytest.mark.parametrize("S, F, B, R", [(1, 1, 4, 2), (0, 1, 4, 2), (2, 3, 2, 3), (1, 1, 4, -1), (3, 2, 5, 5),
                                        (1, 1, 1, 0), (2, 1, 3, -3)],
                         ids=["default", "no_species", "rank3", "rank_minus_one", "rank5", "minimal", "rank_minus_3"])
def test_builtin_width(S, F, B, R):
    calc = dc.MtpCalculator(mtp_options(list(range(1, S + 1)), radial_funcs_count=F, radial_basis_size=B,
                                        max_rank=R))
    assert calc.feature_count == builtin_width(S, F, B, R)


def test_width_overflow_is_refused_before_the_output_exists():
    calc = dc.MtpCalculator(mtp_options([14, 8], radial_basis_size=2**31 - 1, radial_funcs_count=2**31 - 1))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.feature_count
    calc.close()
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.compute(*batch(diamond_si()))


def test_negative_width_fails_in_the_array_creation():
    calc = dc.MtpCalculator(mtp_options([14], radial_funcs_count=-1, radial_basis_size=1))
    assert calc.feature_count == -2
    with pytest.raises(ValueError, match="negative dimensions"):
        calc.compute(*batch(diamond_si()))


# ---------------------------------------------------------------- the frame: checks in order


def base_batch():
    return list(batch(diamond_si()))


def with_pbc(b):
    b[3] = np.array([[1, 1, 0]], np.int32)
    return b


def with_number(z):
    def change(b):
        b[0] = b[0].copy()
        b[0][0] = z
        return b
    return change


def with_bad_offsets(b):
    b[4] = np.array([0, 9], np.int64)
    return b


FRAME_CASES = [
    ("closed_before_batch_checks", {}, with_bad_offsets, True, RuntimeError, "MTP calculator is closed"),
    ("periodic_before_species", {}, lambda b: with_number(8)(with_pbc(b)), False, ValueError,
     "only fully periodic structures are supported"),
    ("species_before_parameters", {"max_rank": 6}, with_number(8), False, ValueError,
     "batch contains an atomic number outside calculator species"),
    ("duplicate_species", {"species": [14, 14]}, None, False, ValueError, "species must not contain duplicates"),
    ("rank_6", {"max_rank": 6}, None, False, ValueError, "invalid MTP parameters"),
    ("rank_negative", {"max_rank": -1}, None, False, ValueError, "invalid MTP parameters"),
    ("min_dist_negative", {"min_dist": -0.5}, None, False, ValueError, "invalid MTP parameters"),
    ("min_equals_max", {"min_dist": 5.0}, None, False, ValueError, "invalid MTP parameters"),
    ("max_dist_nan", {"max_dist": float("nan")}, None, False, ValueError, "invalid MTP parameters"),
    ("max_dist_inf", {"max_dist": float("inf")}, None, False, ValueError, "invalid MTP parameters"),
    ("basis_zero", {"radial_basis_size": 0}, None, False, ValueError, "invalid MTP parameters"),
    ("funcs_zero", {"radial_funcs_count": 0}, None, False, ValueError, "invalid MTP parameters"),
    ("threads_negative", {"num_threads": -1}, None, False, ValueError, "invalid MTP parameters"),
]


@pytest.mark.parametrize("fields, change, closed, exc, message", [c[1:] for c in FRAME_CASES],
                         ids=[c[0] for c in FRAME_CASES])
def test_frame_message_table(fields, change, closed, exc, message):
    o = mtp_options(fields.pop("species", [14]), **fields)
    calc = dc.MtpCalculator(o)
    if closed:
        calc.close()
    b = base_batch()
    if change is not None:
        b = change(b)
    control = dc.ComputeControl()
    with pytest.raises(exc) as err:
        calc.compute(*b, control=control)
    assert str(err.value) == message
    assert control.completed() == 0


def test_empty_batch_returns_at_once_after_the_checks():
    calc = dc.MtpCalculator(mtp_options([14]))
    control = dc.ComputeControl()
    control.cancel()
    out = calc.compute(*batch(), control=control)
    assert out.shape == (0, 38) and control.completed() == 0
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        dc.MtpCalculator(mtp_options([14], max_rank=7)).compute(*batch())


def test_progress_counts_structures_across_calls_and_the_control_is_never_reset():
    calc = dc.MtpCalculator(mtp_options([14]))
    control = dc.ComputeControl()
    control.reset(7)
    structures = (diamond_si(), diamond_si(5.5))
    calc.compute(*batch(*structures), control=control)
    calc.compute(*batch(*structures), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (4, 7, False)


def test_cancelled_before_the_call():
    calc = dc.MtpCalculator(mtp_options([14]))
    control = dc.ComputeControl()
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*batch(diamond_si()), control=control)


def three_dimers():
    return batch(*[isolated([14, 14], [[0, 0, 0], [0, 0, 2.0 + 0.1 * k]]) for k in range(3)])


def dimer_readings(calc):
    """Readings of the flag by a run over three_dimers(), and the index of the first reading of the
    structure loop: the flag is read at the start of each structure and of each of its two atoms, and
    once at the end."""
    def run(control):
        control.reset(3)  # the calculator never sets the total
        calc.compute(*three_dimers(), control=control)
    readings = flag_readings(run)
    return readings, readings - (3 * (1 + 2) + 1) + 1


# Readings of the structure loop, from its first: structure 0 (+0), its atoms (+1, +2), structure 1 (+3),
# its atoms (+4, +5), structure 2 (+6), ...
@pytest.mark.parametrize("at, reset, completed", [
    (4, False, 2),  # inside structure 1: it counts, structure 2 is skipped uncounted
    (3, False, 1),  # at the start of structure 1: it is skipped uncounted, and so is structure 2
    (4, True, 2),   # cancelled and reset again by "another thread": the counts restart, the call still fails
], ids=["inside_a_structure", "at_a_structure_start", "reset_after_the_cancel"])
def test_cancel_lands_where_the_kernel_reads_the_flag(at, reset, completed):
    calc = dc.MtpCalculator(mtp_options([14], max_dist=3.0))
    _, first = dimer_readings(calc)
    control = cancelling_control(reading=first + at, reset=reset)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*three_dimers(), control=control)
    assert (control.completed(), control.cancelled(), control.total()) == (completed, not reset, 0)


def test_cancel_when_the_count_is_reached_and_during_the_search():
    calc = dc.MtpCalculator(mtp_options([14], max_dist=3.0))
    control = cancelling_control(completed=1)
    with pytest.raises(dc.CancelledError):
        calc.compute(*three_dimers(), control=control)
    assert control.completed() == 1
    _, first = dimer_readings(calc)
    assert first > 1  # the neighbour search reads the flag too
    control = cancelling_control(reading=1)
    with pytest.raises(dc.CancelledError):
        calc.compute(*three_dimers(), control=control)
    assert control.completed() == 0


# ---------------------------------------------------------------- built-in rows


REFERENCE_CASES = {
    "triclinic_rank5": (triclinic, [1, 6, 8], 0.5, 3.5, 2, 2, 5),
    "nacl_rank3": (rocksalt_nacl, [11, 17], 0.0, 4.0, 1, 3, 3),
    "diamond_rank4": (diamond_si, [14], 1.0, 4.5, 3, 4, 4),
}


@pytest.mark.parametrize("name", sorted(REFERENCE_CASES))
def test_builtin_rows_match_full_tensors(name):
    make, species, r_min, r_max, F, B, R = REFERENCE_CASES[name]
    s = make()
    calc = dc.MtpCalculator(mtp_options(species, min_dist=r_min, max_dist=r_max, radial_funcs_count=F,
                                        radial_basis_size=B, max_rank=R))
    close_rows(calc.compute(*batch(s)), builtin_reference(s, species, r_min, r_max, F, B, R))


def test_traces_of_unit_directions_equal_the_rank_zero_moment():
    s = triclinic()
    species, F, R = [1, 6, 8], 2, 5
    calc = dc.MtpCalculator(mtp_options(species, min_dist=0.3, max_dist=4.0, radial_funcs_count=F,
                                        radial_basis_size=1, max_rank=R))
    rows = calc.compute(*batch(s))
    c = len(species) * F
    traces = rows[:, :c * 3].reshape(len(s), c, 3)
    assert np.all(traces[:, :, 0] >= 0) and np.count_nonzero(traces[:, :, 0]) > len(s)
    np.testing.assert_allclose(traces[:, :, 1], traces[:, :, 0], rtol=1e-14, atol=0)
    np.testing.assert_allclose(traces[:, :, 2], traces[:, :, 0], rtol=1e-14, atol=0)


def test_pair_contractions_are_sums_of_powers_of_direction_cosines():
    s = rocksalt_nacl()
    species, F, B, R = [11, 17], 2, 2, 5
    r_min, r_max = 0.5, 4.2
    calc = dc.MtpCalculator(mtp_options(species, min_dist=r_min, max_dist=r_max, radial_funcs_count=F,
                                        radial_basis_size=B, max_rank=R))
    rows = calc.compute(*batch(s))
    c = len(species) * F * B
    pairs_of = builtin_channels(s, species, r_min, r_max, F, B)
    for i, items in enumerate(pairs_of):
        g = np.array([item[0] for item in items])
        u = np.array([item[1] for item in items])
        cosines = u @ u.T
        col = c * (R // 2 + 1)
        for L in range(R + 1):
            full = g.T @ cosines ** L @ g
            expected = [full[a, b] for a in range(c) for b in range(a, c)]
            close_rows(rows[i, col:col + len(expected)], expected, atol=1e-12)
            col += len(expected)
        assert col == calc.feature_count


def test_simple_cubic_rank_zero_closed_form():
    calc = dc.MtpCalculator(mtp_options([14], max_dist=4.0, radial_basis_size=1, max_rank=0))
    m = 6 * ((np.cos(np.pi * 0.75) + 1) / 2) ** 2
    row = calc.compute(*batch(simple_cubic(3.0)))[0]
    np.testing.assert_allclose(row, [m, m * m], rtol=1e-15)


def test_neighbours_at_the_ends_of_the_radial_range():
    s = batch(simple_cubic(3.0))
    # At max_dist the cutoff factor is zero.
    assert not dc.MtpCalculator(mtp_options([14], max_dist=3.0, max_rank=3)).compute(*s).any()
    # At min_dist t = 0: only the power 0 survives, with T_k(-1) = (-1)^k.
    calc = dc.MtpCalculator(mtp_options([14], min_dist=3.0, max_dist=4.0, radial_funcs_count=2,
                                        radial_basis_size=3, max_rank=0))
    row = calc.compute(*s)[0]
    np.testing.assert_array_equal(row[:6], [6.0, -6.0, 6.0, 0.0, 0.0, 0.0])
    # Closer than min_dist: ignored, not clamped (only the 12 second neighbours at 3 sqrt(2) count).
    wide = dc.MtpCalculator(mtp_options([14], min_dist=3.5, max_dist=4.5, radial_basis_size=1, max_rank=0))
    t = (3.0 * np.sqrt(2) - 3.5) / 1.0
    np.testing.assert_allclose(wide.compute(*s)[0, 0], 12 * ((np.cos(np.pi * t) + 1) / 2) ** 2, rtol=1e-13)


def test_neighbour_species_selects_the_channel_block():
    dimer = isolated([11, 17], [[0, 0, 0], [0.4, 0.7, 2.1]])
    calc = dc.MtpCalculator(mtp_options([11, 17], max_dist=4.0, radial_basis_size=2, max_rank=2))
    rows = calc.compute(*batch(dimer))
    traces = rows[:, :4 * 2].reshape(2, 4, 2)  # channels (s_j, k), traces h = 0, 1
    assert not traces[0, :2].any() and traces[0, 2:].all()  # the Na centre sees only a Cl neighbour
    assert not traces[1, 2:].any() and traces[1, :2].all()
    np.testing.assert_array_equal(traces[0, 2:], traces[1, :2])


def test_images_of_the_centre_are_neighbours():
    s = Structure(np.array([14], np.int32), np.zeros((1, 3)), np.diag([2.5, 9.0, 9.0]))
    row = dc.MtpCalculator(mtp_options([14], max_dist=3.0, radial_basis_size=1, max_rank=0)).compute(*batch(s))[0]
    t = 2.5 / 3.0
    np.testing.assert_allclose(row[0], 2 * ((np.cos(np.pi * t) + 1) / 2) ** 2, rtol=1e-14)


# ---------------------------------------------------------------- invariances (both modes)


def transformed(s, kind):
    if kind == "rotation":
        return rotated(s, rotation_matrix(4)), None
    if kind == "translation":
        moved = s.copy()
        moved.positions = moved.positions + np.array([0.3, -1.7, 2.2]) + 3 * s.cell[1]
        return moved, None
    if kind == "permutation":
        order = np.random.default_rng(42).permutation(len(s))
        return Structure(s.numbers[order], s.positions[order], s.cell.copy()), order
    big = supercell(s, (2, 1, 2))
    return big, np.tile(np.arange(len(s)), 4)


def invariant_potential(tmp_path, species_count=3, basis_type="RBChebyshev"):
    basic, times, mapping = invariant_recipe(2)
    fields = dict(species_count=species_count, min_dist=0.8, max_dist=3.6,
                  coeffs=random_coeffs(species_count, 2, 5), basic=basic, times=times, mapping=mapping,
                  basis_type=basis_type)
    return write(tmp_path, mlip2_text(**fields)), dict(fields, scaling=1.0)


@pytest.mark.parametrize("kind", ["rotation", "translation", "permutation", "supercell"])
@pytest.mark.parametrize("mode", ["builtin", "mlip2"])
def test_invariances(kind, mode, tmp_path):
    s = triclinic()
    if mode == "builtin":
        options = mtp_options([1, 6, 8], min_dist=0.4, max_dist=3.6, radial_funcs_count=2, radial_basis_size=3,
                              max_rank=5)
    else:
        options = mtp_options([1, 6, 8], potential_path=invariant_potential(tmp_path)[0])
    calc = dc.MtpCalculator(options)
    base = calc.compute(*batch(s))
    other, order = transformed(s, kind)
    rows = calc.compute(*batch(other))
    expected = base if order is None else base[order]
    close_rows(rows, expected, rtol=1e-10, atol=1e-11)


def test_batch_rows_equal_single_structure_rows(tmp_path):
    structures = [triclinic(), triclinic(seed=8)]
    path = invariant_potential(tmp_path)[0]
    for options in (mtp_options([1, 6, 8], max_rank=3), mtp_options([1, 6, 8], potential_path=path)):
        calc = dc.MtpCalculator(options)
        joined = calc.compute(*batch(*structures))
        np.testing.assert_array_equal(joined, np.vstack([calc.compute(*batch(s)) for s in structures]))


# ---------------------------------------------------------------- MLIP-2 potentials


@pytest.mark.parametrize("basis_type", ["RBChebyshev", "RBChebyshev_repuls"])
def test_mlip2_rows_match_the_chebyshev_reference(basis_type, tmp_path):
    path, fields = invariant_potential(tmp_path, basis_type=basis_type)
    s = triclinic()
    calc = dc.MtpCalculator(mtp_options([1, 6, 8], potential_path=path))
    rows = calc.compute(*batch(s))
    close_rows(rows, mlip2_reference(s, [1, 6, 8], fields), rtol=1e-11, atol=1e-12)
    assert rows.shape == (len(s), len(fields["mapping"]) + 1) and np.all(rows[:, 0] == 1.0)


@pytest.mark.parametrize("basis_type", ["RBChebyshev", "RBChebyshev_repuls"])
def test_close_neighbour_radial_argument_and_direction(basis_type, tmp_path):
    # One neighbour closer than min_dist: the repulsive basis takes the radial values of min_dist, the plain
    # one extends the polynomials below it; the direction factor divides by the true distance either way.
    coeffs = [0.3, -0.7, 0.2]
    r_min, r_max = 1.5, 4.0
    text = mlip2_text(1, r_min, r_max, [[[coeffs]]], [(0, 0, 0, 0), (0, 0, 0, 1)], [], [0, 1],
                      basis_type=basis_type)
    vector = np.array([0.3, 0.4, 1.2])
    dimer = isolated([14, 14], [[0, 0, 0], vector])
    rows = dc.MtpCalculator(mtp_options([14], potential_path=write(tmp_path, text))).compute(*batch(dimer))
    r = np.linalg.norm(vector)
    rr = max(r_min, r) if basis_type == "RBChebyshev_repuls" else r
    xi = (2 * rr - (r_max + r_min)) / (r_max - r_min)
    v = float(np.dot(coeffs, [1.0, xi, 2 * xi * xi - 1])) * (rr - r_max) ** 2
    np.testing.assert_allclose(rows, [[1.0, v, v * vector[2] / r], [1.0, v, -v * vector[2] / r]], rtol=1e-13)


def test_mlip2_properties(tmp_path):
    path, fields = invariant_potential(tmp_path, species_count=2)
    o = mtp_options([11, 17], potential_path=path, max_dist=1.0, max_rank=9, num_threads=-3)
    calc = dc.MtpCalculator(o)
    assert (calc.official_model, calc.official_mlip4, calc.official_format) == (True, False, "MLIP-2")
    assert calc.official_alpha_moment_mapping == list(fields["mapping"])
    assert calc.feature_count == len(fields["mapping"]) + 1
    assert (calc.official_min_dist, calc.official_max_dist) == (0.8, 3.6)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (5, 2)
    assert calc.official_radial_basis_type == "RBChebyshev"
    # The built-in settings are ignored, num_threads included.
    assert calc.compute(*batch(rocksalt_nacl())).shape == (8, calc.feature_count)


def test_mlip2_species_count_must_match(tmp_path):
    calc = dc.MtpCalculator(mtp_options([14, 8], potential_path=invariant_potential(tmp_path)[0]))
    control = dc.ComputeControl()
    for structures in ((), (diamond_si(),)):
        with pytest.raises(ValueError, match="^MLIP-2 potential species_count does not match calculator species$"):
            calc.compute(*batch(*structures), control=control)
    assert control.completed() == 0


def test_scaling_values_multiply_the_basic_moments(tmp_path):
    basic, times, mapping = invariant_recipe(2)
    common = dict(species_count=1, min_dist=0.5, max_dist=4.0, coeffs=random_coeffs(1, 2, 4), basic=basic,
                  times=times, mapping=mapping)
    plain = write(tmp_path, mlip2_text(**common), "plain.mtp")
    scaled = write(tmp_path, mlip2_text(**common, scaling_before=2.0, scaling_after=3.0), "scaled.mtp")
    assert dct.mtp_read_mlip2(str(scaled))["scaling"] == 6.0
    s = batch(diamond_si())
    a = dc.MtpCalculator(mtp_options([14], potential_path=plain)).compute(*s)
    b = dc.MtpCalculator(mtp_options([14], potential_path=scaled)).compute(*s)
    np.testing.assert_allclose(b[:, 1:3], 6 * a[:, 1:3], rtol=1e-14)  # basic moments m0 of mu = 0, 1
    # Products of two basic moments (some vanish by the crystal's symmetry), then of two such products.
    np.testing.assert_allclose(b[:, 3:-1], 36 * a[:, 3:-1], rtol=1e-13, atol=1e-25)
    np.testing.assert_allclose(b[:, -1], 36 * 36 * a[:, -1], rtol=1e-13, atol=1e-25)


def test_times_rows_update_in_file_order(tmp_path):
    # m1 = 2 m0 m0 + m1 where m1 starts at zero, then m1 = 3 m1 m0 + m1 from its own new value.
    text = mlip2_text(1, 0.0, 4.0, [[[[1.0, 0.5]]]], [(0, 0, 0, 0)], [(0, 0, 2, 1), (1, 0, 3, 1)], [0, 1])
    row = dc.MtpCalculator(mtp_options([14], potential_path=write(tmp_path, text))).compute(
        *batch(simple_cubic(3.0)))[0]
    m0 = row[1]
    m1 = 2 * m0 * m0
    np.testing.assert_allclose(row, [1.0, m0, 3 * m1 * m0 + m1], rtol=1e-15)


def test_coefficient_blocks_follow_centre_then_neighbour(tmp_path):
    # Block (i, j) feeds a centre of species i with a neighbour of species j.
    coeffs = [[[[1.0]], [[2.0]]], [[[3.0]], [[5.0]]]]
    text = mlip2_text(2, 0.0, 4.0, coeffs, [(0, 0, 0, 0)], [], [0])
    dimer = isolated([11, 17], [[0, 0, 0], [0, 0, 2.0]])
    rows = dc.MtpCalculator(mtp_options([11, 17], potential_path=write(tmp_path, text))).compute(*batch(dimer))
    np.testing.assert_allclose(rows[:, 1], [2.0 * 4.0, 3.0 * 4.0], rtol=1e-15)  # (2 - 4)^2 = 4


def test_lonely_atom_gets_one_then_zeros(tmp_path):
    path = invariant_potential(tmp_path, species_count=1)[0]
    row = dc.MtpCalculator(mtp_options([14], potential_path=path)).compute(*batch(simple_cubic(8.0)))[0]
    assert row[0] == 1.0 and not row[1:].any()


# A radial coefficient of 1e308 loads (it is finite), but six neighbours at r = 3 give the basic moment
# 6e308 = inf; the times row m0 = -1 m0 m0 + m0 then turns it into inf - inf = nan.
EXTREME_MLIP2 = {"infinite": [], "nan": [(0, 0, -1, 0)]}


@pytest.mark.parametrize("name", sorted(EXTREME_MLIP2))
def test_rows_that_overflow_refuse_the_call(name, tmp_path):
    text = mlip2_text(1, 0.0, 4.0, [[[[1e308]]]], [(0, 0, 0, 0)], EXTREME_MLIP2[name], [0])
    calc = dc.MtpCalculator(mtp_options([14], potential_path=write(tmp_path, text)))
    with pytest.raises(ValueError, match="^MTP features are not finite$"):
        calc.compute(*batch(simple_cubic(3.0)))
    # A cancel seen after such rows were written still ends the call as cancelled.
    control = cancelling_control(completed=1)
    with pytest.raises(dc.CancelledError):
        calc.compute(*batch(simple_cubic(3.0), simple_cubic(3.0)), control=control)
    # The calculator stays usable: without neighbours the row is finite.
    assert calc.compute(*batch(simple_cubic(8.0))).tolist() == [[1.0, 0.0]]


# ---------------------------------------------------------------- MLIP-2 reader


BASE = mlip2_text(1, 1.0, 5.0, [[[[0.5, -0.25, 0.125], [1.0, 2.0, -3.0]]]],
                  [(0, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (1, 0, 0, 1)],
                  [(1, 1, 1, 4), (2, 2, 1, 4), (3, 3, 1, 4)], [0, 4], tag="")
TWO_SPECIES = mlip2_text(2, 1.0, 5.0, random_coeffs(2, 1, 2), [(0, 0, 0, 0)], [], [0])


def replaced(old, new, text=BASE):
    def change():
        assert old in text, old
        return text.replace(old, new, 1)
    return change


def cut_before(marker, text=BASE):
    return lambda: text[:text.index(marker)]


READER_CASES = [
    ("first_line", replaced("MTP\n", "MTP2\n"), "file is not in MTP format"),
    ("blank_line_first", lambda: "\n" + BASE, "file is not in MTP format"),
    ("empty_file", lambda: "", "file is not in MTP format"),
    ("version", replaced("1.1.0", "1.0.0"), "only MTP version 1.1.0 is supported"),
    ("version_trailing_blank", replaced("1.1.0\n", "1.1.0 \n"), "only MTP version 1.1.0 is supported"),
    ("no_header", lambda: "MTP\nversion = 1.1.0\n", "missing potential header"),
    ("name_only", lambda: "MTP\nversion = 1.1.0\npotential_name = x\n", "missing species_count"),
    ("species_key", replaced("species_count =", "species_num ="), "expected species_count"),
    ("not_equals", replaced("species_count = 1", "species_count : 1"), "expected '='"),
    ("key_glued_to_equals", replaced("species_count = 1", "species_count= 1"), "expected species_count"),
    ("max_dist_glued", replaced("max_dist = 5.0", "max_dist= 5.0"), "expected 'max_dist'"),
    ("species_zero", replaced("species_count = 1", "species_count = 0"), "species_count must be positive"),
    ("species_word", replaced("species_count = 1", "species_count = one"), "could not read species_count"),
    ("species_overflow", replaced("species_count = 1", "species_count = 4294967297"),
     "could not read species_count"),
    ("species_last", cut_before("potential_tag"), "missing radial_basis_type"),
    ("basis_type", replaced("= RBChebyshev", "= RBShapeev"),
     "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    ("basis_type_last", cut_before("\tmin_dist"), "missing radial basis parameters"),
    ("min_dist_key", replaced("min_dist =", "mindist ="), "expected min_dist"),
    ("min_dist_word", replaced("min_dist = 1.0", "min_dist = x"), "could not read min_dist"),
    ("max_dist_key", replaced("max_dist =", "max_dist:"), "expected 'max_dist'"),
    ("zero_range", replaced("min_dist = 1.0\n\tmax_dist = 5.0", "min_dist = 0\n\tmax_dist = 0"),
     "invalid radial basis parameters"),
    ("basis_size_zero", replaced("radial_basis_size = 3", "radial_basis_size = 0"),
     "invalid radial basis parameters"),
    ("funcs_zero", replaced("radial_funcs_count = 2", "radial_funcs_count = 0"),
     "radial_funcs_count must be positive"),
    ("coeffs_glued", replaced("radial_coeffs", "radial_coeffs ="), "unexpected radial coefficient block ="),
    ("block_order", replaced("0-1", "1-0", TWO_SPECIES), "unexpected radial coefficient block 1-0"),
    ("coeff_open", replaced("{0.5,", "0.5,"), "expected opening brace for radial coefficients"),
    ("coeff_extra", replaced("0.125}", "0.125, 1.0}"), "expected closing brace for radial coefficients"),
    ("coeff_short", replaced(", 0.125}", "}"), "unexpected separator for radial coefficients"),
    ("coeff_semicolon", replaced("0.5, -0.25", "0.5; -0.25"), "unexpected separator for radial coefficients"),
    ("coeff_glued_sign", replaced("0.5, -0.25", "0.5-0.25"), "unexpected separator for radial coefficients"),
    ("coeff_word", replaced("-0.25", "abc"), "could not read radial coefficients value"),
    ("moments_zero", replaced("alpha_moments_count = 5", "alpha_moments_count = 0"),
     "alpha counts must be positive"),
    ("basic_above_moments", replaced("alpha_moments_count = 5", "alpha_moments_count = 3"),
     "alpha_index_basic_count exceeds alpha_moments_count"),
    ("basic_short", replaced("alpha_index_basic_count = 4", "alpha_index_basic_count = 5"),
     "unexpected separator for alpha_index_basic"),
    ("rows_glued", replaced("0}, {0, 1", "0}{0, 1"), "unexpected separator for alpha_index_basic"),
    ("row_text_before", replaced("0}, {0, 1", "0}, x{0, 1"), "unexpected separator for alpha_index_basic"),
    ("rows_open", replaced("= {{0, 0", "= [{0, 0"), "expected opening brace for alpha_index_basic"),
    ("row_open", replaced("= {{0, 0", "= {0, 0"), "unexpected separator for alpha_index_basic"),
    ("row_long", replaced("{1, 0, 0, 1}", "{1, 0, 0, 1, 2}"), "expected row closing brace for alpha_index_basic"),
    ("row_value", replaced("{1, 0, 0, 1}", "{1, 0, x, 1}"), "could not read alpha_index_basic value"),
    ("basic_mu", replaced("{1, 0, 0, 1}", "{2, 0, 0, 1}"), "alpha_index_basic contains an out-of-range value"),
    ("basic_negative", replaced("{1, 0, 0, 1}", "{1, 0, -1, 1}"), "alpha_index_basic contains an out-of-range value"),
    ("basic_power_65", replaced("{1, 0, 0, 1}", "{1, 30, 30, 5}"), "alpha_index_basic contains an out-of-range value"),
    ("times_negative", replaced("alpha_index_times_count = 3", "alpha_index_times_count = -1"),
     "alpha_index_times_count must not be negative"),
    ("times_k", replaced("{3, 3, 1, 4}", "{3, 3, 1, 5}"), "alpha_index_times contains an out-of-range value"),
    ("times_empty_needs_braces", replaced("alpha_index_times_count = 3", "alpha_index_times_count = 0"),
     "expected closing brace for alpha_index_times"),
    ("scalars_zero", replaced("alpha_scalar_moments = 2", "alpha_scalar_moments = 0"),
     "alpha_scalar_moments must be positive"),
    ("mapping_key", cut_before("alpha_moment_mapping"), "expected 'alpha_moment_mapping'"),
    ("mapping_range", replaced("= {0, 4}", "= {0, 5}"), "alpha_moment_mapping contains an out-of-range value"),
    ("mapping_cut", lambda: BASE[:BASE.index("{0, 4}") + 4], "could not read alpha_moment_mapping value"),
    ("mapping_unclosed", lambda: BASE[:BASE.index("{0, 4}") + 5], "could not read alpha_moment_mapping closing brace"),
    ("scaling_infinite", replaced("species_count = 1\n", "scaling = 1e300\nspecies_count = 1\n",
                                  BASE.replace("\tmin_dist", "\tscaling = 1e300\n\tmin_dist")),
     "scaling must be finite"),
    ("scaling_word", replaced("species_count = 1\n", "scaling = big\nspecies_count = 1\n"), "could not read scaling"),
    ("huge_coefficient_count", replaced("species_count = 1", "species_count = 2147483647"),
     "radial coefficient count is out of range"),
    ("basic_rows_first", replaced("{1, 0, 0, 1}", "{2, 0, 0, 1}", BASE.replace("{0, 4}", "{0, 5}")),
     "alpha_index_basic contains an out-of-range value"),
]


@pytest.mark.parametrize("make, detail", [c[1:] for c in READER_CASES], ids=[c[0] for c in READER_CASES])
def test_reader_message_table(make, detail, tmp_path):
    path = write(tmp_path, make())
    with pytest.raises(ValueError) as err:
        dc.MtpCalculator(mtp_options([14], potential_path=path))
    assert str(err.value) == f"invalid MLIP-2 MTP potential '{path}': {detail}"


def test_missing_file_and_nul_in_the_path(tmp_path):
    path = str(tmp_path / "none.mtp")
    with pytest.raises(ValueError, match="^invalid MLIP-2 MTP potential '.*none.mtp': cannot open file$"):
        dc.MtpCalculator(mtp_options([14], potential_path=path))
    with pytest.raises(ValueError, match="^potential_path must not contain NUL$"):
        dc.MtpCalculator(mtp_options([14], potential_path=str(write(tmp_path, BASE)) + "\0.json"))


def test_a_path_that_cannot_be_read_is_the_readers_own_error(tmp_path):
    # A directory opens but cannot be read.
    with pytest.raises(ValueError) as err:
        dc.MtpCalculator(mtp_options([14], potential_path=tmp_path))
    assert str(err.value) == f"invalid MLIP-2 MTP potential '{tmp_path}': cannot open file"


# Bytes of the file or the path that are not valid UTF-8, and NUL, stand escaped in the message; valid UTF-8
# stays as it is.
BYTES_IN_MESSAGES = [
    ("block_not_utf8", b"\xc3\xa9\xff-0", "unexpected radial coefficient block \u00e9\\xff-0"),
    ("block_nul", b"0-\x000", "unexpected radial coefficient block 0-\\x000"),
]


@pytest.mark.parametrize("block, detail", [c[1:] for c in BYTES_IN_MESSAGES], ids=[c[0] for c in BYTES_IN_MESSAGES])
def test_file_bytes_in_messages_are_escaped(block, detail, tmp_path):
    path = tmp_path / "pot.mtp"
    path.write_bytes(BASE.encode().replace(b"\t\t0-0", b"\t\t" + block, 1))
    with pytest.raises(ValueError) as err:
        dc.MtpCalculator(mtp_options([14], potential_path=path))
    assert str(err.value) == f"invalid MLIP-2 MTP potential '{path}': {detail}"


def test_path_bytes_in_messages_are_escaped(tmp_path):
    o = mtp_options([14])
    o.potential_path = os.fsencode(tmp_path) + b"/\xc3\xa9\xff.mtp"
    with pytest.raises(ValueError) as err:
        dc.MtpCalculator(o)
    assert str(err.value) == f"invalid MLIP-2 MTP potential '{tmp_path}/\u00e9\\xff.mtp': cannot open file"


JSON_STARTS = [
    (' \n {"species_count": 1}', "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    ("[1, 2]", "MLIP-4 potential JSON must be an object or [class, object]"),
    ("\t{", "invalid MLIP-4 JSON at byte 2: expected '\"'"),
]


@pytest.mark.parametrize("text, message", JSON_STARTS, ids=["object", "array", "brace"])
def test_json_files_are_mlip4(text, message, tmp_path):
    with pytest.raises(ValueError) as err:
        dc.MtpCalculator(mtp_options([14], potential_path=write(tmp_path, text, "pot.mtp")))
    assert str(err.value) == message


def test_reader_fields_and_free_layout(tmp_path):
    text = BASE.replace("\n\t", "\n").replace("potential_tag = \n", "potential_tag = any {thing} = here\n")
    text = text.replace("\n", "\r\n", 3)
    d = dct.mtp_read_mlip2(str(write(tmp_path, text)))
    assert (d["species_count"], d["scaling"], d["radial_basis_type"]) == (1, 1.0, "RBChebyshev")
    assert (d["min_dist"], d["max_dist"], d["radial_basis_size"], d["radial_funcs_count"]) == (1.0, 5.0, 3, 2)
    assert d["radial_coeffs"] == [0.5, -0.25, 0.125, 1.0, 2.0, -3.0]
    assert d["alpha_moments_count"] == 5
    assert d["alpha_index_basic"] == [[0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [1, 0, 0, 1]]
    assert d["alpha_index_times"] == [[1, 1, 1, 4], [2, 2, 1, 4], [3, 3, 1, 4]]
    assert d["alpha_moment_mapping"] == [0, 4]


@pytest.mark.parametrize("old, new, field, value", [
    ("{0.5, -0.25, 0.125}", "{0.5 -0.25 0.125}", "radial_coeffs", [0.5, -0.25, 0.125, 1.0, 2.0, -3.0]),
    ("{0.5, -0.25, 0.125}", "{ 0.5 ,-0.25,\n0.125 }", "radial_coeffs", [0.5, -0.25, 0.125, 1.0, 2.0, -3.0]),
    ("{3, 3, 1, 4}", "{3 3 1 4}", "alpha_index_times", [[1, 1, 1, 4], [2, 2, 1, 4], [3, 3, 1, 4]]),
    ("0}, {0, 1", "0} {0, 1", "alpha_index_basic", [[0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [1, 0, 0, 1]]),
    ("0}, {0, 1", "0} ,\n {0, 1", "alpha_index_basic", [[0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [1, 0, 0, 1]]),
    ("= {0, 4}", "= {0 4}", "alpha_moment_mapping", [0, 4]),
], ids=["blanks_between_values", "blanks_around_commas", "blanks_in_a_row", "blanks_between_rows",
        "comma_after_blank", "blanks_in_mapping"])
def test_separators_are_a_comma_or_blanks(old, new, field, value, tmp_path):
    assert old in BASE
    d = dct.mtp_read_mlip2(str(write(tmp_path, BASE.replace(old, new))))
    assert d[field] == value


def test_counts_size_nothing_ahead_of_the_values(tmp_path):
    # A moment count far above what is used: the per-atom moments cover the indices used only.
    big = BASE.replace("alpha_moments_count = 5", "alpha_moments_count = 2000000000")
    calc = dc.MtpCalculator(mtp_options([14], potential_path=write(tmp_path, big, "big.mtp")))
    small = dc.MtpCalculator(mtp_options([14], potential_path=write(tmp_path, BASE, "small.mtp")))
    np.testing.assert_array_equal(calc.compute(*batch(diamond_si())), small.compute(*batch(diamond_si())))
    # Counts far above their lists fail where the list ends.
    for old, new, detail in [
        ("radial_basis_size = 3", "radial_basis_size = 2000000000", "unexpected separator for radial coefficients"),
        ("alpha_scalar_moments = 2", "alpha_scalar_moments = 2000000000",
         "unexpected separator for alpha_moment_mapping"),
        ("alpha_index_times_count = 3", "alpha_index_times_count = 2000000000",
         "unexpected separator for alpha_index_times"),
    ]:
        path = write(tmp_path, big.replace(old, new))
        with pytest.raises(ValueError, match=f"'{path}': {detail}$"):
            dc.MtpCalculator(mtp_options([14], potential_path=path))


# Moment indices far beyond what the rows write: an entry of alpha_moment_mapping that no row writes reads 0,
# and a times row may write (k) or read (i) any index below alpha_moments_count. The per-atom moments hold
# one value per written moment and one zero for the rest. m0 = 6 (1 + 0.5 xi) (r - 4)^2 = 7.5 at r = 3.
LARGE_INDICES = [
    ("mapping", [], [0, 2**31 - 2], 2, lambda m0: [1.0, m0, 0.0]),
    ("times", [(0, 0, 2, 2**31 - 2), (7, 0, 3, 5)], [0, 2**31 - 2, 5, 7], 4,
     lambda m0: [1.0, m0, 2 * m0 * m0, 0.0, 0.0]),
]


@pytest.mark.parametrize("times, mapping, slots, row", [c[1:] for c in LARGE_INDICES],
                         ids=[c[0] for c in LARGE_INDICES])
def test_moment_scratch_holds_the_written_moments_only(times, mapping, slots, row, tmp_path):
    text = mlip2_text(1, 0.0, 4.0, [[[[1.0, 0.5]]]], [(0, 0, 0, 0)], times, mapping, moments_count=2**31 - 1)
    path = write(tmp_path, text)
    assert dct.mtp_mlip2_moment_slots(str(path)) == slots
    rows = dc.MtpCalculator(mtp_options([14], potential_path=path)).compute(*batch(simple_cubic(3.0)))
    np.testing.assert_allclose(rows, [row(7.5)], rtol=1e-15)


def test_numbers_are_read_in_the_classic_locale(tmp_path):
    text = BASE.replace("min_dist = 1.0", "min_dist = 1.5").replace("0.125", "1234.125")
    d = dct.mtp_read_mlip2_in_comma_locale(str(write(tmp_path, text)))
    assert d["min_dist"] == 1.5 and d["radial_coeffs"][2] == 1234.125
