"""SOAP-turbo: options, checks, radial bases and integrals, smeared harmonics, spectrum,
compression recipes, feature count and the compute frame."""

import numpy as np
import pytest
from scipy import special

import _descriptor_cpp as dc
import _descriptor_cpp_testing as t
from conftest import (Structure, batch, cancelling_control, flag_readings, random_alloy, rocksalt_nacl, rotated,
                      rotation_matrix, supercell, triclinic)
from soap_turbo_helpers import (apply_map, basis_functions, compression_map, gauss_legendre, normalized,
                                reference_raw, turbo_options)

RC = 5.0
EXACT = 1e-11       # quadrature of integrals that have a closed form here
KEPT_SEED = 1e-5    # the soft-filter seed leaves out a small upper-limit term on purpose
ROWS = 1e-10        # rows of the same structure reached by different routes


def rows_of(options, *structures, control=None):
    return dc.SoapTurboCalculator(options).compute(*batch(*structures), control=control)


def nacl():
    s = rocksalt_nacl()
    s.positions = s.positions + np.random.default_rng(1).normal(scale=0.1, size=s.positions.shape)
    return s


def dimer(r, z=(14, 14), box=14.0, direction=(0.3, -0.5, 0.81)):
    u = np.asarray(direction, float) / np.linalg.norm(direction)
    return Structure(np.array(z, np.int32), np.array([[3.0, 4.0, 5.0], np.array([3.0, 4.0, 5.0]) + r * u]),
                     np.eye(3) * box)


# ----------------------------------------------------------------------------- options and calculator


def test_option_defaults():
    o = dc.SoapTurboOptions()
    lists = ["species", "alpha_max", "central_species", "atom_sigma_r", "atom_sigma_r_scaling", "atom_sigma_t",
             "atom_sigma_t_scaling", "amplitude_scaling", "central_weight"]
    assert all(getattr(o, name) == [] for name in lists)
    assert (o.l_max, o.rcut_hard, o.rcut_soft, o.nf) == (6, 5.0, 5.0, 1.0)
    assert (o.radial_enhancement, o.basis, o.compression, o.num_threads) == (0, 0, "", 0)


def test_calculator_keeps_its_own_copy():
    o = turbo_options()
    calc = dc.SoapTurboCalculator(o)
    o.species = [1, 2]
    o.alpha_max = [9, 9]
    assert calc.species == [11, 17] and calc.feature_count == 8 * 9 // 2 * 5
    with pytest.raises(AttributeError):
        calc.feature_count = 3
    with pytest.raises(TypeError):
        dc.SoapTurboCalculator(arg0=o)


# ----------------------------------------------------------------------------- feature count


