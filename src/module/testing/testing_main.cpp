/*
 * Builds the test-only Python module by importing the public one, installing an exception
 * translator and running each register function.
 */
#include <pybind11/pybind11.h>

#include "core/compute_control.hpp"
#include "module/testing/testing.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_descriptor_cpp_testing, m) {
    // ComputeControl and CancelledError belong to the public module: import it
    // so that its classes are registered, and raise its exception class.
    py::module_ main = py::module_::import("_descriptor_cpp");
    // Releasing the reference keeps the class alive for the whole process, and a static handle has
    // no destructor that could run after the interpreter has shut down.
    static py::handle cancelled = py::object(main.attr("CancelledError")).release();
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            // Exceptions of other types escape this handler and pass to the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const quorvel::CancelledError& e) {
            PyErr_SetString(cancelled.ptr(), e.what());
        }
    });
    using namespace quorvel::testing;
    register_testing_core(m);
    register_testing_soap(m);
    register_testing_soap_turbo(m);
    register_testing_acsf(m);
    register_testing_matrix(m);
    register_testing_featomic(m);
    register_testing_lode(m);
    register_testing_mlip4(m);
    register_testing_mbtr(m);
    register_testing_pyxtal(m);
    register_testing_nep(m);
    register_testing_mtp(m);
    register_testing_math(m);
    register_testing_talvo_mlff(m);
}
