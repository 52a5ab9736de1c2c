"""SOAP options, calculator interface, checks in their order, sizes, control."""

import threading

import numpy as np
import pytest

import _descriptor_cpp as dc
from conftest import Structure, batch, cancelling_control, diamond_si, flag_readings, rocksalt_nacl, supercell
from soap_helpers import make_options

INT32_MAX = 2 ** 31 - 1
A_SIGMA_HALF = 2.0  # a = 1 / (2 sigma^2) for sigma = 0.5


def si_batch():
    return batch(diamond_si())


def soap(o, *arrays, **kw):
    return dc.SoapCalculator(o).compute(*arrays, **kw)


# -------------------------------------------------------------- options

def test_option_defaults():
    o = dc.SoapOptions()
    expected = dict(species=[], r_cut=6.0, n_max=8, l_max=6, sigma=1.0, radial_basis=0, alphas=[], betas=[],
                    radial_grid=[], radial_weights=[], radial_values=[], weighting_function=0,
                    weighting_has_w0=False, weighting_has_function=False, weighting_r0=1.0, weighting_c=1.0,
                    weighting_d=0.0, weighting_m=1.0, weighting_threshold=0.01, weighting_w0=1.0,
                    species_weights=[], compression=0, inner_average=True, outer_average=False, num_threads=0)
    for key, value in expected.items():
        assert getattr(o, key) == value, key
        assert type(getattr(o, key)) is type(value), key


def test_option_attributes_are_plain_and_typed():
    o = dc.SoapOptions()
    o.species.append(3)
    assert o.species == []
    o.species = [1, 8]
    assert o.species == [1, 8]
    with pytest.raises(TypeError):
        o.r_cut = "far"
    with pytest.raises(AttributeError):
        o.rcut = 3.0
    o.n_max = -5  # nothing is checked here
    assert o.n_max == -5


def test_calculator_copies_options_and_constructor_is_positional():
    o = make_options([11, 17], r_cut=3.0, n_max=2, l_max=1)
    calc = dc.SoapCalculator(o)
    before = calc.compute(*batch(rocksalt_nacl()))
    o.species = [1]
    o.r_cut = 1.0
    assert calc.species == [11, 17]
    np.testing.assert_array_equal(calc.compute(*batch(rocksalt_nacl())), before)
    with pytest.raises(TypeError):
        dc.SoapCalculator(options=o)
    with pytest.raises(TypeError):
        dc.SoapCalculator(arg0=o)
    with pytest.raises(AttributeError):
        calc.feature_count = 3


