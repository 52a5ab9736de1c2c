"""SOAP features: invariances, supercells, closed forms, numerical references,
compression layouts, weights and averaging."""

import numpy as np
import pytest
from scipy.special import spherical_in

import _descriptor_cpp as dc
from conftest import (Structure, batch, diamond_si, fcc_cu, random_alloy, rocksalt_nacl, rotated, rotation_matrix,
                      supercell, triclinic)
from soap_helpers import gauss_legendre, gto_radial_functions, make_options, power_spectrum, real_spherical_harmonics

# Tolerances, all in one place.
INVARIANCE_RTOL = 1e-9     # relative to the largest feature of the row set
QUADRATURE_RTOL = 1e-7     # numerical 3-D quadrature of the Gaussian density
REFERENCE_RTOL = 1e-10     # closed forms and scipy references
REACH = 3.7169221888498383
Y00 = 0.28209479177387814

CRYSTALS = {
    "diamond_si": (diamond_si, [14]),
    "rocksalt_nacl": (rocksalt_nacl, [11, 17]),
    "triclinic": (triclinic, [1, 6, 8]),
    "alloy": (lambda: random_alloy(n_cells=2), [13, 26, 28, 29]),
}
BASES = ["gto", "poly"]


def soap(options, *structures, control=None):
    return dc.SoapCalculator(options).compute(*batch(*structures), control=control)


def assert_rows_close(a, b, rtol=INVARIANCE_RTOL):
    assert a.shape == b.shape
    scale = max(np.abs(b).max(), 1e-300)
    np.testing.assert_allclose(a, b, rtol=0, atol=rtol * scale)


def isolated_cell(positions, numbers, edge=40.0):
    return Structure(np.asarray(numbers, np.int32), np.asarray(positions, float), np.eye(3) * edge)


# ---------------------------------------------------------------- invariances

@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("compression", [0, 1, 2, 3])
@pytest.mark.parametrize("name", sorted(CRYSTALS))
def test_rotation_invariance(name, compression, basis):
    build, species = CRYSTALS[name]
    s = build()
    o = make_options(species, r_cut=3.5, n_max=3, l_max=4, sigma=0.5, basis=basis, compression=compression)
    ref = soap(o, s)
    assert_rows_close(soap(o, rotated(s, rotation_matrix(5))), ref)


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("name", sorted(CRYSTALS))
def test_translation_and_permutation_invariance(name, basis):
    build, species = CRYSTALS[name]
    s = build()
    o = make_options(species, r_cut=3.5, n_max=3, l_max=3, sigma=0.5, basis=basis)
    ref = soap(o, s)
    moved = s.copy()
    moved.positions = moved.positions + np.array([0.37, -1.9, 12.3])
    assert_rows_close(soap(o, moved), ref)
    perm = np.random.default_rng(3).permutation(len(s))
    shuffled = Structure(s.numbers[perm], s.positions[perm], s.cell)
    assert_rows_close(soap(o, shuffled), ref[perm])


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("name", ["diamond_si", "rocksalt_nacl", "triclinic"])
def test_supercell_gives_same_rows_and_averages(name, basis):
    build, species = CRYSTALS[name]
    s = build()
    big = supercell(s, 2)
    o = make_options(species, r_cut=3.0, n_max=3, l_max=3, sigma=0.5, basis=basis)
    assert_rows_close(soap(o, big), np.tile(soap(o, s), (8, 1)))
    for flags in [dict(inner_average=True), dict(outer_average=True)]:
        oa = make_options(species, r_cut=3.0, n_max=3, l_max=3, sigma=0.5, basis=basis, **flags)
        assert_rows_close(soap(oa, big), soap(oa, s))


# ------------------------------------------------------------ isolated atoms