def recipe_counts(n, s):
    return {"0_0": 1, "0_1": s, "0_2": s * (s + 1) // 2, "1_0": n, "1_1": n * s, "1_2": n * s * s,
            "2_0": n * (n + 1) // 2, "2_1": n * n * s, "2_2": n * s * (n * s + 1) // 2}


@pytest.mark.parametrize("recipe", sorted(recipe_counts(1, 1)))
def test_feature_count_of_each_recipe_matches_the_rows(recipe):
    o = turbo_options(species=(11, 17, 29), alpha_max=3, l_max=3, compression=recipe)
    s = nacl()
    s.numbers[-1] = 29
    rows = rows_of(o, s)
    assert dc.SoapTurboCalculator(o).feature_count == recipe_counts(3, 3)[recipe] * 4 == rows.shape[1]


@pytest.mark.parametrize(
    "alpha_max, recipe, pairs",
    [
        pytest.param([2, 2], "trivial", 7, id="trivial-2-2"),
        pytest.param([3, 1, 2], "TriVial", 21 - 6, id="trivial-3-1-2"),  # all pairs but those of 1, 2, 5
        pytest.param([2, 3], "", 15, id="empty"),
        pytest.param([2, 3], "NONE", 15, id="none-any-case"),
        pytest.param([2, 3], "oFf", 15, id="off-any-case"),
    ],
)
def test_feature_count_of_full_and_trivial_recipes(alpha_max, recipe, pairs):
    o = turbo_options(species=range(1, len(alpha_max) + 1), alpha_max=alpha_max, l_max=2, compression=recipe)
    assert dc.SoapTurboCalculator(o).feature_count == pairs * 3


@pytest.mark.parametrize(
    "recipe, count",
    [
        pytest.param("abc", 4 * 3, id="abc"),          # odd codes: n * S
        pytest.param("5_9", 4 * 3, id="5_9"),
        pytest.param("3_0", 4, id="3_0"),              # odd x, y below '1'
        pytest.param("0-0", 1, id="0-0"),
        pytest.param("0_0 ", 1, id="trailing-blank"),
        pytest.param("2", 4 * 5 // 2, id="short"),     # character 2 reads as 0
        pytest.param("4_4", 12 * 13 // 2, id="4_4"),   # even codes: D(D+1)/2 with D = n S
    ],
)
def test_feature_count_of_refused_recipes_is_still_a_number(recipe, count):
    o = turbo_options(species=(1, 2, 3), alpha_max=4, l_max=1, compression=recipe)
    calc = dc.SoapTurboCalculator(o)
    assert calc.feature_count == count * 2
    with pytest.raises(ValueError, match="^SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2$"):
        calc.compute(*batch(dimer(2.0, (1, 2))))


def test_feature_count_without_alpha_max_and_with_odd_settings():
    o = turbo_options(compression="1_1")
    o.alpha_max = []
    assert dc.SoapTurboCalculator(o).feature_count == 0
    o = turbo_options(l_max=-3)
    assert dc.SoapTurboCalculator(o).feature_count == 36 * -2
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        dc.SoapTurboCalculator(o).compute(*batch(nacl()))


@pytest.mark.parametrize("recipe", ["", "trivial", "2_2"])
def test_feature_count_beyond_64_bits_is_overflow_and_compute_refuses_the_record(recipe):
    o = turbo_options(species=(1, 2, 3, 4), alpha_max=[2 ** 31 - 1] * 4, compression=recipe)
    calc = dc.SoapTurboCalculator(o)
    with pytest.raises(OverflowError):
        calc.feature_count
    with pytest.raises(ValueError, match="^SOAPTurbo alpha_max exceeds the upstream stable range$"):
        calc.compute(*batch(dimer(2.0, (1, 2))))


# ----------------------------------------------------------------------------- checks in order

# In compute's order; each entry breaks one check of a valid record.
CHECKS = [
    ("species and alpha_max", lambda o: setattr(o, "alpha_max", [4]),
     "SOAPTurbo species and alpha_max must have the same non-zero length"),
    ("l_max", lambda o: setattr(o, "l_max", 21), "invalid SOAPTurbo parameters"),
    ("alpha_max range", lambda o: setattr(o, "alpha_max", [4, 11]),
     "SOAPTurbo alpha_max exceeds the upstream stable range"),
    ("sigma_r length", lambda o: setattr(o, "atom_sigma_r", [0.5]), "SOAPTurbo atom_sigma_r must have one value per species"),
    ("sigma_r finite", lambda o: setattr(o, "atom_sigma_r", [0.5, np.nan]), "SOAPTurbo atom_sigma_r must be finite"),
    ("sigma_r_scaling length", lambda o: setattr(o, "atom_sigma_r_scaling", []),
     "SOAPTurbo atom_sigma_r_scaling must have one value per species"),
    ("sigma_t finite", lambda o: setattr(o, "atom_sigma_t", [np.inf, 0.5]), "SOAPTurbo atom_sigma_t must be finite"),
    ("sigma_t_scaling finite", lambda o: setattr(o, "atom_sigma_t_scaling", [0.0, -np.inf]),
     "SOAPTurbo atom_sigma_t_scaling must be finite"),
    ("amplitude_scaling length", lambda o: setattr(o, "amplitude_scaling", [1.0, 1.0, 1.0]),
     "SOAPTurbo amplitude_scaling must have one value per species"),
    ("central_weight finite", lambda o: setattr(o, "central_weight", [np.nan, 1.0]),
     "SOAPTurbo central_weight must be finite"),
    ("positive", lambda o: setattr(o, "atom_sigma_r_scaling", [0.0, -0.2]),
     "SOAPTurbo species parameters must remain positive and finite"),
    ("compression", lambda o: setattr(o, "compression", "3_0"),
     "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    ("equal alpha_max", lambda o: (setattr(o, "compression", "1_2"), setattr(o, "alpha_max", [4, 3])),
     "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"),
    ("central_species", lambda o: setattr(o, "central_species", [17, 8]),
     "SOAPTurbo central_species must be contained in species"),
]


@pytest.mark.parametrize("modify, message", [pytest.param(m, msg, id=name) for name, m, msg in CHECKS])
def test_each_check_has_its_message(modify, message):
    o = turbo_options()
    modify(o)
    with pytest.raises(ValueError, match="^" + message + "$"):
        rows_of(o, nacl())


def test_checks_run_in_order():
    # Break every check from the last to the first: each time the earliest broken one speaks.
    o = turbo_options()
    s = nacl()
    s.numbers[0] = 8
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        rows_of(o, s)
    for name, modify, message in reversed(CHECKS):
        modify(o)
        with pytest.raises(ValueError, match="^" + message + "$"):
            rows_of(o, s)


@pytest.mark.parametrize(
    "modify",
    [
        pytest.param(lambda o: setattr(o, "l_max", -1), id="l_max-negative"),
        pytest.param(lambda o: setattr(o, "rcut_hard", np.inf), id="rcut_hard-inf"),
        pytest.param(lambda o: setattr(o, "rcut_hard", 0.0), id="rcut_hard-zero"),
        pytest.param(lambda o: setattr(o, "rcut_soft", 5.0 + 1e-9), id="rcut_soft-above"),
        pytest.param(lambda o: setattr(o, "rcut_soft", 0.0), id="rcut_soft-zero"),
        pytest.param(lambda o: setattr(o, "nf", np.nan), id="nf-nan"),
        pytest.param(lambda o: setattr(o, "nf", 0.0), id="nf-zero"),
        pytest.param(lambda o: setattr(o, "basis", 2), id="basis"),
        pytest.param(lambda o: setattr(o, "basis", -1), id="basis-negative"),
        pytest.param(lambda o: setattr(o, "radial_enhancement", 3), id="enhancement"),
    ],
)
def test_invalid_parameters(modify):
    o = turbo_options()
    modify(o)
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        rows_of(o, nacl())


@pytest.mark.parametrize(
    "kw, ok",
    [
        pytest.param(dict(alpha_max=11, basis=1), True, id="11-gaussian"),
        pytest.param(dict(alpha_max=11, basis=0), False, id="11-polynomial"),
        pytest.param(dict(alpha_max=0, basis=1), False, id="0"),
        pytest.param(dict(rcut_soft=5.0), True, id="no-soft-region"),
        pytest.param(dict(compression="TRIVIAL"), True, id="trivial-upper"),
        pytest.param(dict(compression="None"), True, id="none"),
        pytest.param(dict(amplitude_scaling=0.0, sigma_r_scaling=-0.07), True, id="scaling-just-positive"),
    ],
)
def test_edge_values(kw, ok):
    o = turbo_options(**{"sigma_r": 0.4, **kw})
    if ok:
        assert np.isfinite(rows_of(o, nacl())).all()
    else:
        with pytest.raises(ValueError, match="^SOAPTurbo alpha_max exceeds the upstream stable range$"):
            rows_of(o, nacl())


def test_batch_checks_follow_the_option_checks():
    numbers, positions, cells, pbc, offsets = batch(nacl())
    calc = dc.SoapTurboCalculator(turbo_options())
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calc.compute(numbers, positions, cells, pbc, np.array([0, 7], np.int64))
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        calc.compute(np.where(numbers == 11, 0, numbers).astype(np.int32), positions, cells, pbc, offsets)
    bad = positions.copy()
    bad[3, 1] = np.nan
    with pytest.raises(ValueError, match="^positions must be finite$"):
        calc.compute(numbers, bad, cells, pbc, offsets)
    # Nothing else of the structure validator runs: the flags are not looked at.
    rows = calc.compute(numbers, positions, cells, np.zeros_like(pbc), offsets)
    np.testing.assert_allclose(rows, calc.compute(numbers, positions, cells, pbc, offsets), rtol=0, atol=0)


def test_closed_calculator_is_refused_before_any_check():
    o = turbo_options()
    o.alpha_max = []
    calc = dc.SoapTurboCalculator(o)
    assert not calc.closed()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^SOAPTurbo calculator is closed$"):
        calc.compute(*batch())


def test_singular_basis_is_refused():
    o = turbo_options(species=[14], alpha_max=11, basis=1, sigma_r=0.5, rcut_hard=5.0, rcut_soft=4.5)
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        rows_of(o, dimer(2.0))


# ----------------------------------------------------------------------------- control


def test_empty_batch_returns_zero_rows_and_leaves_the_control_alone():
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    calc = dc.SoapTurboCalculator(turbo_options())
    for structures in [(), (Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4),)]:
        rows = calc.compute(*batch(*structures), control=control)
        assert rows.shape == (0, calc.feature_count)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)


def test_a_cancelled_control_is_reset_by_the_call():
    control = dc.ComputeControl()
    control.cancel()
    rows = rows_of(turbo_options(), nacl(), nacl(), control=control)
    assert rows.shape[0] == 16
    assert (control.cancelled(), control.completed(), control.total()) == (False, 2, 2)


@pytest.mark.parametrize("cancel_after", [1, 2, 3])
def test_cancel_lands_between_structures(cancel_after):
    # cancelled as the structure that makes `cancel_after` completed ones is counted
    control = cancelling_control(completed=cancel_after)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        rows_of(turbo_options(), nacl(), nacl(), nacl(), control=control)
    # The structure during which the flag is set is finished; nothing after it begins.
    assert (control.completed(), control.total(), control.cancelled()) == (cancel_after, 3, True)


def dense_cell(a=0.3):
    """One Si atom in a small cubic cell: thousands of neighbours inside rcut_hard 5, one long structure."""
    return Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * a)


