"""Module entry, registration table, ComputeControl and the batch validators."""

import importlib
import sys
import threading

import numpy as np
import pytest

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from mtp_helpers import mtp_options
from nep_helpers import NepModelSpec
from nep_helpers import options as nep_options
from soap_turbo_helpers import turbo_options
from talvo_mlff_helpers import talvo_options

TABLE_ORDER = [
    "CancelledError", "ComputeControl",
    "build_neighbor_graph", "compute_coulomb_matrix", "compute_matrix", "compute_mbtr", "compute_ead",
    "compute_pyxtal", "compute_featomic_atomic_composition", "compute_featomic_sorted_distances",
    "compute_featomic_neighbor_list", "compute_featomic_spherical", "compute_featomic_spherical_by_pair",
    "SoapCalculator", "SoapTurboCalculator", "AcsfCalculator", "TALVOMlffCalculator", "MtpCalculator",
    "NepCalculator",
    "SoapOptions", "TALVOMlffOptions", "SoapTurboOptions", "AcsfOptions", "MtpOptions", "NepOptions",
]


def test_docstring():
    assert dc.__doc__ == "Quorvel periodic SOAP and ACSF CPU descriptors"


def test_registration_order():
    public = [name for name in vars(dc) if not name.startswith("_")]
    assert set(public) <= set(TABLE_ORDER)
    assert public == [name for name in TABLE_ORDER if name in public]
    assert public[:3] == ["CancelledError", "ComputeControl", "build_neighbor_graph"]


def test_no_docstrings_but_the_modules():
    for name in vars(dc):
        if name.startswith("_") or name == "CancelledError":
            continue
        obj = getattr(dc, name)
        doc = obj.__doc__ or ""
        # pybind11 puts the generated signature into function docstrings; nothing else.
        assert all(line.startswith(name) or not line.strip() for line in doc.splitlines()), name


def test_reimport_returns_the_same_module():
    classes = dc.ComputeControl, dc.CancelledError
    del sys.modules["_descriptor_cpp"]
    again = importlib.import_module("_descriptor_cpp")
    assert again is dc
    assert (again.ComputeControl, again.CancelledError) == classes
    assert importlib.reload(dc) is dc


def test_cancelled_error_class():
    err = dc.CancelledError
    assert err.__name__ == "CancelledError"
    assert err.__module__ == dc.__name__
    assert issubclass(err, Exception) and not issubclass(err, RuntimeError)


def test_compute_control_members():
    c = dc.ComputeControl()
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 0)
    c.cancel()
    assert c.cancelled()
    c.reset(5)
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 5)
    with pytest.raises(TypeError):
        c.reset(total=3)
    with pytest.raises(TypeError):
        c.reset(1.5)
    with pytest.raises(AttributeError):
        c.extra = 1