def isolated_l0_coefficients(o):
    """c_n of the l = 0 harmonic for an atom alone, per unit weight."""
    a = 1.0 / (2 * o.sigma ** 2)
    n = o.n_max
    if o.radial_basis == 0:
        alpha0 = np.asarray(o.alphas[:n])
        beta0 = np.asarray(o.betas[: n * n]).reshape(n, n)
        return np.pi ** 1.5 * Y00 * beta0 @ (a + alpha0) ** -1.5
    grid = np.asarray(o.radial_grid)
    w = np.asarray(o.radial_weights)
    values = np.asarray(o.radial_values).reshape(n, -1)
    return 4 * np.pi * Y00 * values @ (w * grid ** 2 * np.exp(-a * grid ** 2))


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize(
    "w0, species_weight",
    [pytest.param(None, 1.0, id="plain"), pytest.param(0.5, 1.0, id="w0"),
     pytest.param(None, 2.5, id="species-weight"), pytest.param(0.5, 2.5, id="w0-times-species-weight")],
)
def test_isolated_atom_closed_form(basis, w0, species_weight):
    n, l_max, sigma, r_cut = 4, 5, 0.4, 3.0
    edge = r_cut + REACH * sigma + 0.01
    atom = isolated_cell([[0.3, 0.2, 0.1]], [8], edge=edge)
    extra = {}
    if w0 is not None:
        extra = dict(weighting_has_w0=True, weighting_w0=w0)
    o = make_options([1, 8], r_cut=r_cut, n_max=n, l_max=l_max, sigma=sigma, basis=basis,
                     species_weights=[7.0, species_weight], **extra)
    row = soap(o, atom)[0]
    weight = (1.0 if w0 is None else w0) * species_weight
    c = isolated_l0_coefficients(o) * weight
    # Layout of mode 0 with species (1, 8): blocks (1,1), (1,8), (8,8); l outer, radial pairs inner.
    L = l_max + 1
    same = n * (n + 1) // 2
    blocks = {"11": row[: same * L], "18": row[same * L: same * L + n * n * L], "88": row[same * L + n * n * L:]}
    assert np.all(blocks["11"] == 0) and np.all(blocks["18"] == 0)
    own = blocks["88"].reshape(L, same)
    assert np.all(own[1:] == 0.0)
    iu = np.triu_indices(n)
    expected = np.pi * np.sqrt(8.0) * np.outer(c, c)[iu]
    np.testing.assert_allclose(own[0], expected, rtol=REFERENCE_RTOL)


# ------------------------------------------------- references by quadrature

def angular_grid(n_theta=56, n_phi=112):
    x, w = gauss_legendre(n_theta)
    phi = (np.arange(n_phi) + 0.5) * (2 * np.pi / n_phi)
    ct, ph = np.meshgrid(x, phi, indexing="ij")
    st = np.sqrt(1 - ct ** 2)
    dirs = np.stack([st * np.cos(ph), st * np.sin(ph), ct], axis=-1).reshape(-1, 3)
    weights = (w[:, None] * np.full(n_phi, 2 * np.pi / n_phi)[None, :]).ravel()
    return dirs, weights


def angular_projections(radii, centre, neighbours, species_of, weights, sigma, l_max, n_species):
    """A[s, k, lm] = integral over the sphere of radius r_k of rho_s(r_k u) Y_lm(u) du,
    rho_s the weighted sum of Gaussians exp(-a |x - x_p|^2) of the species-s neighbours."""
    a = 1.0 / (2 * sigma ** 2)
    dirs, wq = angular_grid()
    y = real_spherical_harmonics(l_max, dirs) * wq[:, None]
    out = np.zeros((n_species, len(radii), (l_max + 1) ** 2))
    for p, pos in enumerate(neighbours):
        d = pos - centre
        for k, r in enumerate(radii):
            rho = np.exp(-a * np.sum((r * dirs - d) ** 2, axis=1))
            out[species_of[p], k] += weights[p] * (rho @ y)
    return out


def quadrature_coefficients(o, centre, neighbours, species_of, weights):
    n_species = 1 if o.compression == 1 else len(o.species)
    if o.compression == 1:
        species_of = [0] * len(species_of)
    if o.radial_basis == 0:
        x, w = gauss_legendre(140)
        r_top = o.r_cut + 3.5
        radii, rw = 0.5 * r_top * (x + 1), 0.5 * r_top * w
        g = gto_radial_functions(o.alphas, o.betas, o.n_max, o.l_max, radii)  # (L, n, k)
    else:
        radii, rw = np.asarray(o.radial_grid), np.asarray(o.radial_weights)
        values = np.asarray(o.radial_values).reshape(o.n_max, -1)
        g = np.repeat(values[None], o.l_max + 1, axis=0)
    ang = angular_projections(radii, centre, neighbours, species_of, weights, o.sigma, o.l_max, n_species)
    c = np.zeros((n_species, o.n_max, (o.l_max + 1) ** 2))
    for l in range(o.l_max + 1):
        sl = slice(l * l, (l + 1) * (l + 1))
        c[:, :, sl] = np.einsum("nk,k,skm->snm", g[l], rw * radii ** 2, ang[:, :, sl])
    return c