def lone_atom(z=14):
    return Structure(np.array([z], np.int32), np.zeros((1, 3)), np.eye(3) * 12.0)


def dense_options():
    return turbo_options(species=[14], alpha_max=8, l_max=8)


def test_one_long_structure_reads_the_flag_while_it_is_computed():
    calc = dc.SoapTurboCalculator(dense_options())
    alone = flag_readings(lambda c: calc.compute(*batch(lone_atom()), control=c))
    dense = flag_readings(lambda c: calc.compute(*batch(dense_cell()), control=c))
    # The same search and structure readings; the rest come from the neighbour densities.
    assert dense > alone + 10


@pytest.mark.parametrize("reset", [False, True], ids=["cancel", "cancel-then-reset"])
def test_cancel_inside_one_long_structure_ends_the_call(reset):
    calc = dc.SoapTurboCalculator(dense_options())
    run = lambda c: calc.compute(*batch(dense_cell()), control=c)
    readings = flag_readings(run)
    control = cancelling_control(reading=readings // 2, reset=reset)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        run(control)
    # The structure cut short counts as begun; a reset right after the cancel cannot save its rows.
    assert (control.completed(), control.total(), control.cancelled()) == (1, 1, not reset)


def test_cancel_inside_the_middle_structure_stops_the_batch():
    calc = dc.SoapTurboCalculator(dense_options())
    polls = (flag_readings(lambda c: calc.compute(*batch(dense_cell()), control=c))
             - flag_readings(lambda c: calc.compute(*batch(lone_atom()), control=c)))
    assert polls > 10
    structures = [dense_cell()] * 3
    readings = flag_readings(lambda c: calc.compute(*batch(*structures), control=c))
    # The run ends with: the start of structure 2, its polls, the start of structure 3, its polls, the
    # end check. Halfway through the polls of structure 2:
    at = readings - 1 - (polls + 1) - polls + polls // 2
    control = cancelling_control(reading=at)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*batch(*structures), control=control)
    # The structure cut short counts; the one after it never begins.
    assert (control.completed(), control.total(), control.cancelled()) == (2, 3, True)