def test_compute_control_from_several_threads():
    c = dc.ComputeControl()
    barrier = threading.Barrier(4)

    def hammer(k):
        barrier.wait()
        for i in range(2000):
            c.cancel() if (i + k) % 2 else c.reset(i)
            c.cancelled(), c.completed(), c.total()

    threads = [threading.Thread(target=hammer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    c.reset(7)
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 7)


def test_array_conversion():
    cell = np.eye(3) * 10.0
    a = dc.build_neighbor_graph(np.array([1.9]), [[0, 0, 0]], cell.tolist(), np.array([1.0, 1, 1]), 3)
    b = dc.build_neighbor_graph(np.array([1], np.int32), np.zeros((1, 3)), np.asfortranarray(cell), [1, 1, 1], 3.0)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    with pytest.raises(TypeError):
        dc.build_neighbor_graph([[1, 2], [3]], np.zeros((1, 3)), cell, [1, 1, 1], 3.0)
    with pytest.raises(TypeError):
        dc.build_neighbor_graph([1], np.zeros((1, 3)), cell, [1, 1, 1], "3")


def arrays(numbers, positions, cells, pbc, offsets):
    return (np.asarray(numbers, np.int32), np.asarray(positions, float).reshape(-1, 3),
            np.asarray(cells, float).reshape(-1, 3, 3), np.asarray(pbc, np.int32).reshape(-1, 3),
            np.asarray(offsets, np.int64))


CUBE = np.eye(3) * 5.0
NAN = float("nan")

# (id, arrays, message of validate_structure_batch, message of validate_periodic_batch)
VALIDATION_CASES = [
    ("flags-before-offsets", arrays([1, 1], [[0, 0, 0]] * 2, [CUBE], [[0, 1, 1]], [0, 3]),
     "only fully periodic structures are supported", "offsets do not describe the flattened arrays"),
    ("non-monotonic", arrays([1], [[0, 0, 0]], [CUBE, CUBE], [[1, 1, 1]] * 2, [0, 2, 1]),
     "offsets must be monotonic", "offsets must be monotonic"),
    ("nan-then-zero", arrays([6, 0], [[NAN, 0, 0], [0, 0, 0]], [CUBE], [[1, 1, 1]], [0, 2]),
     "positions must be finite", "positions must be finite"),
    ("zero-then-nan", arrays([0, 6], [[0, 0, 0], [NAN, 0, 0]], [CUBE], [[1, 1, 1]], [0, 2]),
     "positions must be finite", "atomic numbers must be positive"),
    # Within one atom the periodic validator looks at the number before the coordinates.
    ("zero-and-nan-in-one-atom", arrays([0], [[0, 0, NAN]], [CUBE], [[1, 1, 1]], [0, 1]),
     "positions must be finite", "atomic numbers must be positive"),
    ("nan-cell", arrays([1], [[0, 0, 0]], [np.full((3, 3), NAN)], [[1, 1, 1]], [0, 1]),
     "cell matrix is singular", "cell matrix is singular"),
    ("no-structures-with-atoms", arrays([1, 1], [[0, 0, 0]] * 2, np.zeros((0, 3, 3)), np.zeros((0, 3)), [0]),
     "offsets do not describe the flattened arrays", "offsets do not describe the flattened arrays"),
    ("offsets-start", arrays([1], [[0, 0, 0]], [CUBE], [[1, 1, 1]], [1, 1]),
     "offsets do not describe the flattened arrays", "offsets do not describe the flattened arrays"),
]


@pytest.mark.parametrize("batch, structure_message, periodic_message", [c[1:] for c in VALIDATION_CASES],
                         ids=[c[0] for c in VALIDATION_CASES])
def test_validators_and_their_orders(batch, structure_message, periodic_message):
    with pytest.raises(ValueError, match=f"^{structure_message}$"):
        dct.validate_structure_batch(*batch)
    with pytest.raises(ValueError, match=f"^{periodic_message}$"):
        dct.validate_periodic_batch(*batch)


def test_large_batch_copied_whole():
    # Batches this large are copied with the interpreter lock released: every
    # atom still arrives, and the checks still see the last one.
    rng = np.random.default_rng(5)
    n = 9000
    numbers = rng.choice([1, 8, 26], n).astype(np.int32)
    positions = rng.uniform(0.0, 10.0, (n, 3))
    cells = np.array([np.eye(3) * 10.0] * 3)
    pbc = np.ones((3, 3), np.int32)
    offsets = np.array([0, 4000, 4001, n], np.int64)
    counts = dc.compute_featomic_atomic_composition(numbers, positions, cells, pbc, offsets, species=[1, 8, 26])
    expected = [np.bincount(np.searchsorted([1, 8, 26], numbers[a:b]), minlength=3)
                for a, b in zip(offsets[:-1], offsets[1:])]
    np.testing.assert_array_equal(counts, expected)
    positions[-1, 2] = np.nan
    with pytest.raises(ValueError, match="^positions must be finite$"):
        dct.validate_structure_batch(numbers, positions, cells, pbc, offsets)


def test_determinant_threshold():
    tiny = np.diag([1e-14, 1.0, 1.0])
    dct.validate_structure_batch(*arrays([1], [[0, 0, 0]], [tiny], [[1, 1, 1]], [0, 1]))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        dct.validate_periodic_batch(*arrays([1], [[0, 0, 0]], [np.diag([0.99e-14, 1, 1])], [[1, 1, 1]], [0, 1]))


def test_empty_batch_passes_everything():
    empty = arrays([], np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3)), [0])
    for check in (dct.validate_structure_batch, dct.validate_periodic_batch, dct.check_batch_invariant):
        check(*empty)
    dct.validate_batch_species(*empty, [1, 2])