DIMER = np.array([[0.0, 0.0, 0.0], [1.1, -1.4, 1.3]])


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("compression", [0, 1])
def test_dimer_against_quadrature_of_its_density(basis, compression):
    o = make_options([1, 8], r_cut=3.5, n_max=3, l_max=3, sigma=0.5, basis=basis, compression=compression,
                     species_weights=[1.0, 1.7])  # mode 1: each pair keeps its own species weight
    numbers = [1, 8]
    rows = soap(o, isolated_cell(DIMER, numbers))
    lam = dict(zip(o.species, o.species_weights))
    for i in range(2):
        c = quadrature_coefficients(o, DIMER[i], DIMER, [0, 1], [lam[z] for z in numbers])
        ref = power_spectrum(c, o.n_max, o.l_max, compression)
        np.testing.assert_allclose(rows[i], ref, rtol=QUADRATURE_RTOL, atol=QUADRATURE_RTOL * np.abs(ref).max())


@pytest.mark.parametrize("basis", BASES)
def test_inner_average_is_spectrum_of_mean_coefficients(basis):
    o = make_options([1, 8], r_cut=3.5, n_max=3, l_max=3, sigma=0.5, basis=basis, inner_average=True)
    row = soap(o, isolated_cell(DIMER, [1, 8]))
    c = sum(quadrature_coefficients(o, DIMER[i], DIMER, [0, 1], [1.0, 1.0]) for i in range(2)) / 2
    ref = power_spectrum(c, o.n_max, o.l_max)
    assert row.shape == (1, len(ref))
    np.testing.assert_allclose(row[0], ref, rtol=QUADRATURE_RTOL, atol=QUADRATURE_RTOL * np.abs(ref).max())


@pytest.mark.parametrize(
    "function, params, weight",
    [
        pytest.param(1, dict(weighting_r0=3.0, weighting_c=1.3, weighting_m=2.0),
                     lambda r: 1.3 * (1 - 3 * (r / 3) ** 2 + 2 * (r / 3) ** 3) ** 2, id="polynomial"),
        pytest.param(2, dict(weighting_r0=1.5, weighting_c=0.8, weighting_d=0.5, weighting_m=3.0),
                     lambda r: 0.8 / ((r / 1.5) ** 3 + 0.5), id="power"),
        pytest.param(3, dict(weighting_r0=0.7, weighting_c=2.0, weighting_d=0.25),
                     lambda r: 2.0 / (np.exp(-r / 0.7) + 0.25), id="exponential"),
    ],
)
def test_weighting_functions_against_quadrature(function, params, weight):
    o = make_options([1, 8], r_cut=3.5, n_max=3, l_max=2, sigma=0.5, basis="gto", species_weights=[1.0, 0.6],
                     weighting_has_function=True, weighting_function=function, **params)
    rows = soap(o, isolated_cell(DIMER, [1, 8]))
    d = np.linalg.norm(DIMER[1] - DIMER[0])
    w_centre, w_other = weight(0.0), weight(d)
    for i, (wi, wj) in enumerate([(w_centre * 1.0, w_other * 0.6), (w_other * 1.0, w_centre * 0.6)]):
        c = quadrature_coefficients(o, DIMER[i], DIMER, [0, 1], [wi, wj])
        ref = power_spectrum(c, o.n_max, o.l_max)
        np.testing.assert_allclose(rows[i], ref, rtol=QUADRATURE_RTOL, atol=QUADRATURE_RTOL * np.abs(ref).max())


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("r0_factor", [0.999, 1.0], ids=["inside", "at-r0"])
def test_polynomial_weighting_removes_neighbours_from_r0_on(basis, r0_factor):
    """The neighbour at or beyond r0 has weight 0; the centre keeps c (1 - 0)^m = c."""
    d = float(np.linalg.norm(DIMER[1]))
    kw = dict(r_cut=3.5, n_max=3, l_max=3, sigma=0.5, basis=basis)
    o = make_options([1, 8], weighting_has_function=True, weighting_function=1, weighting_r0=d * r0_factor,
                     weighting_c=1.0, weighting_m=1.5, **kw)
    dimer = soap(o, isolated_cell(DIMER, [1, 8]))
    alone = soap(make_options([1, 8], **kw), isolated_cell(DIMER[:1], [1]))
    assert_rows_close(dimer[:1], alone, rtol=1e-14)