# ----------------------------------------------------------------------------- rows that are not finite

# Accepted values whose densities or spectra leave the float64 range.
NOT_FINITE = {
    "sigma_r-huge": dict(sigma_r=1e50),
    "sigma_r-tiny": dict(sigma_r=1e-200),
    "sigma_t-tiny": dict(sigma_t=1e-150),
    "nf-tiny": dict(nf=1e-160),
    "rcut_hard-tiny": dict(rcut_hard=1e-100, rcut_soft=0.9e-100),
}


@pytest.mark.parametrize("kw", [pytest.param(v, id=k) for k, v in NOT_FINITE.items()])
def test_rows_that_are_not_finite_are_refused(kw):
    # rocksalt NaCl, alpha_max [4, 4], l_max 4, rcut_hard 5, rcut_soft 4.5 unless changed
    with pytest.raises(ValueError, match="^SOAP-turbo features are not finite$"):
        rows_of(turbo_options(**kw), rocksalt_nacl())


def test_a_cancel_wins_over_rows_that_are_not_finite():
    control = cancelling_control(completed=1)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        rows_of(turbo_options(sigma_t=1e-150), rocksalt_nacl(), rocksalt_nacl(), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (1, 2, True)


def test_rows_left_zero_are_not_refused():
    # The Cl centres' own densities overflow with this angular width; Na centres see Cl only as
    # neighbours, and their rows stay finite. With Na alone central, the Cl rows are zero.
    o = turbo_options(sigma_t=[0.5, 1e-150], central_species=[11])
    rows = rows_of(o, rocksalt_nacl())
    assert np.all(rows[4:] == 0.0)
    np.testing.assert_allclose(np.linalg.norm(rows[:4], axis=1), 1.0, rtol=0, atol=1e-14)
    o.central_species = []
    with pytest.raises(ValueError, match="^SOAP-turbo features are not finite$"):
        rows_of(o, rocksalt_nacl())


# ----------------------------------------------------------------------------- rows

SETTINGS = {
    "plain": dict(),
    "no-soft-region": dict(rcut_soft=5.0, amplitude_scaling=0.0),
    "scaled-widths": dict(sigma_r_scaling=0.05, sigma_t_scaling=0.1, amplitude_scaling=2.0),
    "linear-gaussian": dict(radial_enhancement=1, basis=1, alpha_max=5),
    "quadratic": dict(radial_enhancement=2, central_weight=0.5),
    "trivial": dict(compression="trivial", alpha_max=(3, 5, 2, 4)),
    "1_2": dict(compression="1_2"),
}


def alloy_options(**kw):
    return turbo_options(**{"species": (13, 26, 28, 29), "alpha_max": 4, "l_max": 4, **kw})


def alloy():
    return random_alloy(n_cells=2, seed=11, jitter=0.15)


@pytest.mark.parametrize("kw", [pytest.param(v, id=k) for k, v in SETTINGS.items()])
def test_rotation_translation_and_permutation(kw):
    o = alloy_options(**kw)
    s = alloy()
    rows = rows_of(o, s)
    assert np.isfinite(rows).all()
    moved = rotated(s, rotation_matrix(3))
    moved.positions = moved.positions + np.array([0.3, -1.7, 2.2])
    perm = np.random.default_rng(5).permutation(len(s))
    moved = Structure(moved.numbers[perm], moved.positions[perm], moved.cell)
    np.testing.assert_allclose(rows_of(o, moved), rows[perm], rtol=0, atol=ROWS)


def test_supercell_rows_repeat_and_batch_equals_single_calls():
    o = turbo_options(species=(1, 6, 8), alpha_max=(3, 4, 2), l_max=3, sigma_r_scaling=0.05)
    s, other = triclinic(), triclinic(seed=8)
    rows = rows_of(o, s)
    np.testing.assert_allclose(rows_of(o, supercell(s, (2, 1, 2))), np.tile(rows, (4, 1)), rtol=0, atol=ROWS)
    both = rows_of(o, s, other)
    np.testing.assert_array_equal(both[:len(s)], rows)
    np.testing.assert_array_equal(both[len(s):], rows_of(o, other))


@pytest.mark.parametrize("num_threads", [1, 2, -1])
def test_neighbour_search_mode_does_not_change_the_rows(num_threads):
    o = alloy_options()
    structures = (alloy(), random_alloy(n_cells=2, seed=12))
    rows = rows_of(o, *structures)
    o.num_threads = num_threads
    np.testing.assert_array_equal(rows_of(o, *structures), rows)


def test_rows_have_unit_length_and_non_central_rows_are_zero():
    o = turbo_options(central_species=[17])
    rows = rows_of(o, nacl())
    assert np.all(rows[:4] == 0.0)
    np.testing.assert_allclose(np.linalg.norm(rows[4:], axis=1), 1.0, rtol=0, atol=1e-14)
    everyone = rows_of(turbo_options(), nacl())
    np.testing.assert_allclose(everyone[4:], rows[4:], rtol=0, atol=0)


def test_tiny_row_is_left_unnormalised():
    # An isolated atom: only its own density, scaled by the central weight squared.
    lone = Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * 12.0)
    small = rows_of(turbo_options(species=[14], central_weight=1e-6), lone)
    smaller = rows_of(turbo_options(species=[14], central_weight=1e-7), lone)
    assert 0 < np.linalg.norm(small) < 1e-5
    np.testing.assert_allclose(smaller, small * 1e-2, rtol=1e-12, atol=0)
    # Only l = 0 features carry the centre's density.
    n_l = 5
    assert np.all(small.reshape(-1, n_l)[:, 1:] == 0.0)


