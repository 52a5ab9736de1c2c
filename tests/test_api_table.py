"""The whole Python surface of the module, row by row: functions, calculators, option classes.

Every expectation is written out plainly below; the module is read through pybind11's generated
signature text (the first line of `__doc__`), the class dictionaries in definition order
(`vars(cls)`) and default-constructed option objects.
"""

import numpy as np
import pytest

import _descriptor_cpp as dc
from conftest import batch, diamond_si
from nep_helpers import NepModelSpec

REQUIRED = object()

# Batch arguments, first five of every batch computation.
B = [("numbers", "int32 array"), ("positions", "float64 array"), ("cells", "float64 array"),
     ("pbc", "int32 array"), ("offsets", "int64 array")]
CONTROL = ("control", "control", None)

# (function, [(argument, type[, default])...], result type), in registration order.
FUNCTIONS = [
    ("build_neighbor_graph",
     [("numbers", "int32 array"), ("positions", "float64 array"), ("cell", "float64 array"),
      ("pbc", "int32 array"), ("cutoff", "float")], "tuple"),
    ("compute_coulomb_matrix",
     B + [("n_atoms_max", "int64"), ("permutation", "str"), ("exponent", "float", 2.4), CONTROL], "array"),
    ("compute_matrix",
     B + [("n_atoms_max", "int64"), ("permutation", "str"), ("exponent", "float", 2.4), ("kind", "int32", 0),
          ("accuracy", "float", 1e-05), ("w", "float", 1.0), ("r_cut", "float", 0.0), ("g_cut", "float", 0.0),
          ("a", "float", 0.0), CONTROL], "array"),
    ("compute_mbtr",
     B + [("species", "list[int32]"), ("geometry", "int32", 1), ("weighting", "int32", 1),
          ("normalization", "int32", 0), ("grid_min", "float", 0.0), ("grid_max", "float", 6.0),
          ("grid_sigma", "float", 0.1), ("grid_n", "int32", 50), ("normalize_gaussians", "bool", True),
          ("scale", "float", 0.5), ("threshold", "float", 0.001), ("r_cut", "float", 6.0),
          ("sharpness", "float", 2.0), ("local", "bool", False), CONTROL], "array"),
    ("compute_ead",
     B + [("max_degree", "int32", 3), ("cutoff", "float", 6.0), ("eta", "list[float]"), ("rs", "list[float]"),
          CONTROL], "array"),
    ("compute_pyxtal",
     B + [("kind", "int32", 0), ("n_max", "int32", 3), ("l_max", "int32", 3), ("cutoff", "float", 3.5),
          ("alpha", "float", 2.0), ("weight_on", "bool", False), ("normalize_u", "bool", False),
          ("weight_scale", "float", 1.0), ("twojmax", "int32", 3), ("diagonal", "int32", 3), CONTROL,
          ("rfac0", "float", 1.0), ("neighbor_weights", "list[float]", []), ("rmin0", "float", 0.0),
          ("rcutfac", "float", 1.0), ("neighbor_radii", "list[float]", [])], "array"),
    ("compute_featomic_atomic_composition",
     B + [("species", "list[int32]"), ("per_system", "bool", True), CONTROL], "array"),
    ("compute_featomic_sorted_distances",
     B + [("species", "list[int32]"), ("cutoff", "float"), ("max_neighbors", "int32"),
          ("separate_neighbor_types", "bool", True), ("num_threads", "int32", 0), CONTROL], "array"),
    ("compute_featomic_neighbor_list",
     B + [("cutoff", "float"), ("full_neighbor_list", "bool", True), ("self_pairs", "bool", False), CONTROL],
     "tuple"),
    ("compute_featomic_spherical",
     B + [("species", "list[int32]"), ("cutoff", "float", 6.0), ("density_width", "float", 0.3),
          ("max_radial", "int32", 6), ("max_angular", "int32", 4), ("kind", "int32", 0),
          ("k_cutoff", "float", 2.5), ("exponent", "int32", 1), ("radial_radius", "float", 0.0),
          ("num_threads", "int32", 0), CONTROL], "array"),
    ("compute_featomic_spherical_by_pair",
     B + [("species", "list[int32]"), ("cutoff", "float", 6.0), ("density_width", "float", 0.3),
          ("max_radial", "int32", 6), ("max_angular", "int32", 4), ("num_threads", "int32", 0), CONTROL],
     "tuple"),
]