@pytest.mark.parametrize("l_max", [9, 12])
@pytest.mark.parametrize("distance", [0.35, 1.2, 3.1])
def test_polynomial_basis_against_spherical_in(l_max, distance):
    """Fine grid, short and long distances, high degrees: the radial values agree
    with exp(-a (r^2 + r_k^2)) i_l(2 a r r_k) from scipy."""
    sigma, r_cut = 0.45, 3.5
    o = make_options([6], r_cut=r_cut, n_max=4, l_max=l_max, sigma=sigma, basis="poly", n_grid=300)
    direction = np.array([0.48, -0.6, 0.64])
    pos = np.array([[0.0, 0.0, 0.0], distance * direction / np.linalg.norm(direction)])
    row = soap(o, isolated_cell(pos, [6, 6]))[0]
    a = 1 / (2 * sigma ** 2)
    grid, w = np.asarray(o.radial_grid), np.asarray(o.radial_weights)
    values = np.asarray(o.radial_values).reshape(o.n_max, -1)
    c = np.zeros((1, o.n_max, (l_max + 1) ** 2))
    for p in pos:
        r = np.linalg.norm(p)
        y = real_spherical_harmonics(l_max, p if r > 0 else np.array([0, 0, 1.0]))[0]
        for l in range(l_max + 1):
            if r == 0 and l > 0:
                continue
            radial = 4 * np.pi * np.exp(-a * (r ** 2 + grid ** 2)) * spherical_in(l, 2 * a * r * grid)
            proj = values @ (w * grid ** 2 * radial)
            c[0, :, l * l:(l + 1) ** 2] += np.outer(proj, y[l * l:(l + 1) ** 2])
    ref = power_spectrum(c, o.n_max, l_max)
    np.testing.assert_allclose(row, ref, rtol=1e-9, atol=1e-12 * np.abs(ref).max())


# ------------------------------------------------------- compression layouts

def relabelled(s, z=1):
    out = s.copy()
    out.numbers = np.full(len(s), z, np.int32)
    return out


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("name", ["rocksalt_nacl", "alloy"])
def test_mode1_is_the_one_species_relabelling(name, basis):
    build, species = CRYSTALS[name]
    s = build()
    mode1 = soap(make_options(species, r_cut=3.0, n_max=3, l_max=3, basis=basis, compression=1), s)
    one = soap(make_options([1], r_cut=3.0, n_max=3, l_max=3, basis=basis, compression=0), relabelled(s))
    assert_rows_close(mode1, one)


@pytest.mark.parametrize("basis", BASES)
def test_mode2_summed_over_species_is_the_total_spectrum(basis):
    build, species = CRYSTALS["alloy"]
    s = build()
    n, L, S = 3, 4, len(species)
    mode2 = soap(make_options(species, r_cut=3.0, n_max=n, l_max=L - 1, basis=basis, compression=2), s)
    mode1 = soap(make_options(species, r_cut=3.0, n_max=n, l_max=L - 1, basis=basis, compression=1), s)
    total = mode2.reshape(len(s), S, L, n, n).sum(axis=1)
    iu = np.triu_indices(n)
    assert_rows_close(total[:, :, iu[0], iu[1]].reshape(len(s), -1), mode1)
    # p(T_n, T_n') is symmetric in (n, n')
    assert_rows_close(total, np.swapaxes(total, 2, 3))


def mode0_channel_pairs(mode0, S, L, n):
    """P[s][s2][atom, l, a, b] = p(c[s][a], c[s2][b], l) for every species pair, read from mode-0 rows:
    same-species blocks hold b >= a only (p is symmetric there), a cross block (s < s2) holds all (a, b)
    and gives the pair (s2, s) transposed in (a, b)."""
    rows = mode0.shape[0]
    P = [[None] * S for _ in range(S)]
    iu = np.triu_indices(n)
    start = 0
    for s in range(S):
        for s2 in range(s, S):
            if s2 == s:
                size = L * len(iu[0])
                block = np.zeros((rows, L, n, n))
                block[:, :, iu[0], iu[1]] = mode0[:, start:start + size].reshape(rows, L, -1)
                block[:, :, iu[1], iu[0]] = mode0[:, start:start + size].reshape(rows, L, -1)
                P[s][s] = block
            else:
                size = L * n * n
                P[s][s2] = mode0[:, start:start + size].reshape(rows, L, n, n)
                P[s2][s] = np.swapaxes(P[s][s2], 2, 3)
            start += size
    assert start == mode0.shape[1]
    return P


@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("name", ["rocksalt_nacl", "triclinic"])
def test_mode2_blocks_pair_each_species_with_the_total(name, basis):
    # p(c[s][n], T[n'], l) is linear in T: the block of species s is the sum
    # over s2 of the mode-0 pairs (s, s2), each in its own (n, n') order.
    build, species = CRYSTALS[name]
    s = build()
    n, L, S = 3, 4, len(species)
    mode0 = soap(make_options(species, r_cut=3.0, n_max=n, l_max=L - 1, basis=basis, compression=0), s)
    mode2 = soap(make_options(species, r_cut=3.0, n_max=n, l_max=L - 1, basis=basis, compression=2), s)
    P = mode0_channel_pairs(mode0, S, L, n)
    blocks = mode2.reshape(len(s), S, L, n, n)
    for a in range(S):
        expected = sum(P[a][b] for b in range(S))
        assert not np.allclose(expected, np.swapaxes(expected, 2, 3), rtol=0, atol=1e-6 * np.abs(expected).max())
        assert_rows_close(blocks[:, a].reshape(len(s), -1), expected.reshape(len(s), -1))