def test_gaussian_basis_centre_with_zero_weight_contributes_nothing():
    lone = Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * 12.0)
    assert np.all(rows_of(turbo_options(species=[14], basis=1, central_weight=0.0), lone) == 0.0)
    with_centre = rows_of(turbo_options(species=[14], basis=1, central_weight=1.0), lone)
    np.testing.assert_allclose(np.linalg.norm(with_centre), 1.0, rtol=1e-14)


def test_continuity_across_the_hard_cutoff_with_damping():
    o = turbo_options(species=[14], rcut_soft=5.0, amplitude_scaling=1.0)
    inside = rows_of(o, dimer(RC - 1e-7))
    outside = rows_of(o, dimer(RC + 1e-7))
    np.testing.assert_allclose(inside, outside, rtol=0, atol=1e-12)
    # A neighbour right at the cutoff adds nothing.
    np.testing.assert_allclose(rows_of(o, dimer(RC)), outside, rtol=0, atol=0)


@pytest.mark.parametrize(
    "kw",
    [
        pytest.param(dict(rcut_soft=3.0), id="no-soft-region"),
        pytest.param(dict(rcut_soft=2.5), id="soft-region"),
        pytest.param(dict(rcut_soft=3.0, basis=1, radial_enhancement=2, alpha_max=5), id="gaussian-quadratic"),
        pytest.param(dict(rcut_soft=2.5, sigma_r_scaling=0.1, sigma_t_scaling=0.1, radial_enhancement=1),
                     id="scaled-widths-linear"),
    ],
)
def test_neighbours_at_exactly_rcut_hard_contribute_nothing(kw):
    # Simple cubic with a = rcut_hard = 3: six neighbours at exactly the cutoff, which the search
    # lists. Without damping (amplitude_scaling 0) their densities would still reach inside.
    o = turbo_options(species=[14], rcut_hard=3.0, amplitude_scaling=0.0, **kw)
    cubic = lambda a: Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * a)
    _, _, _, _, d2 = dc.build_neighbor_graph(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * 3.0,
                                             np.ones(3, np.int32), 3.0)
    assert sorted(d2) == [0.0] + [9.0] * 6
    isolated = rows_of(o, lone_atom())
    np.testing.assert_array_equal(rows_of(o, cubic(3.0)), isolated)
    # A hair inside the cutoff, the same neighbours count.
    assert np.abs(rows_of(o, cubic(3.0 - 1e-9)) - isolated).max() > 1e-3