@pytest.mark.parametrize(
    "compression, expected",
    [(0, (2 * 3) * (2 * 3 + 1) // 2 * 5), (1, 3 * 4 // 2 * 5), (2, 2 * 3 * 3 * 5), (3, 2 * 3 * 4 // 2 * 5),
     (7, (2 * 3) * (2 * 3 + 1) // 2 * 5), (-1, (2 * 3) * (2 * 3 + 1) // 2 * 5)],
    ids=["none", "species-summed", "with-total", "same-species", "unknown-7", "unknown-neg"],
)
def test_feature_count(compression, expected):
    o = dc.SoapOptions()
    o.species, o.n_max, o.l_max, o.compression = [1, 8], 3, 4, compression
    assert dc.SoapCalculator(o).feature_count == expected


def test_feature_count_validates_nothing_but_overflow():
    o = dc.SoapOptions()
    o.species, o.n_max, o.l_max = [1], -3, 2
    assert dc.SoapCalculator(o).feature_count == (-3) * (-2) // 2 * 3
    o.species = list(range(1, 100))
    o.n_max, o.l_max = INT32_MAX, 20
    with pytest.raises(OverflowError):
        dc.SoapCalculator(o).feature_count


def test_compute_keywords_are_accepted_and_ignored():
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2)
    calc = dc.SoapCalculator(o)
    base = calc.compute(*si_batch())
    for kw in [dict(num_threads=4), dict(inner_average=True), dict(outer_average=True),
               dict(num_threads=-3, inner_average=False, outer_average=True, control=None)]:
        np.testing.assert_array_equal(calc.compute(*si_batch(), **kw), base)
    avg = make_options([14], r_cut=3.0, n_max=2, l_max=2, inner_average=True)
    assert dc.SoapCalculator(avg).compute(*si_batch(), inner_average=False).shape == (1, base.shape[1])


def test_arrays_are_converted():
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2)
    numbers, positions, cells, pbc, offsets = si_batch()
    base = soap(o, numbers, positions, cells, pbc, offsets)
    got = soap(o, numbers.astype(float).tolist(), positions.tolist(), cells.tolist(),
               pbc.astype(np.int64), offsets.astype(np.int32))
    np.testing.assert_array_equal(got, base)


# ------------------------------------------------------- checks in order

def set_attrs(**kw):
    def apply(o):
        for k, v in kw.items():
            setattr(o, k, v)
    return apply


def poly(**kw):
    def apply(o):
        ref = make_options([14], r_cut=3.0, n_max=2, l_max=2, basis="poly", n_grid=8)
        for k in ("radial_basis", "radial_grid", "radial_weights", "radial_values"):
            setattr(o, k, getattr(ref, k))
        o.alphas, o.betas = [], []
        set_attrs(**kw)(o)
    return apply


def replace_first(name, value):
    def apply(o):
        values = list(getattr(o, name))
        values[0] = value
        setattr(o, name, values)
    return apply


def both(*fns):
    def apply(o):
        for f in fns:
            f(o)
    return apply


P = "invalid SOAP parameters"
W = "invalid SOAP weighting parameters"
CHECKS = [
    ("r_cut-nan", set_attrs(r_cut=float("nan")), P),
    ("r_cut-zero", set_attrs(r_cut=0.0), P),
    ("sigma-inf", set_attrs(sigma=float("inf")), P),
    ("sigma-negative", set_attrs(sigma=-0.5), P),
    ("n_max-zero", set_attrs(n_max=0), P),
    ("l_max-21", set_attrs(l_max=21), P),
    ("l_max-neg", set_attrs(l_max=-1), P),
    ("num_threads-neg", set_attrs(num_threads=-1), P),
    ("basis-2", set_attrs(radial_basis=2), P),
    ("compression-4", set_attrs(compression=4), P),
    ("compression-neg", set_attrs(compression=-1), P),
    ("species-weights-short", set_attrs(species_weights=[]), P),
    ("gto-alphas-short", lambda o: setattr(o, "alphas", list(o.alphas)[:-1]), "invalid SOAP radial basis size"),
    ("gto-betas-long", lambda o: setattr(o, "betas", list(o.betas) + [0.0]), "invalid SOAP radial basis size"),
    ("poly-one-point", poly(radial_grid=[1.0], radial_weights=[1.0], radial_values=[1.0, 1.0]),
     "invalid SOAP polynomial radial basis size"),
    ("poly-weights-short", lambda o: (poly()(o), setattr(o, "radial_weights", list(o.radial_weights)[:-1])),
     "invalid SOAP polynomial radial basis size"),
    ("poly-values-short", lambda o: (poly()(o), setattr(o, "radial_values", list(o.radial_values)[:-1])),
     "invalid SOAP polynomial radial basis size"),
    ("alpha-inf", replace_first("alphas", float("inf")), "SOAP radial basis must be finite"),
    ("beta-nan", replace_first("betas", float("nan")), "SOAP radial basis must be finite"),
    ("alpha-at-minus-a", replace_first("alphas", -A_SIGMA_HALF), "SOAP radial basis must be finite"),
    ("alpha-below-minus-a", replace_first("alphas", -3.0), "SOAP radial basis must be finite"),
    ("grid-above-r_cut", both(poly(), replace_first("radial_grid", 3.0000000000000004)),
     "SOAP polynomial radial grid must be finite and in range"),
    ("grid-negative", both(poly(), replace_first("radial_grid", -1e-300)),
     "SOAP polynomial radial grid must be finite and in range"),
    ("weight-zero", both(poly(), replace_first("radial_weights", 0.0)),
     "SOAP polynomial radial weights must be positive and finite"),
    ("value-inf", both(poly(), replace_first("radial_values", float("inf"))),
     "SOAP polynomial radial basis must be finite"),
    ("species-weight-nan", set_attrs(species_weights=[float("nan")]), "SOAP species weights must be finite"),
    # lists of the basis not in use are checked as well
    ("unused-grid-nan", set_attrs(radial_grid=[float("nan")]), "SOAP polynomial radial grid must be finite and in range"),
    ("unused-weight-neg", set_attrs(radial_weights=[-1.0]), "SOAP polynomial radial weights must be positive and finite"),
    ("unused-values-inf", set_attrs(radial_values=[float("-inf")]), "SOAP polynomial radial basis must be finite"),
    ("unused-alphas-nan", poly(alphas=[float("nan")]), "SOAP radial basis must be finite"),
    ("weighting-0", set_attrs(weighting_has_function=True, weighting_function=0), W),
    ("weighting-4", set_attrs(weighting_has_function=True, weighting_function=4, weighting_d=1.0), W),
    ("weighting-r0-zero", set_attrs(weighting_has_function=True, weighting_function=1, weighting_r0=0.0), W),
    ("weighting-c-neg", set_attrs(weighting_has_function=True, weighting_function=1, weighting_c=-1.0), W),
    ("weighting-m-nan", set_attrs(weighting_has_function=True, weighting_function=3, weighting_m=float("nan")), W),
    ("power-infinite-at-centre", set_attrs(weighting_has_function=True, weighting_function=2, weighting_d=0.0), W),
    ("w0-negative", set_attrs(weighting_has_w0=True, weighting_w0=-0.1), "invalid SOAP w0 weighting"),
    ("w0-inf", set_attrs(weighting_has_w0=True, weighting_w0=float("inf")), "invalid SOAP w0 weighting"),
    # order: an earlier check wins
    ("order-params-before-size", both(set_attrs(l_max=30), lambda o: setattr(o, "alphas", [])), P),
    ("order-size-before-finite", both(replace_first("betas", float("nan")), lambda o: setattr(o, "alphas", [])),
     "invalid SOAP radial basis size"),
    ("order-finite-before-weighting", both(replace_first("alphas", float("nan")),
                                           set_attrs(weighting_has_function=True, weighting_function=9)),
     "SOAP radial basis must be finite"),
    ("order-weighting-before-w0", set_attrs(weighting_has_function=True, weighting_function=9,
                                            weighting_has_w0=True, weighting_w0=-1.0), W),
]


@pytest.mark.parametrize("modify, message", [pytest.param(f, m, id=i) for i, f, m in CHECKS])
def test_parameter_checks(modify, message):
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2, sigma=0.5)
    modify(o)
    with pytest.raises(ValueError, match="^" + message + "$"):
        soap(o, *si_batch())