@pytest.mark.parametrize(
    "batch, message",
    [
        (arrays([1, 1], [[0, 0, 0]] * 2, np.zeros((0, 3, 3)), np.zeros((0, 3)), [0]),
         "offsets do not describe the flattened arrays"),
        (arrays([1, 1], [[0, 0, 0]] * 2, [CUBE] * 2, [[0, 0, 0]] * 2, [0, 3, 2]), "offsets must be monotonic"),
    ],
    ids=["atoms-without-structures", "non-monotonic"],
)
def test_batch_invariant(batch, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        dct.check_batch_invariant(*batch)


def test_batch_invariant_ignores_everything_else():
    dct.check_batch_invariant(*arrays([0], [[NAN, 0, 0]], [np.zeros((3, 3))], [[0, 0, 0]], [0, 1]))


@pytest.mark.parametrize(
    "numbers, species, message",
    [
        ([], [6, 1, 6], "species must not contain duplicates"),
        ([8], [], "batch contains an atomic number outside calculator species"),
        ([0], [], "atomic numbers must be positive"),
        ([99, 0], [1], "batch contains an atomic number outside calculator species"),
    ],
    ids=["duplicates", "outside", "zero", "outside-first"],
)
def test_species_check(numbers, species, message):
    n = len(numbers)
    batch = arrays(numbers, np.zeros((n, 3)), [CUBE], [[1, 1, 1]], [0, n])
    with pytest.raises(ValueError, match=f"^{message}$"):
        dct.validate_batch_species(*batch, species)


@pytest.mark.parametrize(
    "args, message",
    [
        (([1], np.zeros((1, 3)), [CUBE], [[1, 1, 1]], np.zeros(0)), "invalid StructureBatch array shapes"),
        ((np.ones((1, 1)), np.zeros((1, 3)), [CUBE], [[1, 1, 1]], [0, 1]), "invalid StructureBatch array shapes"),
        (([1], np.zeros((1, 4)), [CUBE], [[1, 1, 1]], [0, 1]), "invalid StructureBatch array shapes"),
        (([1], np.zeros((1, 3)), [CUBE] * 3, [[1, 1, 1]] * 3, [0, 1, 1]),
         "StructureBatch arrays have inconsistent lengths"),
    ],
    ids=["no-offsets", "numbers-2d", "positions-4-columns", "three-cells"],
)
def test_batch_shapes(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        dct.validate_structure_batch(*args)


def test_numpy_is_imported_at_the_first_conversion():
    import subprocess

    code = ("import sys, _descriptor_cpp as d; assert 'numpy' not in sys.modules; "
            "d.build_neighbor_graph([1], [[0, 0, 0]], [[5, 0, 0], [0, 5, 0], [0, 0, 5]], [1, 1, 1], 2.0); "
            "assert 'numpy' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


# ------------------------------------------------------------------ periodic flags
# Every cell is periodic in all three directions: the neighbour graph and the
# featomic functions never read the flags, everything else refuses other values.


def _diamond():
    a = 5.43
    fcc = np.array([(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)])
    return np.full(8, 14, np.int32), np.vstack([fcc, fcc + 0.25]) * a, np.eye(3) * a


def test_neighbor_graph_never_reads_the_flags():
    numbers, positions, cell = _diamond()
    periodic = dc.build_neighbor_graph(numbers, positions, cell, [1, 1, 1], 3.0)
    for flags in ([0, 0, 0], [1, 0, 1], [7, -1, 0]):
        for x, y in zip(dc.build_neighbor_graph(numbers, positions, cell, flags, 3.0), periodic):
            np.testing.assert_array_equal(x, y)


def _soap_options():
    o = dc.SoapOptions()
    o.species, o.species_weights, o.r_cut, o.n_max, o.l_max, o.inner_average = [14], [1.0], 3.0, 2, 2, False
    o.alphas, o.betas = [1.0, 2.0] * 3, [1.0, 0.0, 0.0, 1.0] * 3
    return o


def _acsf_options():
    o = dc.AcsfOptions()
    o.species, o.r_cut = [14], 3.0
    return o


def _nep_model(directory):
    return NepModelSpec(elements=("Si",), n_max=(2, 2), basis_size=(3, 3), l_max=2, flags=(0, 0)).write(directory)


# name: (run(batch, tmp_path), whether the flags are ignored)
BATCH_FUNCTIONS = {
    "soap": (lambda b, _: dc.SoapCalculator(_soap_options()).compute(*b), False),
    "acsf": (lambda b, _: dc.AcsfCalculator(_acsf_options()).compute(*b), False),
    "talvo-mlff": (lambda b, _: dc.TALVOMlffCalculator(talvo_options([14])).compute(*b), False),
    "mtp": (lambda b, _: dc.MtpCalculator(mtp_options([14])).compute(*b), False),
    "nep": (lambda b, tmp: dc.NepCalculator(nep_options(_nep_model(tmp))).compute(*b), True),
    "soap-turbo": (lambda b, _: dc.SoapTurboCalculator(turbo_options(species=(14,))).compute(*b), True),
    "coulomb-matrix": (lambda b, _: dc.compute_coulomb_matrix(*b, 8, "none"), False),
    "matrix": (lambda b, _: dc.compute_matrix(*b, 8, "none", kind=0), False),
    "mbtr": (lambda b, _: dc.compute_mbtr(*b, species=[14]), False),
    "ead": (lambda b, _: dc.compute_ead(*b, eta=[1.0], rs=[1.0]), False),
    "pyxtal": (lambda b, _: dc.compute_pyxtal(*b), False),
    "featomic-composition": (lambda b, _: dc.compute_featomic_atomic_composition(*b, species=[14]), True),
    "featomic-sorted-distances": (lambda b, _: dc.compute_featomic_sorted_distances(*b, species=[14], cutoff=3.0,
                                                                                   max_neighbors=4), True),
    "featomic-neighbor-list": (lambda b, _: dc.compute_featomic_neighbor_list(*b, cutoff=3.0), True),
    "featomic-spherical": (lambda b, _: dc.compute_featomic_spherical(*b, species=[14], max_radial=2, max_angular=2),
                           True),
    "featomic-by-pair": (lambda b, _: dc.compute_featomic_spherical_by_pair(*b, species=[14], max_radial=2,
                                                                           max_angular=2), True),
}


@pytest.mark.parametrize("function", sorted(BATCH_FUNCTIONS))
def test_flags_other_than_periodic(function, tmp_path):
    function, flags_ignored = BATCH_FUNCTIONS[function]
    run = lambda b: function(b, tmp_path)  # noqa: E731
    numbers, positions, cell = _diamond()
    periodic = arrays(numbers, positions, [cell], [[1, 1, 1]], [0, 8])
    slab = arrays(numbers, positions, [cell], [[1, 1, 0]], [0, 8])
    if flags_ignored:
        expected = run(periodic)
        got = run(slab)
        for x, y in zip(got if isinstance(got, tuple) else [got], expected if isinstance(expected, tuple) else [expected]):
            np.testing.assert_array_equal(x, y)
    else:
        with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
            run(slab)


# --- model files are read with the interpreter lock released ------------------------------------------
# The file is a FIFO: its reader waits until a writer opens it, and the writer is another Python thread.
# The load can only finish when that thread runs while the constructor reads, so a constructor that kept
# the interpreter lock would never return. It runs in a child process, which the timeout ends in that case.

_LOAD_FROM_FIFO = r"""
import os, sys, tempfile, threading
import _descriptor_cpp as dc
kind, text = sys.argv[1], sys.stdin.read()
path = os.path.join(tempfile.mkdtemp(), "model")
os.mkfifo(path)
def writer():
    with open(path, "w") as f:
        f.write(text)
threading.Thread(target=writer, daemon=True).start()
o = dc.NepOptions() if kind == "nep" else dc.MtpOptions()
if kind == "nep":
    o.model_path = path
else:
    o.species, o.potential_path = [14], path
calc = dc.NepCalculator(o) if kind == "nep" else dc.MtpCalculator(o)
print(calc.feature_count)
"""


def _model_texts():
    from mlip4_helpers import potential_text
    from mtp_helpers import invariant_recipe, mlip2_text, random_coeffs

    basic, times, mapping = invariant_recipe(1)
    return {
        "nep": NepModelSpec().text(),
        "mlip2": mlip2_text(1, 1.0, 5.0, random_coeffs(1, 1, 3), basic, times, mapping),
        "mlip4": potential_text([[0, 0], [0, 1, 1, 1, 1, 1]]),
    }


@pytest.mark.skipif(not hasattr(__import__("os"), "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("kind", ["nep", "mlip2", "mlip4"])
def test_model_files_are_read_without_the_interpreter_lock(kind):
    import os
    import subprocess

    text = _model_texts()[kind]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _LOAD_FROM_FIFO, "nep" if kind == "nep" else "mtp"], input=text,
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) > 0
