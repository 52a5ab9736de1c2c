"""MtpCalculator with MLIP-4 JSON potentials: loading, the official_* properties,
the checks of the MLIP-4 mode, rows against MLIP-2 and plain references,
invariances and cancellation."""

import numpy as np
import pytest

import _descriptor_cpp as dc
from conftest import Structure, batch, cancelling_control, diamond_si, rocksalt_nacl, rotated
from mlip4_helpers import potential_text, write
from mtp_helpers import mlip2_text, mtp_options

RTOL = 1e-12
ATOL = 1e-12

# Two scalars and the contraction of two rank-1 tensors of different radial functions.
FUNCTIONS = [[0, 0], [1, 0], [0, 1, 1, 1, 1, 1]]


def two_species_params(seed=5, funcs=2, size=3):
    rng = np.random.default_rng(seed)
    coeffs = rng.uniform(-1, 1, (2, 2, funcs, size))
    return coeffs, list(coeffs.ravel()) + [0.0] * 8


def mlip4_calculator(tmp_path, functions=FUNCTIONS, species=(11, 17), params=None, **kwargs):
    if params is None:
        params = two_species_params()[1]
    path = write(tmp_path, potential_text(functions, species_order=list(range(len(species))), params=params,
                                          **kwargs), "pot.json")
    return dc.MtpCalculator(mtp_options(species, potential_path=path))


def test_properties_of_an_mlip4_calculator(tmp_path):
    calc = mlip4_calculator(tmp_path)
    assert calc.official_model and calc.official_mlip4 and calc.official_format == "MLIP-4"
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_min_dist, calc.official_max_dist) == (1.0, 5.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (3, 2)
    assert calc.official_radial_basis_type == "RadialBasisChebyshev"
    assert calc.feature_count == 3 and calc.species == [11, 17]


def test_chebyshev_file_gives_the_rows_of_the_equivalent_mlip2_file(tmp_path):
    coeffs, params = two_species_params()
    mlip4 = mlip4_calculator(tmp_path, params=params)
    # the same moments as an MLIP-2 recipe: f0, f1 and sum_k f0 u_k * f1 u_k
    basic = [(0, 0, 0, 0), (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1), (1, 1, 0, 0), (1, 0, 1, 0),
             (1, 0, 0, 1)]
    times = [(2, 5, 1, 8), (3, 6, 1, 8), (4, 7, 1, 8)]
    text = mlip2_text(2, 1.0, 5.0, coeffs.tolist(), basic, times, [0, 1, 8], moments_count=9)
    mlip2 = dc.MtpCalculator(mtp_options([11, 17], potential_path=write(tmp_path, text, "pot.mtp")))
    s = rocksalt_nacl()
    s.positions = s.positions + np.random.default_rng(1).normal(0, 0.1, s.positions.shape)
    rows4 = mlip4.compute(*batch(s))
    rows2 = mlip2.compute(*batch(s))
    assert rows4.shape == (8, 3) and rows2.shape == (8, 4)
    assert np.allclose(rows4, rows2[:, 1:], rtol=RTOL, atol=ATOL)
    assert np.abs(rows4).min() > 1e-6


def test_layouts_of_the_same_json_give_the_same_rows(tmp_path):
    import json
    _, params = two_species_params()
    s = rocksalt_nacl()
    reference = mlip4_calculator(tmp_path, params=params).compute(*batch(s))
    doc = json.loads(potential_text(FUNCTIONS, species_order=[0, 1], params=params))
    texts = [json.dumps(doc, separators=(",", ":")),                        # compact
             json.dumps(doc, indent=8, sort_keys=True),                     # other indentation and key order
             json.dumps(["MTP4", doc], indent=2),                           # the [class, object] form
             "\n\t " + json.dumps(dict(reversed(list(doc.items())))) + " \r\n"]
    for k, text in enumerate(texts):
        path = write(tmp_path, text, f"layout{k}.json")
        rows = dc.MtpCalculator(mtp_options([11, 17], potential_path=path)).compute(*batch(s))
        assert np.array_equal(rows, reference)


@pytest.mark.parametrize("kind", ["rotation", "translation", "permutation", "supercell"])
def test_invariances(kind, tmp_path):
    functions = FUNCTIONS + [[0, 2], [0, 0, 2, 2, 2, 2], [1, 1, 1, 1, 1, 1]]
    calc = mlip4_calculator(tmp_path, functions=functions, params=list(np.linspace(-1, 1, 60)))
    s = rocksalt_nacl()
    s.positions = s.positions + np.random.default_rng(2).normal(0, 0.1, s.positions.shape)
    base = calc.compute(*batch(s))
    if kind == "rotation":
        q, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(3, 3)))
        other = calc.compute(*batch(rotated(s, q)))
    elif kind == "translation":
        moved = s.copy()
        moved.positions = moved.positions + [1.3, -7.2, 12.9]
        other = calc.compute(*batch(moved))
    elif kind == "permutation":
        perm = np.random.default_rng(4).permutation(8)
        shuffled = s.copy()
        shuffled.numbers, shuffled.positions = s.numbers[perm], s.positions[perm]
        other = np.empty_like(base)
        other[perm] = calc.compute(*batch(shuffled))
    else:
        big = s.copy()
        shifts = np.array([(i, j, k) for i in range(2) for j in range(2) for k in range(2)]) @ s.cell
        big.positions = np.concatenate([s.positions + t for t in shifts])
        big.numbers = np.tile(s.numbers, 8)
        big.cell = s.cell * 2
        other = calc.compute(*batch(big))[:8]
    assert np.allclose(base, other, rtol=1e-11, atol=1e-11)


