"""Special functions behind SOAP: real solid harmonics and the scaled modified
spherical Bessel functions of the polynomial basis."""

import mpmath
import numpy as np
import pytest
from scipy.special import spherical_in

import _descriptor_cpp_testing as t
from soap_helpers import gauss_legendre, real_spherical_harmonics

ULP = np.finfo(float).eps
HARMONIC_RTOL = 1e-12  # relative to the largest |Y| of the same degree
BESSEL_ULPS = 12  # the downward recurrence gathers up to about ten ulps by degree 20


def test_low_degree_closed_forms():
    rng = np.random.default_rng(1)
    v = rng.normal(size=(20, 3)) * 2.0
    x, y, z = v.T
    r2 = x * x + y * y + z * z
    h = t.soap_solid_harmonics(v, 4)
    expected = {
        0: 0.28209479177387814 * np.ones_like(x),
        1: -0.48860251190292003 * x,
        2: 0.4886025119029199 * z,
        3: -0.48860251190292003 * y,
        4: 0.5462742152960398 * (x * x - y * y),
        5: -1.0925484305920792 * x * z,
        6: 0.31539156525252005 * (3 * z * z - r2),
        7: -1.0925484305920792 * y * z,
        8: 1.0925484305920796 * x * y,
        9: -0.5900435899266433 * (x ** 3 - 3 * x * y * y),
        12: 0.3731763325901154 * z * (5 * z * z - 3 * r2),
        20: 0.10578554691520431 * (35 * z ** 4 - 30 * z * z * r2 + 3 * r2 * r2),
    }
    for index, value in expected.items():
        np.testing.assert_allclose(h[:, index], value, rtol=1e-13, atol=1e-13 * r2.max() ** 2, err_msg=str(index))


@pytest.mark.parametrize("many", [False, True], ids=["one-by-one", "all-pairs"])
@pytest.mark.parametrize("l_max", [0, 1, 2, 5, 6, 9, 12, 20])
@pytest.mark.parametrize("scale", [0.3, 1.0, 7.5], ids=["short", "unit", "long"])
def test_solid_harmonics_against_scipy(l_max, scale, many):
    rng = np.random.default_rng(l_max)
    v = rng.normal(size=(40, 3))
    v = np.vstack([v, [[0, 0, 1.0], [0, 0, -2.0], [1e-9, 0, 1.0], [3.0, 0, 0], [0, -1.0, 0]]])
    v = scale * v
    r = np.linalg.norm(v, axis=1)
    h = t.soap_solid_harmonics(v, l_max, many)
    y = real_spherical_harmonics(l_max, v)
    for l in range(l_max + 1):
        block = slice(l * l, (l + 1) * (l + 1))
        ours = h[:, block] / r[:, None] ** l
        bound = np.abs(y[:, block]).max()
        np.testing.assert_allclose(ours, y[:, block], rtol=0, atol=HARMONIC_RTOL * bound, err_msg=f"l={l}")


@pytest.mark.parametrize("many", [False, True], ids=["one-by-one", "all-pairs"])
@pytest.mark.parametrize("l_max", [0, 3, 20])
def test_zero_vector_has_only_the_constant(l_max, many):
    h = t.soap_solid_harmonics(np.zeros((3, 3)), l_max, many)
    assert np.all(h[:, 0] == 0.28209479177387814)
    assert np.all(h[:, 1:] == 0.0)


def test_harmonics_orthonormal_on_sphere():
    # Gauss-Legendre in cos(theta) times uniform phi integrates products up to l = 20 exactly.
    l_max = 20
    x, w = gauss_legendre(2 * l_max + 2)
    phi = np.arange(4 * l_max + 4) * (2 * np.pi / (4 * l_max + 4))
    ct, ph = np.meshgrid(x, phi, indexing="ij")
    st = np.sqrt(1 - ct ** 2)
    dirs = np.stack([st * np.cos(ph), st * np.sin(ph), ct], axis=-1).reshape(-1, 3)
    weights = (w[:, None] * np.full(len(phi), 2 * np.pi / len(phi))[None, :]).ravel()
    h = t.soap_solid_harmonics(dirs, l_max, True)
    gram = (h * weights[:, None]).T @ h
    np.testing.assert_allclose(gram, np.eye(gram.shape[0]), atol=1e-12)


def reference_scaled_in(x, l):
    x = mpmath.mpf(x)
    if x == 0:
        return 1.0 if l == 0 else 0.0
    return float(mpmath.exp(-x) * mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + mpmath.mpf(1) / 2, x))


ARGUMENTS = np.concatenate([[0.0, 1e-300, 1e-12, 1e-6, 0.1, 0.4999, 0.5, 0.5001], np.geomspace(0.7, 5e3, 45),
                            # a dense sorted stretch, as a radial grid gives: runs share one recurrence
                            np.linspace(0.45, 6.0, 24), np.linspace(30.0, 450.0, 24)])


