// Registration of the soap family.
#include <cstdint>
#include <memory>

#include "module/frame.hpp"
#include "module/registry.hpp"
#include "soap/soap_calculator.hpp"

namespace quorvel::bind {

// Binds the SOAP calculator and its options to Python. A script sets the fields of a SoapOptions,
// constructs a SoapCalculator from it, and calls compute for each batch. compute asks the
// calculator for the output shape, allocates the array if that shape fits, and runs without the
// interpreter lock.
void register_soap_calculator(py::module_& m) {
    py::class_<SoapCalculator>(m, "SoapCalculator")
        .def(py::init<const SoapOptions&>())
        .def_property_readonly("feature_count", &SoapCalculator::feature_count)
        .def_property_readonly("species", [](const SoapCalculator& c) { return c.species(); })
        .def("close", &SoapCalculator::close)
        .def("closed", &SoapCalculator::closed)
        .def(
            "compute",
            [](const SoapCalculator& calc, const Int32Array& numbers, const Float64Array& positions,
               const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets, ControlPtr control,
               int32_t num_threads, bool inner_average, bool outer_average) {
                // The call's num_threads and averaging keywords are accepted for
                // compatibility; the calculator's options decide.
                (void)num_threads;
                (void)inner_average;
                (void)outer_average;
                BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
                // The shape comes from the calculator and the batch, not from this call's
                // keywords. It is passed on to compute unchanged, so the allocation and the
                // computation work from the same rows and columns.
                const SoapOutputShape shape = calc.output_shape(call.batch());
                py::array_t<double> out;
                // Stays null when the shape does not fit; out is then an array of size zero.
                double* dst = nullptr;
                // The allocation is skipped for a shape that does not fit, so its rows and cols
                // are not used to request memory.
                if (shape.fits) {
                    out = new_output(shape.rows, shape.cols, false);
                    dst = out.mutable_data();
                }
                // Called even without an array. compute receives the shape along with dst, so
                // shape.fits tells it whether dst points to storage.
                without_gil([&] { calc.compute(call.batch(), call.control(), shape, dst); });
                return out;
            },
            py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
            py::arg("control") = py::none(), py::arg("num_threads") = 0, py::arg("inner_average") = true,
            py::arg("outer_average") = false);
}

void register_soap_options(py::module_& m) {
    // Each field is a plain read-write attribute, and assigning one runs no check in this binding.
    // The inner_average, outer_average and num_threads set here are the ones that count, not the
    // keywords of the same names on compute. The type must be registered before Python can
    // construct a SoapCalculator.
    py::class_<SoapOptions>(m, "SoapOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapOptions::species)
        .def_readwrite("r_cut", &SoapOptions::r_cut)
        .def_readwrite("n_max", &SoapOptions::n_max)
        .def_readwrite("l_max", &SoapOptions::l_max)
        .def_readwrite("sigma", &SoapOptions::sigma)
        .def_readwrite("radial_basis", &SoapOptions::radial_basis)
        .def_readwrite("alphas", &SoapOptions::alphas)
        .def_readwrite("betas", &SoapOptions::betas)
        .def_readwrite("radial_grid", &SoapOptions::radial_grid)
        .def_readwrite("radial_weights", &SoapOptions::radial_weights)
        .def_readwrite("radial_values", &SoapOptions::radial_values)
        .def_readwrite("weighting_function", &SoapOptions::weighting_function)
        .def_readwrite("weighting_has_w0", &SoapOptions::weighting_has_w0)
        .def_readwrite("weighting_has_function", &SoapOptions::weighting_has_function)
        .def_readwrite("weighting_r0", &SoapOptions::weighting_r0)
        .def_readwrite("weighting_c", &SoapOptions::weighting_c)
        .def_readwrite("weighting_d", &SoapOptions::weighting_d)
        .def_readwrite("weighting_m", &SoapOptions::weighting_m)
        .def_readwrite("weighting_threshold", &SoapOptions::weighting_threshold)
        .def_readwrite("weighting_w0", &SoapOptions::weighting_w0)
        .def_readwrite("species_weights", &SoapOptions::species_weights)
        .def_readwrite("compression", &SoapOptions::compression)
        .def_readwrite("inner_average", &SoapOptions::inner_average)
        .def_readwrite("outer_average", &SoapOptions::outer_average)
        .def_readwrite("num_threads", &SoapOptions::num_threads);
}

}  // namespace quorvel::bind