@pytest.mark.parametrize("basis", BASES)
def test_mode3_is_the_same_species_blocks_of_mode0(basis):
    build, species = CRYSTALS["triclinic"]
    s = build()
    n, L, S = 3, 3, len(species)
    mode0 = soap(make_options(species, r_cut=3.0, n_max=n, l_max=L - 1, basis=basis, compression=0), s)
    mode3 = soap(make_options(species, r_cut=3.0, n_max=n, l_max=L - 1, basis=basis, compression=3), s)
    same, cross = n * (n + 1) // 2 * L, n * n * L
    pieces, start = [], 0
    for a in range(S):
        for b in range(a, S):
            size = same if a == b else cross
            if a == b:
                pieces.append(mode0[:, start:start + size])
            start += size
    assert start == mode0.shape[1]
    np.testing.assert_array_equal(np.hstack(pieces), mode3)


@pytest.mark.parametrize("basis", BASES)
def test_one_species_modes_agree(basis):
    s = diamond_si()
    rows = [soap(make_options([14], r_cut=3.0, n_max=4, l_max=3, basis=basis, compression=c), s) for c in (0, 1, 3)]
    np.testing.assert_array_equal(rows[0], rows[2])
    np.testing.assert_array_equal(rows[0], rows[1])


@pytest.mark.parametrize("basis", BASES)
def test_species_weights_scale_blocks(basis):
    s = rocksalt_nacl()
    n, L = 3, 3
    kw = dict(r_cut=3.0, n_max=n, l_max=L - 1, basis=basis)
    lam = [1.5, 0.4]
    base0 = soap(make_options([11, 17], compression=0, **kw), s)
    weighted0 = soap(make_options([11, 17], compression=0, species_weights=lam, **kw), s)
    same, cross = n * (n + 1) // 2 * L, n * n * L
    scale = np.concatenate([np.full(same, lam[0] ** 2), np.full(cross, lam[0] * lam[1]), np.full(same, lam[1] ** 2)])
    assert_rows_close(weighted0, base0 * scale)
    base3 = soap(make_options([11, 17], compression=3, **kw), s)
    weighted3 = soap(make_options([11, 17], compression=3, species_weights=lam, **kw), s)
    assert_rows_close(weighted3, base3 * np.concatenate([np.full(same, lam[0] ** 2), np.full(same, lam[1] ** 2)]))


def test_swapping_species_permutes_mode0_columns():
    s = rocksalt_nacl()
    n, L = 3, 2
    kw = dict(r_cut=3.0, n_max=n, l_max=L - 1)
    ab = soap(make_options([11, 17], **kw), s)
    ba = soap(make_options([17, 11], **kw), s)
    same, cross = n * (n + 1) // 2 * L, n * n * L
    a_a, a_b, b_b = ab[:, :same], ab[:, same:same + cross], ab[:, same + cross:]
    b_a_t = ba[:, same:same + cross].reshape(-1, L, n, n).swapaxes(2, 3).reshape(-1, cross)
    np.testing.assert_array_equal(ba[:, :same], b_b)
    np.testing.assert_array_equal(ba[:, same + cross:], a_a)
    assert_rows_close(b_a_t, a_b, rtol=1e-13)


def test_mode0_column_order_example():
    """S = 2, n = 2, l_max = 0: ten columns (s, s', n, n') in the documented order."""
    o = make_options([1, 8], r_cut=3.5, n_max=2, l_max=0, sigma=0.5)
    rows = soap(o, isolated_cell(DIMER, [1, 8]))
    c = quadrature_coefficients(o, DIMER[0], DIMER, [0, 1], [1.0, 1.0])[:, :, 0]
    f = np.pi * np.sqrt(8.0)
    order = [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 1), (0, 1, 0, 0), (0, 1, 0, 1), (0, 1, 1, 0), (0, 1, 1, 1),
             (1, 1, 0, 0), (1, 1, 0, 1), (1, 1, 1, 1)]
    ref = [f * c[s, a] * c[t, b] for s, t, a, b in order]
    np.testing.assert_allclose(rows[0], ref, rtol=QUADRATURE_RTOL)


# -------------------------------------------------------------- averaging

