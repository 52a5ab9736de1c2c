// Registration of compute_ead.
#include <cstdint>
#include <vector>

#include "ead/ead.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

namespace {

// Exposes the embedded atom density computation to Python as compute_ead. The wrapper gathers the
// input arrays and the control in a BatchCall, copies the remaining arguments into EadOptions,
// allocates one row per atom, and then runs the computation without the interpreter lock.
py::array_t<double> embedded_atom_density(const Int32Array& numbers, const Float64Array& positions,
                                          const Float64Array& cells, const Int32Array& pbc,
                                          const Int64Array& offsets, int32_t max_degree, double cutoff,
                                          const std::vector<double>& eta, const std::vector<double>& rs,
                                          ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    ead::EadOptions options;
    options.max_degree = max_degree;
    options.cutoff = cutoff;
    options.eta = eta;
    options.rs = rs;
    // The width is derived from the options, so they must be filled in before this call.
    auto out = new_output(call.batch().n_atoms, ead::ead_width(options));
    double* dst = out.mutable_data();
    without_gil([&] { ead::compute_ead(call.batch(), call.control(), options, dst); });
    return out;
}

}  // namespace

void register_ead(py::module_& m) {
    // eta and rs have no default although they follow defaulted arguments: a caller who omits
    // max_degree or cutoff must pass them by keyword.
    m.def("compute_ead", &embedded_atom_density, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
          py::arg("pbc"), py::arg("offsets"), py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::arg("eta"),
          py::arg("rs"), py::arg("control") = py::none());
}

}  // namespace quorvel::bind