@pytest.mark.parametrize(
    "modify",
    [
        pytest.param(set_attrs(weighting_has_function=False, weighting_function=7), id="function-ignored-when-off"),
        pytest.param(set_attrs(weighting_has_function=True, weighting_function=2, weighting_d=0.0,
                               weighting_has_w0=True, weighting_w0=0.0), id="power-with-w0"),
        pytest.param(set_attrs(weighting_has_function=True, weighting_function=2, weighting_d=0.0,
                               weighting_m=0.0), id="power-m0"),
        pytest.param(set_attrs(weighting_has_function=True, weighting_function=1, weighting_d=-0.0), id="negative-zero"),
        pytest.param(both(poly(), replace_first("radial_grid", -0.0)), id="grid-negative-zero"),
        pytest.param(both(poly(), replace_first("radial_grid", 3.0)), id="grid-at-r_cut"),
        pytest.param(replace_first("alphas", -A_SIGMA_HALF * 0.5), id="alpha-between-minus-a-and-0"),
        pytest.param(set_attrs(weighting_threshold=float("nan")), id="threshold-unread"),
    ],
)
def test_accepted_edge_values(modify):
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2, sigma=0.5)
    modify(o)
    out = soap(o, *si_batch())
    assert out.shape == (8, dc.SoapCalculator(o).feature_count)
    assert np.all(np.isfinite(out))


def test_grid_point_at_zero_contributes_nothing():
    o = make_options([14], r_cut=3.0, n_max=3, l_max=3, basis="poly", n_grid=30)
    ref = soap(o, *si_batch())
    o.radial_grid = [0.0] + list(o.radial_grid)
    o.radial_weights = [1.0] + list(o.radial_weights)
    values = np.asarray(o.radial_values).reshape(3, -1)
    o.radial_values = np.hstack([np.full((3, 1), 5.0), values]).ravel().tolist()
    np.testing.assert_allclose(soap(o, *si_batch()), ref, rtol=1e-13, atol=1e-13 * np.abs(ref).max())


def test_negative_exponent_above_minus_a_is_continuous():
    base = make_options([14], r_cut=3.0, n_max=2, l_max=2, sigma=0.5)
    rows = []
    for alpha in (0.0, -1e-9):
        o = make_options([14], r_cut=3.0, n_max=2, l_max=2, sigma=0.5)
        alphas = list(base.alphas)
        alphas[0] = alpha
        o.alphas = alphas
        rows.append(soap(o, *si_batch()))
    np.testing.assert_allclose(rows[1], rows[0], rtol=1e-7)