# (class, option class, [(read-only property, result type)...], compute arguments after B)
CALCULATORS = [
    ("SoapCalculator", "SoapOptions", [("feature_count", int), ("species", list)],
     [CONTROL, ("num_threads", "int32", 0), ("inner_average", "bool", True), ("outer_average", "bool", False)]),
    ("SoapTurboCalculator", "SoapTurboOptions", [("feature_count", int), ("species", list)], [CONTROL]),
    ("AcsfCalculator", "AcsfOptions", [("feature_count", int), ("species", list)], [CONTROL]),
    ("TALVOMlffCalculator", "TALVOMlffOptions",
     [("feature_count", int), ("species", list), ("radial_counts", list)], [CONTROL]),
    ("MtpCalculator", "MtpOptions",
     [("feature_count", int), ("species", list), ("official_model", bool), ("official_mlip4", bool),
      ("official_format", str), ("official_alpha_moment_mapping", list), ("official_min_dist", float),
      ("official_max_dist", float), ("official_radial_basis_size", int), ("official_radial_funcs_count", int),
      ("official_radial_basis_type", str)], [CONTROL]),
    ("NepCalculator", "NepOptions",
     [("feature_count", int), ("species", list), ("model_path", str), ("radial_cutoff", float),
      ("angular_cutoff", float), ("n_max_radial", int), ("n_max_angular", int), ("l_max", int)], [CONTROL]),
]

# (class, [(field, type, default)...]) in registration order; defaults as the families define them.
OPTIONS = [
    ("SoapOptions", [
        ("species", "list[int32]", []), ("r_cut", "float", 6.0), ("n_max", "int32", 8), ("l_max", "int32", 6),
        ("sigma", "float", 1.0), ("radial_basis", "int32", 0), ("alphas", "list[float]", []),
        ("betas", "list[float]", []), ("radial_grid", "list[float]", []), ("radial_weights", "list[float]", []),
        ("radial_values", "list[float]", []), ("weighting_function", "int32", 0),
        ("weighting_has_w0", "bool", False), ("weighting_has_function", "bool", False),
        ("weighting_r0", "float", 1.0), ("weighting_c", "float", 1.0), ("weighting_d", "float", 0.0),
        ("weighting_m", "float", 1.0), ("weighting_threshold", "float", 0.01), ("weighting_w0", "float", 1.0),
        ("species_weights", "list[float]", []), ("compression", "int32", 0), ("inner_average", "bool", True),
        ("outer_average", "bool", False), ("num_threads", "int32", 0)]),
    ("TALVOMlffOptions", [
        ("species", "list[int32]", []), ("r_cut", "float", 6.0), ("n_radial", "int32", 8), ("l_max", "int32", 4),
        ("cutoff_function", "int32", 0), ("include_radial", "bool", True), ("include_angular", "bool", True),
        ("normalize_radial", "bool", False), ("normalize_angular", "bool", False),
        ("super_vector", "bool", False), ("radial_weight", "float", 1.0), ("angular_weight", "float", 1.0),
        ("exclude_self_interaction", "bool", True), ("num_threads", "int32", 0)]),
    ("SoapTurboOptions", [
        ("species", "list[int32]", []), ("alpha_max", "list[int32]", []), ("central_species", "list[int32]", []),
        ("atom_sigma_r", "list[float]", []), ("atom_sigma_r_scaling", "list[float]", []),
        ("atom_sigma_t", "list[float]", []), ("atom_sigma_t_scaling", "list[float]", []),
        ("amplitude_scaling", "list[float]", []), ("central_weight", "list[float]", []),
        ("l_max", "int32", 6), ("rcut_hard", "float", 5.0), ("rcut_soft", "float", 5.0), ("nf", "float", 1.0),
        ("radial_enhancement", "int32", 0), ("basis", "int32", 0), ("compression", "str", ""),
        ("num_threads", "int32", 0)]),
    ("AcsfOptions", [
        ("species", "list[int32]", []), ("r_cut", "float", 6.0), ("g2_params", "list[float]", []),
        ("g3_params", "list[float]", []), ("g4_params", "list[float]", []), ("g5_params", "list[float]", []),
        ("n_g2", "int64", 0), ("n_g3", "int64", 0), ("n_g4", "int64", 0), ("n_g5", "int64", 0),
        ("num_threads", "int32", 0)]),
    ("MtpOptions", [
        ("species", "list[int32]", []), ("potential_path", "str", ""), ("min_dist", "float", 0.0),
        ("max_dist", "float", 5.0), ("radial_basis_size", "int32", 4), ("radial_funcs_count", "int32", 1),
        ("max_rank", "int32", 2), ("num_threads", "int32", 0)]),
    ("NepOptions", [("model_path", "str", ""), ("num_threads", "int32", 0)]),
]

