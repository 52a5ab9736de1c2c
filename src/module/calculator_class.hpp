// The members every calculator class shares in Python: `feature_count`,
// `species`, `close`, `closed` and `compute`.
#pragma once

#include <utility>

#include "module/frame.hpp"

namespace quorvel::bind {

// The compute of a calculator with one row of feature_count() values per
// atom: the batch converted, the output created (left uncleared: the
// calculator writes every row), the calculator run without the interpreter lock.
template <class Calculator>
py::array_t<double> compute_atom_rows(const Calculator& calculator, const Int32Array& numbers,
                                      const Float64Array& positions, const Float64Array& cells,
                                      const Int32Array& pbc, const Int64Array& offsets, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    auto out = new_output(call.batch().n_atoms, calculator.feature_count(), false);
    double* dst = out.mutable_data();
    without_gil([&] { calculator.compute(call.batch(), call.control(), dst); });
    return out;
}

// Binds the shared members on `cls`, with the class's own read-only
// properties (`properties(cls)`) between `species` and `close`, where the
// registration table puts them; `compute` takes (numbers, positions, cells,
// pbc, offsets, control=None) and then the keywords in `extra`.
template <class Calculator, class Properties, class Compute, class... Extra>
py::class_<Calculator>& bind_calculator_members_with(py::class_<Calculator>& cls, Properties&& properties,
                                                     Compute&& compute, const Extra&... extra) {
    cls.def_property_readonly("feature_count", [](const Calculator& c) { return c.feature_count(); })
        .def_property_readonly("species", [](const Calculator& c) { return c.species(); });
    properties(cls);
    cls.def("close", [](Calculator& c) { c.close(); })
        .def("closed", [](const Calculator& c) { return c.closed(); })
        .def("compute", std::forward<Compute>(compute), py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none(), extra...);
    return cls;
}

// As above without properties of the class's own.
template <class Calculator, class Compute, class... Extra>
py::class_<Calculator>& bind_calculator_members(py::class_<Calculator>& cls, Compute&& compute,
                                                const Extra&... extra) {
    return bind_calculator_members_with(
        cls, [](py::class_<Calculator>&) {}, std::forward<Compute>(compute), extra...);
}

// As above with the compute of compute_atom_rows.
template <class Calculator>
py::class_<Calculator>& bind_calculator_members(py::class_<Calculator>& cls) {
    return bind_calculator_members(cls, &compute_atom_rows<Calculator>);
}

}  // namespace quorvel::bind