def test_batch_and_species_checks_come_first():
    bad = make_options([14], r_cut=-1.0)
    numbers, positions, cells, pbc, offsets = si_batch()
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        soap(bad, numbers, positions, cells, np.zeros_like(pbc), offsets)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        soap(make_options([6], r_cut=-1.0), numbers, positions, cells, pbc, offsets)
    dup = make_options([14, 14], r_cut=3.0)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        soap(dup, numbers, positions, cells, pbc, offsets)
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        soap(bad, numbers, positions[:, :2], cells, pbc, offsets)


def test_closed_calculator_refuses_even_empty_batches():
    calc = dc.SoapCalculator(make_options([14], r_cut=3.0, n_max=2, l_max=2))
    assert not calc.closed()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(*batch())
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(*si_batch())


# ------------------------------------------------------------------ sizes

def huge_options(**kw):
    o = dc.SoapOptions()
    o.species = list(range(1, 100))
    o.species_weights = [1.0] * 99
    o.n_max, o.l_max = INT32_MAX, 20
    for k, v in kw.items():
        setattr(o, k, v)
    return o


ONE_ATOM = Structure(np.array([1], np.int32), np.zeros((1, 3)), np.eye(3) * 5)


@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_overflowing_feature_count_refused(compression):
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        soap(huge_options(compression=compression), *batch(ONE_ATOM))


@pytest.mark.parametrize(
    "kw",
    [
        # F = n(n+1)/2 * 3 and one row fit, n_max^2 (l_max + 1) does not
        pytest.param(dict(compression=1, l_max=2), id="gto-betas-length"),
        # F fits, rows x F does not (one row per atom of a three-atom batch)
        pytest.param(dict(compression=1, l_max=1, species=[1], species_weights=[1.0], inner_average=False,
                          n_max=2 ** 31 - 1), id="rows-times-features"),
    ],
)
def test_overflowing_products_refused_before_allocation(kw):
    o = huge_options(**kw)
    o.species, o.species_weights = [1], [1.0]
    count = dc.SoapCalculator(o).feature_count  # fits
    assert count > 0
    atoms = Structure(np.array([1, 1, 1], np.int32), np.array([[0, 0, 0], [1.0, 1, 1], [2.0, 2, 2]]), np.eye(3) * 5)
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        soap(o, *batch(atoms))


def test_overflow_still_reports_earlier_checks_first():
    o = huge_options()
    numbers, positions, cells, pbc, offsets = batch(Structure(np.array([1], np.int32), np.zeros((1, 3)), np.eye(3)))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        soap(o, numbers, positions, cells * 0, pbc, offsets)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        soap(o, numbers * 0 + 500, positions, cells, pbc, offsets)


def test_negative_feature_count_allocates_nothing():
    o = make_options([14], r_cut=3.0, n_max=3, l_max=2)
    o.l_max = -5  # L = -4: a negative count
    assert dc.SoapCalculator(o).feature_count < 0
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        soap(o, *si_batch())


def test_size_that_fits_but_cannot_be_allocated_is_memory_error():
    o = dc.SoapOptions()
    o.species, o.species_weights = [14], [1.0]
    o.n_max, o.l_max, o.inner_average = 200000, 20, False
    with pytest.raises(MemoryError):
        soap(o, *si_batch())
    o.n_max = 2 ** 30  # rows x F fits in 64 bits, its bytes do not
    o.compression = 1
    o.l_max = 0
    assert dc.SoapCalculator(o).feature_count == 2 ** 30 * (2 ** 30 + 1) // 2
    with pytest.raises(MemoryError):
        soap(o, *si_batch())


# ------------------------------------------------------------ rows and edges

def test_zero_structures():
    control = dc.ComputeControl()
    control.reset(9)
    out = soap(make_options([14], r_cut=3.0, n_max=2, l_max=2), *batch(), control=control)
    assert out.shape == (0, 2 * 3 // 2 * 3)
    assert control.total() == 0 and control.completed() == 0


@pytest.mark.parametrize("flags, rows", [(dict(), 8), (dict(inner_average=True), 3), (dict(outer_average=True), 3)])
def test_empty_structure_gives_zero_row(flags, rows):
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2, **flags)
    out = soap(o, *batch(empty, diamond_si(), empty))
    assert out.shape[0] == rows
    if rows == 3:
        assert np.all(out[0] == 0) and np.all(out[2] == 0) and np.all(out[1] != 0)
    for single in (batch(empty),):
        res = soap(o, *single)
        assert res.shape[0] == (1 if rows == 3 else 0)
        assert np.all(res == 0)