def test_checks_of_the_mlip4_mode(tmp_path):
    calc = mlip4_calculator(tmp_path, species=(11, 17))
    s = rocksalt_nacl()
    # the species count is compared, not the numbers; an unknown centre fails when its row is reached
    other = mlip4_calculator(tmp_path, species=(11, 12))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 species_order$"):
        other.compute(*batch(s))
    with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match calculator species$"):
        dc.MtpCalculator(mtp_options([11], potential_path=str(tmp_path / "pot.json"))).compute(*batch(s))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        mlip4_calculator(tmp_path, species=(11, 11)).compute(*batch(s))
    with pytest.raises(ValueError, match="^positions must be finite$"):
        bad = s.copy()
        bad.positions[3, 1] = np.nan
        calc.compute(*batch(bad))
    calc.close()
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        calc.compute(*batch(s))


def test_structures_without_atoms_are_counted(tmp_path):
    calc = mlip4_calculator(tmp_path)
    numbers, positions, _, pbc, _ = batch()
    cells = np.array([np.eye(3) * 4.0] * 3)
    control = dc.ComputeControl()
    rows = calc.compute(numbers, positions, cells, np.ones((3, 3), np.int32), np.zeros(4, np.int64), control)
    assert rows.shape == (0, 3) and control.completed() == 3


def test_cancel_inside_a_structure(tmp_path):
    calc = mlip4_calculator(tmp_path)
    structures = [rocksalt_nacl(), rocksalt_nacl(), rocksalt_nacl()]
    control = cancelling_control(completed=2)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*batch(*structures), control)
    assert control.completed() == 2
    assert calc.compute(*batch(*structures)).shape == (24, 3)


def test_diamond_rank_zero_rows(tmp_path):
    # a basis of scalars alone: every column is the sum of f_mu over the neighbours
    calc = mlip4_calculator(tmp_path, functions=[[0, 0]], species=(14,), params=[1.0, 0.0, 0.0] + [0.0] * 4)
    rows = calc.compute(*batch(diamond_si()))
    d = 5.43 * np.sqrt(3) / 4
    # shells of 4, 12 and 12 atoms inside 5 A (the next, at a, lies outside); f0 = (r - 5)^2
    expected = 4 * (d - 5) ** 2 + 12 * (5.43 / np.sqrt(2) - 5) ** 2 + 12 * (5.43 * np.sqrt(11) / 4 - 5) ** 2
    assert np.allclose(rows[:, 0], expected, rtol=1e-13)


# Finite numbers of the file whose rows overflow: f0 = (params x Z) x coeff_scale with Z0 = (r - 5)^2 = 7.0 at
# the diamond bond, so a coefficient or a "hypers" scale of 1e308 gives inf, and two such coefficients of
# opposite sign (Z1 < 0 there) give inf - inf = nan.
EXTREME = {
    "coefficient": ([1e308, 0.0, 0.0], None),
    "hypers": ([0.5, 0.0, 0.0], [1e308]),
    "nan": ([1e308, 1e308, 0.0], None),
}


@pytest.mark.parametrize("name", sorted(EXTREME))
def test_rows_that_overflow_refuse_the_call(name, tmp_path):
    radial, hypers = EXTREME[name]
    calc = mlip4_calculator(tmp_path, functions=[[0, 0]], species=(14,), params=radial + [0.0] * 2, hypers=hypers)
    with pytest.raises(ValueError, match="^MTP features are not finite$"):
        calc.compute(*batch(diamond_si()))
    control = cancelling_control(completed=1)
    with pytest.raises(dc.CancelledError):
        calc.compute(*batch(diamond_si(), diamond_si()), control)
    lonely = Structure(np.array([14], np.int32), np.zeros((1, 3)), np.eye(3) * 20.0)
    assert calc.compute(*batch(lonely)).tolist() == [[0.0]]