def test_rocksalt_neighbours_at_exactly_rcut_hard_contribute_nothing():
    # Rocksalt with a = 6: every atom has its six nearest neighbours (the other species) at exactly
    # rcut_hard = 3, and the next ones beyond it; each row is that of its species' atom alone.
    o = turbo_options(rcut_hard=3.0, rcut_soft=2.5, amplitude_scaling=0.0, sigma_r=[0.4, 0.6])
    rows = rows_of(o, rocksalt_nacl(a=6.0))
    np.testing.assert_array_equal(rows[:4], np.repeat(rows_of(o, lone_atom(11)), 4, axis=0))
    np.testing.assert_array_equal(rows[4:], np.repeat(rows_of(o, lone_atom(17)), 4, axis=0))


@pytest.mark.parametrize("r", [4.0, 4.5, 4.9, 4.99])
def test_continuity_as_the_soft_region_closes(r):
    o = turbo_options(species=[14], rcut_soft=5.0, amplitude_scaling=0.0, sigma_r=0.5, nf=4.0)
    hard = rows_of(o, dimer(r))
    o.rcut_soft = 5.0 - 1e-7
    nearly = rows_of(o, dimer(r))
    np.testing.assert_allclose(nearly, hard, rtol=0, atol=1e-6)


def test_one_species_2_2_is_the_uncompressed_spectrum_and_0_0_sums_everything():
    s = dimer(2.3)
    s = Structure(np.array([14, 14, 14], np.int32), np.vstack([s.positions, [[5.0, 2.0, 6.0]]]), s.cell)
    full = rows_of(turbo_options(species=[14], alpha_max=5), s)
    np.testing.assert_allclose(rows_of(turbo_options(species=[14], alpha_max=5, compression="2_2"), s), full,
                               rtol=0, atol=0)
    mapped = normalized(apply_map(compression_map("0_0", [5], 4), full))
    np.testing.assert_allclose(rows_of(turbo_options(species=[14], alpha_max=5, compression="0_0"), s), mapped,
                               rtol=0, atol=1e-13)