@pytest.mark.parametrize("basis", BASES)
def test_outer_average_is_mean_of_rows(basis):
    s = triclinic()
    kw = dict(r_cut=3.0, n_max=3, l_max=3, basis=basis)
    per_atom = soap(make_options([1, 6, 8], **kw), s)
    outer = soap(make_options([1, 6, 8], outer_average=True, **kw), s)
    assert_rows_close(outer, per_atom.mean(axis=0, keepdims=True), rtol=1e-13)


def test_inner_average_of_equivalent_atoms_is_their_row():
    s = supercell(fcc_cu(), (2, 1, 1))
    kw = dict(r_cut=3.0, n_max=3, l_max=4)
    per_atom = soap(make_options([29], **kw), s)
    inner = soap(make_options([29], inner_average=True, **kw), s)
    assert_rows_close(inner, per_atom[:1], rtol=1e-12)


def test_inner_average_takes_precedence_and_rows_per_structure():
    structures = [diamond_si(), rocksalt_nacl(), triclinic()]
    species = [1, 6, 8, 11, 14, 17]
    kw = dict(r_cut=3.0, n_max=2, l_max=2)
    both = soap(make_options(species, inner_average=True, outer_average=True, **kw), *structures)
    inner = soap(make_options(species, inner_average=True, **kw), *structures)
    assert both.shape[0] == 3
    np.testing.assert_array_equal(both, inner)
    for i, st in enumerate(structures):
        np.testing.assert_array_equal(inner[i], soap(make_options(species, inner_average=True, **kw), st)[0])


# --------------------------------------------------------------- memo reuse

@pytest.mark.parametrize("basis", BASES)
@pytest.mark.parametrize("flags", [dict(), dict(inner_average=True), dict(compression=1)],
                         ids=["per-atom", "inner", "mode1"])
def test_batch_rows_equal_single_structure_calls(basis, flags):
    structures = [diamond_si(), rocksalt_nacl(), random_alloy(n_cells=1, species=(11, 14, 17, 8))]
    species = [8, 11, 14, 17]
    o = make_options(species, r_cut=3.0, n_max=3, l_max=4, basis=basis, **flags)
    calc = dc.SoapCalculator(o)
    first = calc.compute(*batch(*structures))
    second = calc.compute(*batch(*structures))
    np.testing.assert_array_equal(first, second)
    singles = np.vstack([calc.compute(*batch(st)) for st in structures])
    np.testing.assert_array_equal(first, singles)


@pytest.mark.parametrize("basis", BASES)
def test_alternating_bases_never_share_memo_entries(basis):
    structures = [diamond_si(), diamond_si(5.2)]
    kinds = [make_options([14], r_cut=3.0, n_max=3, l_max=3, sigma=s, basis=basis, compression=1) for s in (0.5, 0.6)]
    kinds.append(make_options([14], r_cut=3.0, n_max=3, l_max=4, sigma=0.5, basis=basis, compression=1))
    fresh = [[soap(o, st) for st in structures] for o in kinds]
    calcs = [dc.SoapCalculator(o) for o in kinds]
    for _ in range(2):
        for k, calc in enumerate(calcs):
            got = calc.compute(*batch(*structures))
            np.testing.assert_array_equal(got, np.vstack(fresh[k]))


def test_memo_changes_only_with_basis_values():
    """Two GTO bases differing in the last bit of one exponent give different results."""
    s = diamond_si()
    o1 = make_options([14], r_cut=3.0, n_max=3, l_max=2, compression=1)
    o2 = make_options([14], r_cut=3.0, n_max=3, l_max=2, compression=1)
    alphas = list(o2.alphas)
    alphas[0] = float(np.nextafter(alphas[0], np.inf) * 1.5)
    o2.alphas = alphas
    pair = [diamond_si(), diamond_si()]
    r1 = dc.SoapCalculator(o1).compute(*batch(*pair))
    r2 = dc.SoapCalculator(o2).compute(*batch(*pair))
    np.testing.assert_array_equal(r2[:8], soap(o2, s))
    assert not np.array_equal(r1, r2)


@pytest.mark.parametrize("cap", [64, 1], ids=["cap-64", "cap-1"])
@pytest.mark.parametrize("basis", BASES)
def test_memo_stays_bounded_with_ever_new_distances(basis, cap):
    """Jittered structures have new distances every call, as in molecular dynamics:
    the memo never holds more than its bound and the rows stay exact."""
    import _descriptor_cpp_testing as t
    species = [13, 26, 28, 29]
    o = make_options(species, r_cut=3.0, n_max=3, l_max=3, basis=basis, compression=1)
    for step in range(3):
        frames = [random_alloy(n_cells=1, seed=100 + 10 * step + k, jitter=0.1) for k in range(3)]
        rows, sizes = t.soap_compute_with_memo_cap(o, *batch(*frames), cap)
        entries, bound = sizes[:2] if basis == "gto" else sizes[2:]
        assert bound == cap and 0 < entries <= cap
        np.testing.assert_array_equal(rows, np.vstack([soap(o, f) for f in frames]))


