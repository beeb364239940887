// sepia._sepia: the C interface for numpy arrays. The checks of shape,
// order and `out`, and the copies they may need, are in sepia/__init__.py;
// this part converts arrays whose pixels are already in a layout the
// library takes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "sepia/tone.h"

namespace py = pybind11;

namespace {

// An (h, w, 3 or 4) uint8 array whose channels are adjacent bytes and whose
// pixels are adjacent: its row stride is all the library needs.
struct Image {
  uint8_t* data;
  ptrdiff_t stride;
  int32_t width, height;
};

Image ImageOf(const py::array& a, const char* what, bool writable) {
  if (!a.dtype().is(py::dtype::of<uint8_t>())) {
    throw py::type_error(std::string(what) + " must be a uint8 array");
  }
  if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4) || a.strides(2) != 1 ||
      a.strides(1) != a.shape(2)) {
    throw py::value_error(std::string(what) + " must be (h, w, 3 or 4) with adjacent pixels");
  }
  if (writable && !a.writeable()) throw py::value_error(std::string(what) + " is read-only");
  if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX) {
    throw py::value_error(std::string(what) + " is too large");
  }
  return {static_cast<uint8_t*>(const_cast<void*>(a.data())), a.strides(0),
          static_cast<int32_t>(a.shape(1)), static_cast<int32_t>(a.shape(0))};
}

// Converts src into dst (the same shape; may be the same array) with the
// GIL released.
void ToneInto(const py::array& src, const py::array& dst, int layout, int32_t preset,
              int32_t amount, int32_t threads) {
  const Image s = ImageOf(src, "source", false);
  const Image d = ImageOf(dst, "destination", true);
  if (src.shape(0) != dst.shape(0) || src.shape(1) != dst.shape(1) ||
      src.shape(2) != dst.shape(2)) {
    throw py::value_error("source and destination shapes differ");
  }
  int status;
  {
    py::gil_scoped_release unlocked;
    status = sepia_tone(d.data, d.stride, s.data, s.stride, s.width, s.height,
                        static_cast<sepia_layout>(layout), preset, amount, threads);
  }
  if (status != SEPIA_OK) throw py::value_error(sepia_status_text(status));
}

py::list Presets() {
  py::list labels;
  for (int32_t i = 0; i < sepia_preset_count(); ++i) labels.append(sepia_preset_label(i));
  return labels;
}

}  // namespace

PYBIND11_MODULE(_sepia, m) {
  m.doc() = "The libsepia interface for numpy arrays; use the sepia package.";
  m.def("tone_into", &ToneInto, py::arg("src"), py::arg("dst"), py::arg("layout"),
        py::arg("preset"), py::arg("amount"), py::arg("threads"));
  m.def("presets", &Presets);
  m.attr("__version__") = sepia_version();
  m.attr("RGBA") = static_cast<int>(SEPIA_RGBA);
  m.attr("BGRA") = static_cast<int>(SEPIA_BGRA);
  m.attr("RGB") = static_cast<int>(SEPIA_RGB);
  m.attr("BGR") = static_cast<int>(SEPIA_BGR);
  m.attr("FOURTH_FROM_SOURCE") = static_cast<int>(SEPIA_FOURTH_FROM_SOURCE);
}