@pytest.mark.parametrize("recipe", ["trivial", "0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"])
def test_compressed_rows_follow_the_recipe_map(recipe):
    species = (11, 17, 29)
    s = nacl()
    s.numbers[[1, 6]] = 29
    alpha = [3, 2, 4] if recipe == "trivial" else 3
    o = turbo_options(species=species, alpha_max=alpha, l_max=3, sigma_r_scaling=0.03)
    full = rows_of(o, s)
    o.compression = recipe
    features = compression_map(recipe, o.alpha_max, 3)
    assert len(features) == dc.SoapTurboCalculator(o).feature_count
    np.testing.assert_allclose(rows_of(o, s), normalized(apply_map(features, full)), rtol=0, atol=1e-13)


# ----------------------------------------------------------------------------- radial basis


@pytest.mark.parametrize("has_gaussian", [False, True], ids=["polynomial", "gaussian"])
@pytest.mark.parametrize("g", [0.05, 0.1])
def test_overlap_matrix_by_quadrature(has_gaussian, g):
    x, w = gauss_legendre(0.0, 1.0)
    for n in range(1, 12 if has_gaussian else 11):
        f = basis_functions(x, n, has_gaussian, g)
        np.testing.assert_allclose(t.soap_turbo_overlap(n, has_gaussian, g), (f * w) @ f.T, rtol=0, atol=1e-12)


@pytest.mark.parametrize("has_gaussian", [False, True], ids=["polynomial", "gaussian"])
@pytest.mark.parametrize("n", [1, 2, 4, 6])
def test_orthonormal_basis_by_quadrature(has_gaussian, n):
    g = 0.1
    x, w = gauss_legendre(0.0, 1.0)
    f = t.soap_turbo_orthonormalizer(n, has_gaussian, g) @ basis_functions(x, n, has_gaussian, g)
    np.testing.assert_allclose((f * w) @ f.T, np.eye(n), rtol=0, atol=1e-7)


def test_largest_gaussian_basis_at_the_threshold_may_be_refused():
    try:
        w = t.soap_turbo_orthonormalizer(11, True, 0.1)
    except ValueError as e:
        assert str(e) == "radial overlap matrix is singular, lower max_radial"
    else:
        assert np.isfinite(w).all()


RADIAL_CASES = {
    "plain": dict(),
    "scaled-width": dict(sigma_r_scaling=0.08),
    "damped": dict(amplitude_scaling=1.5),
    "linear": dict(enhancement=1),
    "quadratic": dict(enhancement=2, sigma_r_scaling=0.03),
    "gaussian": dict(has_gaussian=True),
}


def radial_case(case, rcut_soft, r, alpha_max=7):
    kw = dict(RADIAL_CASES[case])
    has_gaussian = kw.pop("has_gaussian", False)
    enhancement = kw.pop("enhancement", 0)
    amplitude = kw.pop("amplitude_scaling", 0.0)
    scaling = kw.pop("sigma_r_scaling", 0.0)
    o = turbo_options(species=[14], alpha_max=alpha_max, rcut_soft=rcut_soft, sigma_r=0.5, sigma_r_scaling=scaling,
                      amplitude_scaling=amplitude, radial_enhancement=enhancement, basis=int(has_gaussian))
    got = t.soap_turbo_radial(o, 0, r)
    ref = reference_raw(r, RC, rcut_soft, 4.0, 0.5, scaling, alpha_max, has_gaussian, amplitude, enhancement)
    return got, ref, o


@pytest.mark.parametrize("case", sorted(RADIAL_CASES))
def test_radial_integrals_without_soft_region_are_exact(case):
    for r in [0.05, 0.8, 2.0, 3.5, 4.5, 4.9, 4.99]:
        (raw, _), ref, _ = radial_case(case, RC, r)
        # Relative too: near the cutoff the damping base 1 - 3e^2 + 2e^3 loses digits in both.
        np.testing.assert_allclose(raw, ref, rtol=1e-10, atol=EXACT * np.abs(ref).max())


@pytest.mark.parametrize("case", sorted(RADIAL_CASES))
@pytest.mark.parametrize("rcut_soft", [4.5, 4.0])
def test_radial_integrals_with_soft_region(case, rcut_soft):
    for r in [0.05, 1.0, 2.5, 3.9, 4.2, 4.5, 4.8, 4.99]:
        (raw, _), ref, _ = radial_case(case, rcut_soft, r)
        np.testing.assert_allclose(raw, ref, rtol=0, atol=KEPT_SEED)