# What pybind11 writes into the signature for each kind of argument.
ANNOTATION = {
    "int32": "typing.SupportsInt | typing.SupportsIndex",
    "int64": "typing.SupportsInt | typing.SupportsIndex",
    "float": "typing.SupportsFloat | typing.SupportsIndex",
    "bool": "bool",
    "str": "str",
    "list[int32]": "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]",
    "list[float]": "collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]",
    "int32 array": "typing.Annotated[numpy.typing.ArrayLike, numpy.int32]",
    "int64 array": "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]",
    "float64 array": "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]",
    "control": "_descriptor_cpp.ComputeControl",
}
RESULT = {"array": "numpy.typing.NDArray[numpy.float64]", "tuple": "tuple"}

# Members that pybind11 adds to every class on its own.
BINDING_LAYER = {"__doc__", "__module__", "__dict__", "__weakref__", "_pybind11_conduit_v1_"}


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def signature(obj, name):
    """(parameters as [(name, annotation, default text or REQUIRED)], result annotation) from the
    first line of the generated docstring."""
    line = obj.__doc__.splitlines()[0]
    assert line.startswith(name + "("), line
    inner, result = line[len(name) + 1:].rsplit(") -> ", 1)
    params = []
    for part in split_top_level(inner):
        pname, rest = part.split(": ", 1)
        annotation, _, default = rest.partition(" = ")
        params.append((pname, annotation, default if default else REQUIRED))
    return params, result


def expected_params(rows):
    return [(row[0], ANNOTATION[row[1]], repr(row[2]) if len(row) == 3 else REQUIRED) for row in rows]


def own_members(cls):
    return [name for name in vars(cls) if name not in BINDING_LAYER]


def si_arrays():
    return batch(diamond_si())


# A value of each argument kind that converts; used to fill the arguments not under test.
SAMPLE = {"int32": 1, "int64": 1, "float": 1.0, "bool": True, "str": "sorted_l2", "list[int32]": [14],
          "list[float]": [1.0], "control": None}


def sample_args(rows):
    structure = diamond_si()
    arrays = dict(zip([n for n, _ in B], batch(structure)))
    arrays["cell"] = structure.cell
    arrays["pbc"] = arrays["pbc"][0] if rows[2][0] == "cell" else arrays["pbc"]
    return {row[0]: arrays[row[0]] if row[1].endswith("array") else SAMPLE[row[1]] for row in rows}


# ------------------------------------------------------------------ module functions

