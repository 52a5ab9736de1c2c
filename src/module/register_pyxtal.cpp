// Registration of compute_pyxtal: the SO(3) power spectrum and the SO(4) and
// SNAP-like bispectra.
#include <cstdint>
#include <utility>
#include <vector>

#include "module/frame.hpp"
#include "module/registry.hpp"
#include "pyxtal/pyxtal_options.hpp"

namespace quorvel::bind {

namespace {

// Exposes the pyxtal descriptors to Python as compute_pyxtal. One options object serves the
// different kinds: the wrapper copies the arguments into it, asks for the feature count to size
// one row per atom, and runs the batch computation without the interpreter lock.
py::array_t<double> pyxtal(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                           const Int32Array& pbc, const Int64Array& offsets, int32_t kind, int32_t n_max,
                           int32_t l_max, double cutoff, double alpha, bool weight_on, bool normalize_u,
                           double weight_scale, int32_t twojmax, int32_t diagonal, ControlPtr control, double rfac0,
                           std::vector<double> neighbor_weights, double rmin0, double rcutfac,
                           std::vector<double> neighbor_radii) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    PyxtalOptions options;
    options.kind = kind;
    options.n_max = n_max;
    options.l_max = l_max;
    options.cutoff = cutoff;
    options.alpha = alpha;
    options.weight_on = weight_on;
    options.normalize_u = normalize_u;
    options.weight_scale = weight_scale;
    options.rfac0 = rfac0;
    options.rmin0 = rmin0;
    options.rcutfac = rcutfac;
    // Both lists are taken by value and moved, which saves a second copy. Read them from options
    // after this point, since the parameters no longer hold their contents.
    options.neighbor_weights = std::move(neighbor_weights);
    options.neighbor_radii = std::move(neighbor_radii);
    options.twojmax = twojmax;
    options.diagonal = diagonal;
    // The feature count is taken from the finished options, and the same options go to the
    // computation, so the row width and the values written to it follow one set of settings.
    auto out = new_output(call.batch().n_atoms, pyxtal_feature_count(options), false);
    double* dst = out.mutable_data();
    without_gil([&] { compute_pyxtal_batch(call.batch(), options, dst, call.control_ptr()); });
    return out;
}

}  // namespace

void register_pyxtal(py::module_& m) {
    // control stands sixteenth, ahead of rfac0 and the arguments after it, in the same order as
    // the C++ signature. Moving it to the end would shift the meaning of positional calls.
    m.def("compute_pyxtal", &pyxtal, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
          py::arg("offsets"), py::arg("kind") = 0, py::arg("n_max") = 3, py::arg("l_max") = 3,
          py::arg("cutoff") = 3.5, py::arg("alpha") = 2.0, py::arg("weight_on") = false,
          py::arg("normalize_u") = false, py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3,
          py::arg("diagonal") = 3, py::arg("control") = py::none(), py::arg("rfac0") = 1.0,
          py::arg("neighbor_weights") = std::vector<double>{}, py::arg("rmin0") = 0.0, py::arg("rcutfac") = 1.0,
          py::arg("neighbor_radii") = std::vector<double>{});
}

}  // namespace quorvel::bind