def test_centre_density_and_contributions_that_vanish():
    o = turbo_options(species=[14], alpha_max=5, central_weight=0.7, rcut_soft=RC)
    raw, _ = t.soap_turbo_radial(o, 0, 0.0, centre=True)
    np.testing.assert_allclose(raw, reference_raw(0.0, RC, RC, 4.0, 0.5, 0.0, 5, False, central_weight=0.7),
                               rtol=1e-12)
    assert t.soap_turbo_radial(o, 0, RC) is None
    assert t.soap_turbo_radial(o, 0, RC * (1 - 1e-6)) is None  # damping base below 1e-10
    assert t.soap_turbo_radial(turbo_options(species=[14], basis=1), 0, 0.0, centre=True) is None
    assert t.soap_turbo_radial(turbo_options(species=[14], central_weight=0.0), 0, 0.0, centre=True) is None


# ----------------------------------------------------------------------------- angular part


# The smearing factors come from an upward recurrence, which loses digits of the tiny high-l
# values when r / sigma_t is small (wide angular widths).
@pytest.mark.parametrize("sigma_t, scaling, tolerance", [(0.5, 0.0, 1e-9), (1.5, 0.0, 1e-9), (0.4, 0.2, 1e-9),
                                                         (3.0, 0.1, 1e-8)])
def test_smeared_harmonics(sigma_t, scaling, tolerance):
    l_max = 8
    o = turbo_options(species=[14], l_max=l_max, sigma_t=sigma_t, sigma_t_scaling=scaling)
    rng = np.random.default_rng(42)
    for _ in range(6):
        v = rng.normal(size=3) * 1.5
        r = np.linalg.norm(v)
        got = t.soap_turbo_angular(o, 0, *v, r)
        st = scaling * r + sigma_t
        q = (r / st) ** 2
        theta, phi = np.arccos(v[2] / r), np.arctan2(v[1], v[0])
        ref = np.array([RC ** 2 / st ** 2 * np.exp(-q) * special.spherical_in(l, q)
                        * np.conj(special.sph_harm_y(l, m, theta, phi)) for l in range(l_max + 1)
                        for m in range(l + 1)])
        np.testing.assert_allclose(got, ref, rtol=0, atol=tolerance * np.abs(ref).max())


def test_harmonics_at_the_origin_and_on_the_axis():
    o = turbo_options(species=[14], l_max=3)
    at_zero = t.soap_turbo_angular(o, 0, 0.0, 0.0, 0.0, 0.0)
    assert at_zero[0] == pytest.approx(RC ** 2 / 0.25 / np.sqrt(4 * np.pi), rel=1e-15)
    assert np.all(at_zero[1:] == 0)
    # Two atoms at one place: phi = 0 and cos(theta) = 1, as on the +z axis.
    same = t.soap_turbo_angular(o, 0, 1e-16, 0.0, 0.0, 1e-15)
    np.testing.assert_array_equal(same, t.soap_turbo_angular(o, 0, 0.0, 0.0, 1e-15, 1e-15))


@pytest.mark.parametrize("enhancement", [0, 1, 2])
def test_gaussian_basis_centre_term_is_the_expansion_of_its_own_gaussian(enhancement):
    # The centre of a Gaussian basis is taken to be the basis Gaussian itself: its term equals
    # the l = 0 coefficient of a density of width sigma_r at the centre, by quadrature.
    sigma_r, sigma_t, cw, n = 0.45, 0.6, 0.8, 4
    o = turbo_options(species=[14, 8], alpha_max=[n, 3], rcut_soft=RC, sigma_r=[sigma_r, 0.5],
                      sigma_t=[sigma_t, 0.5], central_weight=[cw, 0.0], radial_enhancement=enhancement, basis=1)
    terms = t.soap_turbo_centre_terms(o)
    assert terms[1] == []
    raw = reference_raw(0.0, RC, RC, 4.0, sigma_r, 0.0, n, True, enhancement=enhancement, central_weight=cw)
    y00 = RC ** 2 / sigma_t ** 2 / np.sqrt(4 * np.pi)
    expected = np.sqrt(RC) * 4 * np.pi * y00 * (t.soap_turbo_orthonormalizer(n, True, sigma_r / RC) @ raw)
    np.testing.assert_allclose(terms[0], expected, rtol=1e-9, atol=0)