@pytest.mark.parametrize("basis", BASES)
def test_last_bit_distances_get_their_own_memo_entries(basis):
    """Dimers whose distances differ in the last bits: the batch, whose memo is shared
    by the structures, gives the rows of separate fresh computations."""
    d = 2.3456789
    frames = []
    for k in range(4):
        x = d
        for _ in range(k):
            x = np.nextafter(x, np.inf)
        frames.append(isolated_cell([[0.0, 0.0, 0.0], [x, 0.0, 0.0]], [8, 8]))
    for flags in (dict(compression=1), dict(inner_average=True)):
        o = make_options([8], r_cut=3.5, n_max=3, l_max=3, basis=basis, **flags)
        rows = soap(o, *frames)
        singles = np.vstack([soap(o, f) for f in frames])
        np.testing.assert_array_equal(rows, singles)
        assert len({r.tobytes() for r in singles}) > 1  # the distances do give different rows


@pytest.mark.parametrize("basis", BASES)
def test_single_structure_call_leaves_thread_memo_untouched(basis):
    import _descriptor_cpp_testing as t
    o = make_options([14], r_cut=3.0, n_max=3, l_max=3, basis=basis, compression=1)
    rows, sizes = t.soap_compute_with_memo_cap(o, *batch(diamond_si()), 1000)
    assert sizes[0] == 0 and sizes[2] == 0
    np.testing.assert_array_equal(rows, soap(o, diamond_si()))
    rows, sizes = t.soap_compute_with_memo_cap(o, *batch(diamond_si(), diamond_si()), 1000)
    assert (sizes[0] if basis == "gto" else sizes[2]) > 0


def random_gas(n_atoms, edge, seed):
    """One species at random positions in a cubic cell: no two distances alike."""
    rng = np.random.default_rng(seed)
    return Structure(np.full(n_atoms, 14, np.int32), rng.random((n_atoms, 3)) * edge, np.eye(3) * edge)


def gto_coefficients_by_pairs(o, structure):
    """c[atom, n', lm] of one species from the closed form of the GTO integral over every
    neighbour image within the cutoff (the centre itself included):
    pi^1.5 sum_n beta_l[n', n] a^l (a + alpha)^-(l + 3/2) exp(-a alpha r^2 / (a + alpha)) r^l Y_lm."""
    from conftest import brute_force_pairs
    L, n = o.l_max + 1, o.n_max
    a = 1.0 / (2.0 * o.sigma ** 2)
    alphas = np.asarray(o.alphas).reshape(L, n)
    betas = np.asarray(o.betas).reshape(L, n, n)
    pairs = brute_force_pairs(structure, o.r_cut + o.sigma * REACH)
    centres = np.array([key[0] for key in pairs])
    d = np.array(list(pairs.values()))
    r = np.linalg.norm(d, axis=1)
    y = real_spherical_harmonics(o.l_max, d / np.where(r > 0, r, 1.0)[:, None])
    out = np.zeros((len(structure), n, L * L))
    for l in range(L):
        sl = slice(l * l, (l + 1) * (l + 1))
        g = a * alphas[l] / (a + alphas[l])
        prim = a ** l * (a + alphas[l]) ** -(l + 1.5) * np.exp(-np.outer(r * r, g))  # (pairs, n)
        radial = np.pi ** 1.5 * (prim @ betas[l].T) * (r ** l)[:, None]
        for lm in range(l * l, (l + 1) * (l + 1)):
            np.add.at(out[:, :, lm], centres, radial * y[:, lm][:, None])
    return out