def test_non_finite_features_are_refused():
    far = Structure(np.array([14, 14], np.int32), np.array([[0, 0, 0], [2.9, 0, 0]]), np.eye(3) * 30)
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2, weighting_has_function=True, weighting_function=3,
                     weighting_r0=1e-3, weighting_c=1.0, weighting_d=0.0)
    with pytest.raises(ValueError, match="^SOAP features are not finite$"):
        soap(o, *batch(far))
    twins = Structure(np.array([14, 14], np.int32), np.array([[1.0, 1, 1], [1.0, 1, 1]]), np.eye(3) * 30)
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2, weighting_has_function=True, weighting_function=2,
                     weighting_d=0.0, weighting_has_w0=True, weighting_w0=1.0)
    with pytest.raises(ValueError, match="^SOAP features are not finite$"):
        soap(o, *batch(twins))
    with pytest.raises(ValueError, match="^SOAP features are not finite$"):
        soap(o, *batch(twins, twins))


@pytest.mark.parametrize("flags", [dict(), dict(inner_average=True), dict(outer_average=True)],
                         ids=["per-atom", "inner", "outer"])
def test_non_finite_row_then_cancel_ends_cancelled(flags):
    """Each row is checked when it is written, the error raised at the end of the run: a
    cancel landing after a non-finite row still ends the call with CancelledError, and
    without the cancel the same batch is refused."""
    twins = Structure(np.array([14, 14], np.int32), np.array([[1.0, 1, 1], [1.0, 1, 1]]), np.eye(3) * 30)
    o = make_options([14], r_cut=3.0, n_max=2, l_max=2, weighting_has_function=True, weighting_function=2,
                     weighting_d=0.0, weighting_has_w0=True, weighting_w0=1.0, **flags)
    structures = [twins, diamond_si(), diamond_si()]
    with pytest.raises(ValueError, match="^SOAP features are not finite$"):
        soap(o, *batch(*structures))
    control = cancelling_control(completed=2)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        soap(o, *batch(*structures), control=control)
    assert control.completed() == 2
    # the cancel after the last structure: every row was written, the cancel still wins
    control = cancelling_control(completed=3)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        soap(o, *batch(*structures), control=control)
    assert control.completed() == 3


# ----------------------------------------------------------------- control

def test_control_counts_structures():
    control = dc.ComputeControl()
    control.cancel()  # the reset at the start clears it
    out = soap(make_options([11, 14, 17], r_cut=3.0, n_max=2, l_max=2), *batch(diamond_si(), rocksalt_nacl()),
               control=control)
    assert out.shape[0] == 16
    assert (control.completed(), control.total(), control.cancelled()) == (2, 2, False)
    soap(make_options([14], r_cut=3.0, n_max=2, l_max=2), *si_batch(), control=control)
    assert (control.completed(), control.total()) == (1, 1)


def cancel_calculator():
    return dc.SoapCalculator(make_options([14], r_cut=4.0, n_max=4, l_max=4, sigma=0.5, basis="poly", n_grid=60))


@pytest.mark.parametrize("n_structures", [1, 6], ids=["one-structure", "many"])
@pytest.mark.parametrize("reset", [False, True], ids=["cancelled", "cancelled-then-reset"])
def test_cancel_midway_through_the_work(n_structures, reset):
    structures = [supercell(diamond_si(), 2)] * n_structures
    calc = cancel_calculator()
    readings = flag_readings(lambda c: calc.compute(*batch(*structures), control=c))
    control = cancelling_control(reading=readings // 2, reset=reset)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*batch(*structures), control=control)
    assert control.cancelled() is not reset
    assert control.total() == n_structures
    if not reset:
        assert control.completed() < n_structures
    if n_structures == 1:
        assert control.completed() == 0


def test_cancel_between_structures_keeps_the_count():
    control = cancelling_control(completed=2)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        cancel_calculator().compute(*batch(*[diamond_si()] * 6), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (2, 6, True)


def test_two_threads_share_a_calculator():
    o = make_options([11, 17], r_cut=3.0, n_max=3, l_max=3)
    calc = dc.SoapCalculator(o)
    ref = calc.compute(*batch(rocksalt_nacl(), rocksalt_nacl()))
    results = [None, None]

    def run(k):
        results[k] = calc.compute(*batch(rocksalt_nacl(), rocksalt_nacl()))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for r in results:
        np.testing.assert_array_equal(r, ref)