@pytest.mark.parametrize("name, rows, result", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_signature(name, rows, result):
    function = getattr(dc, name)
    params, got_result = signature(function, name)
    assert params == expected_params(rows)
    assert got_result == RESULT[result]
    assert "/" not in [p[0] for p in params] and "*" not in [p[0] for p in params]
    # The docstring is the generated signature and nothing else.
    assert [line for line in function.__doc__.splitlines() if line.strip()] == [function.__doc__.splitlines()[0]]


def integer_rows():
    for name, rows, _ in FUNCTIONS:
        for row in rows:
            if row[1] in ("int32", "int64"):
                yield pytest.param(name, rows, row[0], row[1], id=f"{name}-{row[0]}")


@pytest.mark.parametrize("name, rows, argument, kind", list(integer_rows()))
def test_function_integer_width(name, rows, argument, kind):
    function = getattr(dc, name)
    args = sample_args(rows)
    args[argument] = 2 ** 31
    if kind == "int32":
        with pytest.raises(TypeError, match="incompatible function arguments"):
            function(**args)
    else:
        try:
            function(**args)
        except TypeError as error:  # pragma: no cover - reported below
            pytest.fail(f"{argument} refused 2**31 at conversion: {error}")
        except (ValueError, RuntimeError, MemoryError, OverflowError):
            pass
        args[argument] = 2 ** 63
        with pytest.raises(TypeError, match="incompatible function arguments"):
            function(**args)


def test_ead_needs_eta_and_rs():
    arrays = si_arrays()
    with pytest.raises(TypeError):
        dc.compute_ead(*arrays)
    by_keyword = dc.compute_ead(*arrays, eta=[1.0], rs=[0.0])
    by_position = dc.compute_ead(*arrays, 3, 6.0, [1.0], [0.0])
    np.testing.assert_array_equal(by_keyword, by_position)


def test_pyxtal_sixteenth_argument_is_the_control():
    arrays = si_arrays()
    head = [0, 3, 3, 3.5, 2.0, False, False, 1.0, 3, 3]
    with pytest.raises(TypeError):
        dc.compute_pyxtal(*arrays, *head, 1.0)
    by_position = dc.compute_pyxtal(*arrays, *head, None, 1.0, [], 0.0, 1.0, [])
    np.testing.assert_array_equal(by_position, dc.compute_pyxtal(*arrays))


# ------------------------------------------------------------------ ComputeControl

def test_compute_control_members():
    assert own_members(dc.ComputeControl) == ["__init__", "cancel", "cancelled", "completed", "total", "reset"]
    assert dc.ComputeControl.__doc__ is None
    results = {"__init__": "None", "cancel": "None", "cancelled": "bool", "completed": "int", "total": "int",
               "reset": "None"}
    for member, result in results.items():
        params, got = signature(getattr(dc.ComputeControl, member), member)
        assert got == result
        assert [p[0] for p in params] == (["self", "arg0"] if member == "reset" else ["self"])
    c = dc.ComputeControl()
    c.reset(2 ** 40)
    assert c.total() == 2 ** 40
    with pytest.raises(TypeError):
        c.reset(2 ** 63)
    with pytest.raises(TypeError):
        c.reset(arg0=1)


# ------------------------------------------------------------------ calculators

@pytest.fixture(scope="module")
def options_for():
    """Options from which each calculator can be built."""
    def make(option_class, tmp_path):
        o = getattr(dc, option_class)()
        if option_class == "NepOptions":
            o.model_path = NepModelSpec().write(tmp_path)
        else:
            o.species = [14]
        return o
    return make


@pytest.mark.parametrize("cls_name, option_class, properties, compute_rows", CALCULATORS,
                         ids=[c[0] for c in CALCULATORS])
def test_calculator_members(cls_name, option_class, properties, compute_rows, options_for, tmp_path):
    cls = getattr(dc, cls_name)
    assert cls.__module__ == dc.__name__
    assert cls.__doc__ is None
    assert own_members(cls) == ["__init__", *[p for p, _ in properties], "close", "closed", "compute"]

    # The constructor: one positional argument, the options by their native type name.
    params, result = signature(cls.__init__, "__init__")
    assert params == [("self", f"_descriptor_cpp.{cls_name}", REQUIRED),
                      ("arg0", f"quorvel::{option_class}", REQUIRED)]
    assert result == "None"
    options = options_for(option_class, tmp_path)
    for keyword in ("arg0", "options"):
        with pytest.raises(TypeError):
            cls(**{keyword: options})
    calculator = cls(options)

    for prop, kind in properties:
        descriptor = vars(cls)[prop]
        assert isinstance(descriptor, property) and descriptor.fset is None, prop
        assert not descriptor.__doc__, prop
        assert type(getattr(calculator, prop)) is kind, prop
        with pytest.raises(AttributeError):
            setattr(calculator, prop, getattr(calculator, prop))

    for member, result in (("close", "None"), ("closed", "bool")):
        params, got = signature(getattr(cls, member), member)
        assert [p[0] for p in params] == ["self"] and got == result
    params, got = signature(cls.compute, "compute")
    assert params[0] == ("self", f"_descriptor_cpp.{cls_name}", REQUIRED)
    assert params[1:] == expected_params(B + compute_rows)
    assert got == RESULT["array"]
    for member in ("close", "closed", "compute"):
        doc = getattr(cls, member).__doc__
        assert [line for line in doc.splitlines() if line.strip()] == [doc.splitlines()[0]], member

    with pytest.raises(AttributeError):
        calculator.extra = 1


@pytest.mark.parametrize("cls_name, option_class", [(c[0], c[1]) for c in CALCULATORS if c[0] != "NepCalculator"])
def test_calculator_keeps_its_own_options(cls_name, option_class):
    o = getattr(dc, option_class)()
    o.species = [14]
    calculator = getattr(dc, cls_name)(o)
    o.species = [6, 8]
    assert calculator.species == [14]


def test_soap_compute_integer_width():
    o = dc.SoapOptions()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        dc.SoapCalculator(o).compute(*si_arrays(), num_threads=2 ** 31)


def test_mtp_properties_without_a_potential():
    o = dc.MtpOptions()
    o.species = [14]
    c = dc.MtpCalculator(o)
    got = [(name, getattr(c, name)) for name, _ in CALCULATORS[4][2]]
    assert got == [("feature_count", 38), ("species", [14]), ("official_model", False),
                   ("official_mlip4", False), ("official_format", ""), ("official_alpha_moment_mapping", []),
                   ("official_min_dist", 0.0), ("official_max_dist", 0.0), ("official_radial_basis_size", 0),
                   ("official_radial_funcs_count", 0), ("official_radial_basis_type", "")]


# ------------------------------------------------------------------ option classes

@pytest.mark.parametrize("cls_name, rows", OPTIONS, ids=[o[0] for o in OPTIONS])
def test_option_class(cls_name, rows):
    cls = getattr(dc, cls_name)
    assert cls.__module__ == dc.__name__
    assert cls.__doc__ is None
    assert own_members(cls) == ["__init__", *[r[0] for r in rows]]
    params, result = signature(cls.__init__, "__init__")
    assert [p[0] for p in params] == ["self"] and result == "None"
    o = cls()
    defaults = [(name, type(getattr(o, name)), getattr(o, name)) for name, _, _ in rows]
    assert defaults == [(name, type(default), default) for name, _, default in rows]
    for name, _, _ in rows:
        descriptor = vars(cls)[name]
        assert isinstance(descriptor, property) and descriptor.fset is not None, name
        assert not descriptor.__doc__, name
    with pytest.raises(AttributeError):
        o.not_a_field = 1


# (type, a value that is stored and how it reads back, a value refused with TypeError)
ASSIGNMENTS = {
    "int32": (2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31),
    "int64": (2 ** 40, 2 ** 40, 2 ** 63),
    "float": (3, 3.0, "3"),
    "bool": (True, True, "yes"),
    "str": ("path/x", "path/x", 3),
    "list[int32]": ((5, 7), [5, 7], [2 ** 31]),
    "list[float]": ((1, 2.5), [1.0, 2.5], ["a"]),
}


def field_rows():
    for cls_name, rows in OPTIONS:
        for name, kind, default in rows:
            yield pytest.param(cls_name, name, kind, default, id=f"{cls_name}-{name}")


@pytest.mark.parametrize("cls_name, field, kind, default", list(field_rows()))
def test_option_field_conversion(cls_name, field, kind, default):
    o = getattr(dc, cls_name)()
    stored, read_back, refused = ASSIGNMENTS[kind]
    with pytest.raises(TypeError):
        setattr(o, field, refused)
    assert getattr(o, field) == default  # the field keeps its value
    setattr(o, field, stored)
    value = getattr(o, field)
    assert value == read_back and type(value) is type(read_back)
    if kind.startswith("list"):
        value.append(value[0])  # a read gives a new list
        assert getattr(o, field) == read_back