@pytest.mark.parametrize("many", [False, True], ids=["one-by-one", "runs"])
@pytest.mark.parametrize("l_max", [0, 1, 2, 6, 9, 12, 20])
def test_scaled_bessel_to_a_few_ulps(l_max, many):
    mpmath.mp.dps = 40
    ours = t.scaled_spherical_in(ARGUMENTS, l_max, many)
    for i, x in enumerate(ARGUMENTS):
        for l in range(l_max + 1):
            ref = reference_scaled_in(x, l)
            if ref < 1e-290:  # subnormal range: absolute agreement is all there is
                assert abs(ours[i, l] - ref) < 1e-300
                continue
            assert abs(ours[i, l] - ref) <= BESSEL_ULPS * ULP * ref, (x, l, ours[i, l], ref)


def test_scaled_bessel_matches_scipy_where_unscaled_is_finite():
    x = np.linspace(0.0, 300.0, 3001)
    ours = t.scaled_spherical_in(x, 20)
    for l in range(21):
        ref = np.exp(-x) * spherical_in(l, x)
        np.testing.assert_allclose(ours[:, l], ref, rtol=1e-11, atol=1e-300, err_msg=f"l={l}")


def test_scaled_bessel_bounded_and_decreasing_in_l():
    x = np.geomspace(1e-3, 1e6, 200)
    v = t.scaled_spherical_in(x, 20)
    assert np.all(np.isfinite(v)) and np.all(v >= 0) and np.all(v <= 1)
    assert np.all(np.diff(v, axis=1) <= 0)


# ------------------------------------------------------- vector exponential

def exp_arguments():
    rng = np.random.default_rng(4)
    return np.concatenate([rng.uniform(-700, 700, 2000), rng.uniform(-40, 1, 2000), [-700.0, 700.0, 0.0, -0.0],
                           np.log(2.0) * np.arange(-5, 6) / 64.0])


def test_vector_exp_within_two_ulps_of_mpmath():
    y = exp_arguments()
    got = t.vector_exp(y)
    ref = np.array([float(mpmath.exp(mpmath.mpf(v))) for v in y])
    assert np.all(np.abs(got - ref) <= 2 * ULP * ref)


def test_each_value_depends_on_its_own_argument_alone():
    """exp_each gives every argument the bits exp_many gives it among arguments all in
    range, wherever it stands and whatever lies around it (outside the range: std::exp)."""
    y = exp_arguments()
    alone = np.array([t.vector_exp(np.array([v]))[0] for v in y[:200]])
    np.testing.assert_array_equal(alone, t.vector_exp(y[:200]))
    np.testing.assert_array_equal(t.vector_exp(y), t.vector_exp(y, each=False))
    mixed = y.copy()
    mixed[::7] = -800.0
    mixed[2::13] = 750.0
    mixed[3::11] = np.nan
    mixed[4::17] = -np.inf
    got = t.vector_exp(mixed)
    inside = np.abs(mixed) <= 700
    np.testing.assert_array_equal(got[inside], t.vector_exp(y)[inside])
    outside = ~inside & ~np.isnan(mixed)
    with np.errstate(over="ignore"):
        np.testing.assert_array_equal(got[outside], np.exp(mixed[outside]))
    assert np.all(np.isnan(got[np.isnan(mixed)]))
    for count in range(1, 20):
        np.testing.assert_array_equal(t.vector_exp(mixed[5:5 + count]), got[5:5 + count])


@pytest.fixture
def both_builds():
    """Runs a function under the plain and the AVX2 builds of the kernels; the machine's
    choice is restored afterwards."""
    if not t.avx2_supported():
        pytest.skip("this machine has no AVX2")
    previous = t.set_vector_isa("avx2")

    def run(fn):
        t.set_vector_isa("plain")
        plain = fn()
        t.set_vector_isa("avx2")
        return plain, fn()

    yield run
    t.set_vector_isa(previous)


def test_vector_exp_builds_agree_bit_for_bit(both_builds):
    y = exp_arguments()
    y[::9] = -750.0
    for count in (1, 3, 8, 15, 16, 17, len(y)):
        plain, avx2 = both_builds(lambda: t.vector_exp(y[:count]))
        np.testing.assert_array_equal(plain, avx2)


def test_solid_harmonics_builds_agree_bit_for_bit(both_builds):
    v = np.random.default_rng(8).normal(size=(37, 3)) * 3.0
    plain, avx2 = both_builds(lambda: t.soap_solid_harmonics(v, 12, many=True))
    np.testing.assert_array_equal(plain, avx2)
