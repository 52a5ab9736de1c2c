// The binding side of every batch computation: argument conversion, the
// private copy of the batch, the output array, the control and the release of
// the interpreter lock. The numeric side of the frame is in core/compute_control.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel::bind {

namespace py = pybind11;

constexpr int array_flags = py::array::c_style | py::array::forcecast;
using Int32Array = py::array_t<int32_t, array_flags>;
using Int64Array = py::array_t<int64_t, array_flags>;
using Float64Array = py::array_t<double, array_flags>;

template <class T, int F>
ArrayArg<T> array_arg(const py::array_t<T, F>& a) {
    ArrayArg<T> arg;
    arg.data = a.data();
    arg.ndim = static_cast<int>(a.ndim());
    for (int d = 0; d < arg.ndim && d < 3; ++d) arg.shape[d] = static_cast<int64_t>(a.shape(d));
    return arg;
}

// Runs `work` with the interpreter lock released; errors cross back once it is
// re-taken. Everything `work` touches must be plain C++ data.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    py::gil_scoped_release release;
    return work();
}

// py::init for a calculator whose construction reads or prepares a file: the
// option record is copied with the interpreter lock held (Python may change
// it meanwhile) and the calculator is built from the copy without the lock.
template <class Calculator, class Options>
auto init_without_gil() {
    return py::init([](const Options& options) {
        Options copy = options;
        return without_gil([&] { return std::make_unique<Calculator>(copy); });
    });
}

// Step 1 of the frame for a batch: shape checks, the private copy of the five
// arrays and the control (a private one in place of None). The
// shapes are read with the interpreter lock held; a copy of many atoms is made
// without it (the arrays stay alive for the call, and every later check reads
// the copy). A small one keeps the lock, which costs less than handing it over.
class BatchCall {
public:
    static constexpr int64_t copy_without_gil_atoms = 4096;

    BatchCall(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
              const Int32Array& pbc, const Int64Array& offsets, ControlPtr control) {
        const StructureBatch source = make_structure_batch(array_arg(numbers), array_arg(positions),
                                                           array_arg(cells), array_arg(pbc), array_arg(offsets));
        if (source.n_atoms >= copy_without_gil_atoms) {
            without_gil([&] { owned_.emplace(source); });
        } else {
            owned_.emplace(source);
        }
        control_ = control ? std::move(control) : std::make_shared<ComputeControl>();
    }

    const StructureBatch& batch() const { return owned_->view(); }
    ComputeControl& control() const { return *control_; }
    ComputeControl* control_ptr() const { return control_.get(); }

private:
    std::optional<OwnedBatch> owned_;
    ControlPtr control_;
};

// A new C-ordered float64 array of rows x cols. NumPy creates it, so a
// negative extent or a size no array can have is refused by NumPy's own checks
// ("negative dimensions are not allowed", "array is too big; ...") before any
// stride is formed.
inline py::array_t<double> new_output(int64_t rows, int64_t cols, bool zeroed = true) {
    py::object array = py::module_::import("numpy").attr(zeroed ? "zeros" : "empty")(py::make_tuple(rows, cols),
                                                                                       "float64");
    return py::reinterpret_borrow<py::array_t<double>>(array);
}

// Copies a vector into a new one-dimensional array.
template <class T, class U = T>
py::array_t<U> to_array(const std::vector<T>& values) {
    py::array_t<U> out(static_cast<py::ssize_t>(values.size()));
    U* dst = out.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) dst[i] = static_cast<U>(values[i]);
    return out;
}

// Copies a flat vector into a new rows x cols array.
template <class T, class U = T>
py::array_t<U> to_array_2d(const std::vector<T>& values, int64_t cols) {
    const int64_t rows = cols > 0 ? static_cast<int64_t>(values.size()) / cols : 0;
    py::array_t<U> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    U* dst = out.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) dst[i] = static_cast<U>(values[i]);
    return out;
}

// A new one-dimensional array of n values, left uninitialised, for a fill
// without the interpreter lock (`move_into`).
template <class U>
py::array_t<U> empty_array(size_t n) {
    return py::array_t<U>(static_cast<py::ssize_t>(n));
}

// A new rows x cols array holding `size` values, left uninitialised.
template <class U>
py::array_t<U> empty_array_2d(size_t size, int64_t cols) {
    const int64_t rows = cols > 0 ? static_cast<int64_t>(size) / cols : 0;
    return py::array_t<U>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

// Copies `values` into `dst` (an array made by empty_array or empty_array_2d
// from its size) and frees the vector. Plain C++: run it without the
// interpreter lock, so that the copy, the first touch of the array's pages and
// the free do not hold other threads up.
template <class T, class U>
void move_into(std::vector<T>& values, U* dst) {
    for (size_t i = 0; i < values.size(); ++i) dst[i] = static_cast<U>(values[i]);
    std::vector<T>().swap(values);
}

}  // namespace quorvel::bind