def test_gto_memo_given_up_within_a_structure_changes_no_row():
    """Random positions repeat no distance: after its first few thousand lookups the memo
    is left for direct radial values. Rows that use the memo (mode 1, averages) agree with
    those that never do (mode 0 of one species, bit for bit) and with a closed-form
    reference of the coefficients."""
    import _descriptor_cpp_testing as t
    gases = [random_gas(256, 14.5, seed) for seed in (1, 2)]
    kw = dict(r_cut=4.0, n_max=4, l_max=4, sigma=0.5)
    per_atom = soap(make_options([14], **kw), *gases)  # mode 0: no memo
    rows, (lookups, hits, given_up) = t.soap_compute_gto_memo_use(make_options([14], compression=1, **kw),
                                                                  *batch(*gases))
    assert given_up and lookups == 4096 and 4 * hits < lookups  # the memo was tried, then left
    np.testing.assert_array_equal(rows, per_atom)
    outer = soap(make_options([14], compression=1, outer_average=True, **kw), gases[1])
    assert_rows_close(outer, per_atom[256:].mean(axis=0, keepdims=True), rtol=1e-13)
    coefficients = gto_coefficients_by_pairs(make_options([14], **kw), gases[1])
    assert_rows_close(per_atom[256:], np.array([power_spectrum(c[None], 4, 4) for c in coefficients]), rtol=1e-10)
    # new distances, as the thread's memo keeps those of the calls above; mode 1 of one
    # species averages the same coefficients as mode 0, which takes no memo at all
    gases = [random_gas(256, 14.5, seed) for seed in (3, 4)]
    o = make_options([14], compression=1, inner_average=True, **kw)
    inner, (_, _, given_up) = t.soap_compute_gto_memo_use(o, *batch(*gases))
    assert given_up
    np.testing.assert_array_equal(inner[1], soap(o, gases[1])[0])
    np.testing.assert_array_equal(inner[1], soap(make_options([14], inner_average=True, **kw), gases[1])[0])
    coefficients = gto_coefficients_by_pairs(o, gases[1])
    assert_rows_close(inner[1:], power_spectrum(coefficients.mean(axis=0)[None], 4, 4)[None], rtol=1e-10)


@pytest.mark.parametrize("structures", [lambda: [random_gas(64, 9.1, seed) for seed in (5, 6)],
                                        lambda: [diamond_si(), diamond_si()]], ids=["gas", "crystal"])
def test_mode0_inner_average_forms_radial_values_as_its_per_atom_rows(structures):
    """The inner average expands every centre as the per-atom rows do and only forms one
    spectrum instead of one per atom, so it costs no more than they: in mode 0 neither
    looks up or fills the GTO memo, where distances never repeat (a gas) nor where they
    do (a crystal). Mode 1 on the same batch does use the memo, so the counters see it."""
    import _descriptor_cpp_testing as t
    arrays = batch(*structures())
    kw = dict(r_cut=4.0, n_max=4, l_max=4, sigma=0.5)
    for flags, uses_memo in [(dict(), False), (dict(inner_average=True), False), (dict(compression=1), True)]:
        o = make_options([14], **kw, **flags)
        _, (lookups, _, _) = t.soap_compute_gto_memo_use(o, *arrays)
        _, (entries, _, _, _) = t.soap_compute_with_memo_cap(o, *arrays, 1 << 14)
        assert (lookups > 0, entries > 0) == (uses_memo, uses_memo), flags


@pytest.mark.parametrize("flags", [dict(compression=c) for c in range(4)] + [dict(inner_average=True),
                                                                             dict(outer_average=True)],
                         ids=["mode0", "mode1", "mode2", "mode3", "inner", "outer"])
@pytest.mark.parametrize("basis", BASES)
def test_plain_and_avx2_kernels_give_the_same_bits(basis, flags):
    import _descriptor_cpp_testing as t
    if not t.avx2_supported():
        pytest.skip("this machine has no AVX2")
    species = [13, 26, 28, 29]
    structures = [random_alloy(n_cells=2), random_alloy(n_cells=1, seed=3, jitter=0.2)]
    # fifteen radial functions: tiles of eight and four, and the last three
    calc = dc.SoapCalculator(make_options(species, r_cut=3.5, n_max=15, l_max=5, basis=basis, **flags))
    previous = t.set_vector_isa("plain")
    try:
        plain = calc.compute(*batch(*structures))
        t.set_vector_isa("avx2")
        avx2 = calc.compute(*batch(*structures))
    finally:
        t.set_vector_isa(previous)
    np.testing.assert_array_equal(plain, avx2)


@pytest.mark.parametrize("basis", BASES)
def test_highest_degree_rotation_invariant(basis):
    s = triclinic()
    o = make_options([1, 6, 8], r_cut=3.0, n_max=2, l_max=20, sigma=0.5, basis=basis, compression=1)
    ref = soap(o, s)
    assert np.all(np.isfinite(ref)) and np.abs(ref[:, -3:]).max() > 0
    assert_rows_close(soap(o, rotated(s, rotation_matrix(11))), ref)


@pytest.mark.parametrize("num_threads", [0, 1, 4])
def test_num_threads_option_changes_nothing(num_threads):
    s = rocksalt_nacl()
    base = soap(make_options([11, 17], r_cut=3.0, n_max=3, l_max=3), s)
    o = make_options([11, 17], r_cut=3.0, n_max=3, l_max=3, num_threads=num_threads)
    np.testing.assert_array_equal(soap(o, s), base)
    np.testing.assert_array_equal(soap(o, s, s)[:8], base)
