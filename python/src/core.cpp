// harnolt._core: the engine for Python, over numpy arrays. The keyword
// arguments, their checks and messages are harnolt/__init__.py's; this
// module converts the cells as the command line does, runs the engine
// with the GIL released and hands progress to the calling thread.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/viewshed.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------
// One pool of threads for every call of the process, started on first use:
// a Terrain's own pool would start its threads again at every call.

harnolt::Executor *g_pool = nullptr;
std::mutex g_pool_lock;

harnolt::Executor &pool() {
  std::lock_guard<std::mutex> hold(g_pool_lock);
  if (g_pool == nullptr) g_pool = new harnolt::Executor(0);
  return *g_pool;
}

// A forked child has none of the pool's threads: it starts a pool of its
// own (the parent's is left as it is, never destroyed).
void forget_pool_in_child() { g_pool = nullptr; }

// ---------------------------------------------------------------------------
// The cells, converted as the command line converts a band: the line of
// sight reads floats (nodata NaN), the walk 32-bit integers (nodata the
// lowest one, kept in a mask).

enum class Kind { u16, i16, i32, f32, f64 };

Kind kind_of(const py::array &a) {
  const py::dtype d = a.dtype();
  const char k = d.kind();
  const auto size = d.itemsize();
  if (k == 'u' && size == 2) return Kind::u16;
  if (k == 'i' && size == 2) return Kind::i16;
  if (k == 'i' && size == 4) return Kind::i32;
  if (k == 'f' && size == 4) return Kind::f32;
  if (k == 'f' && size == 8) return Kind::f64;
  throw py::value_error("dem must hold uint16, int16, int32, float32 or float64 cells, not " +
                        std::string(py::str(static_cast<py::object>(d))));
}

// How the stored values become elevations: nodata compared with the stored
// value, then the band's scale and offset (the Dask tasks read bands that
// have them; arrays given to viewshed have none).
struct Conversion {
  std::optional<double> nodata;
  double scale = 1, offset = 0;
  bool scaled() const { return scale != 1 || offset != 0; }
};

// The walk's integer for a stored value: the nearest, within 32 bits, the
// lowest one kept for nodata (harnolt/cli/raster_io.cpp's nearest_int32).
std::int32_t nearest_int32(double v) {
  const double r = std::round(v);
  if (r <= INT32_MIN) return INT32_MIN + 1;
  if (r >= INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

std::string cell_name(std::int64_t r, std::int64_t c) { return std::to_string(r) + "," + std::to_string(c); }

[[noreturn]] void no_finite_elevation(std::int64_t r, std::int64_t c, double v, const Conversion &cv) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.17g scaled by %.17g and offset by %.17g", v, cv.scale, cv.offset);
  throw std::domain_error("the cell " + cell_name(r, c) + ", " + buf + ", is no finite elevation");
}

// A view of the caller's cells at any strides (in bytes), read without the GIL.
struct Cells {
  const char *data;
  std::int64_t rows, cols, row_step, col_step;
  Kind kind;

  template <class T>
  T at(std::int64_t r, std::int64_t c) const {
    T v;
    std::memcpy(&v, data + r * row_step + c * col_step, sizeof v);
    return v;
  }
  double value(std::int64_t r, std::int64_t c) const {
    switch (kind) {
      case Kind::u16: return at<std::uint16_t>(r, c);
      case Kind::i16: return at<std::int16_t>(r, c);
      case Kind::i32: return at<std::int32_t>(r, c);
      case Kind::f32: return at<float>(r, c);
      case Kind::f64: return at<double>(r, c);
    }
    return 0;
  }
};

Cells cells_of(const py::array &a) {
  if (a.ndim() != 2)
    throw py::value_error("dem must be a 2-D array (rows, columns), not one of " + std::to_string(a.ndim()) +
                          " dimensions");
  if (!a.dtype().attr("isnative").cast<bool>()) throw py::value_error("dem must be in the machine's byte order");
  const Kind k = kind_of(a);
  if (a.shape(0) == 0 || a.shape(1) == 0)
    throw py::value_error("dem has no cells (" + std::to_string(a.shape(0)) + " x " + std::to_string(a.shape(1)) + ")");
  return Cells{static_cast<const char *>(a.data()), a.shape(0), a.shape(1), a.strides(0), a.strides(1), k};
}

// Floats for the line of sight: nodata and NaN cells become NaN, the rest
// the nearest float to the elevation (exact for 16-bit and float cells).
void to_floats(const Cells &in, const Conversion &cv, float *out) {
  const bool scaled = cv.scaled();
  for (std::int64_t r = 0; r < in.rows; ++r)
    for (std::int64_t c = 0; c < in.cols; ++c) {
      const double v = in.value(r, c);
      float &dst = out[r * in.cols + c];
      if (cv.nodata && v == *cv.nodata) {
        dst = NAN;
        continue;
      }
      dst = static_cast<float>(scaled ? v * cv.scale + cv.offset : v);
      if (scaled && !std::isnan(v) && !std::isfinite(dst)) no_finite_elevation(r, c, v, cv);
    }
}

// Integers for the walk: 16- and 32-bit cells as they are, others rounded
// to the nearest; nodata cells the lowest integer, marked in the mask.
void to_integers(const Cells &in, const Conversion &cv, std::int32_t *out, std::vector<unsigned char> &nodata) {
  const bool direct = !cv.scaled() && (in.kind == Kind::u16 || in.kind == Kind::i16 || in.kind == Kind::i32);
  for (std::int64_t r = 0; r < in.rows; ++r)
    for (std::int64_t c = 0; c < in.cols; ++c) {
      const double v = in.value(r, c);
      const std::size_t k = static_cast<std::size_t>(r * in.cols + c);
      if (std::isnan(v) || (cv.nodata && v == *cv.nodata)) {
        out[k] = INT32_MIN;
        nodata[k] = 1;
      } else if (direct) {
        out[k] = static_cast<std::int32_t>(v);
      } else if (const double z = cv.scaled() ? v * cv.scale + cv.offset : v; std::isfinite(z) || !cv.scaled()) {
        out[k] = nearest_int32(z);
      } else {
        no_finite_elevation(r, c, v, cv);
      }
    }
}

// The cells in the form a method reads, and the terrain over them.
struct Prepared {
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::vector<unsigned char> nodata;  // the walk's
  harnolt::TerrainView view;

  Prepared(const Cells &in, const Conversion &cv, harnolt::Method m, double pixel_w, double pixel_h) {
    const std::size_t n = static_cast<std::size_t>(in.rows * in.cols);
    view.rows = in.rows;
    view.cols = in.cols;
    if (m == harnolt::Method::walk) {
      ints.resize(n);
      nodata.assign(n, 0);
      to_integers(in, cv, ints.data(), nodata);
      view.cells = ints.data();
      view.type = harnolt::CellType::int32;
    } else {
      floats.resize(n);
      to_floats(in, cv, floats.data());
      view.cells = floats.data();
      view.type = harnolt::CellType::float32;
      view.pixel_width = pixel_w;
      view.pixel_height = pixel_h;
    }
  }
  bool is_nodata(std::int64_t r, std::int64_t c) const {
    const std::size_t k = static_cast<std::size_t>(r * view.cols + c);
    return ints.empty() ? std::isnan(floats[k]) : nodata[k] != 0;
  }
};

// ---------------------------------------------------------------------------
// A computation on a thread of its own while the calling thread, GIL
// released, waits: every few hundredths of a second it takes the GIL to
// look for signals (Ctrl-C) and to hand the latest share to progress. A
// signal's exception, progress raising or returning False stops the
// computation at its next report.

class Cancelled : public std::exception {};

struct Watch {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  double share = -1;
  std::atomic<bool> stop{false};
};

using Work = std::function<harnolt::Status(const harnolt::Progress &)>;

harnolt::Status run_watched(const py::object &progress, const Work &work) {
  Watch w;
  harnolt::Status status = harnolt::Status::ok;
  std::exception_ptr failure;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;  // the Python exception that stopped it
  bool declined = false;                                         // progress returned False
  const bool has_progress = !progress.is_none();
  double delivered = -1;
  {
    py::gil_scoped_release released;
    const harnolt::Progress report = [&w](double share) {
      {
        std::lock_guard<std::mutex> hold(w.lock);
        w.share = share;
      }
      return !w.stop.load();
    };
    std::thread worker;
    try {
      worker = std::thread([&] {
        try {
          status = work(report);
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(w.lock);
        w.done = true;
        w.changed.notify_all();
      });
    } catch (const std::system_error &) {
      throw std::bad_alloc();
    }
    for (;;) {
      double share;
      {
        std::unique_lock<std::mutex> hold(w.lock);
        w.changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return w.done; });
        if (w.done) break;
        share = w.share;
      }
      if (w.stop) continue;  // waiting for the computation to notice
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&type, &value, &trace);
        w.stop = true;
        continue;
      }
      if (has_progress && share >= 0 && share != delivered) {
        delivered = share;
        PyObject *r = PyObject_CallOneArg(progress.ptr(), py::float_(share).ptr());
        if (r == nullptr) {
          PyErr_Fetch(&type, &value, &trace);
          w.stop = true;
        } else {
          if (r == Py_False) declined = w.stop = true;
          Py_DECREF(r);
        }
      }
    }
    worker.join();
  }
  if (type != nullptr) {
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
  if (failure) std::rethrow_exception(failure);
  if (declined || status == harnolt::Status::cancelled) throw Cancelled();
  if (status == harnolt::Status::ok && has_progress && delivered < 1) {
    // The end, as the command line's progress line ends with 100.
    py::object r = progress(1.0);
    (void)r;
  }
  return status;
}

void check_status(harnolt::Status s) {
  switch (s) {
    case harnolt::Status::ok:
      return;
    case harnolt::Status::out_of_memory:
      throw std::bad_alloc();
    case harnolt::Status::cancelled:
      throw Cancelled();
    default:
      throw py::value_error(std::string("the viewshed cannot be computed: ") + harnolt::status_text(s));
  }
}

// ---------------------------------------------------------------------------

struct Settings {
  harnolt::Method method = harnolt::Method::line_of_sight;
  harnolt::Mode mode = harnolt::Mode::visibility;
  double pixel_w = 1, pixel_h = 1;
  double observer_height = 2, target_height = 0;
  double curvature = 0.85714, max_distance = 0;
  double min_distance = 0, start_angle = 0, end_angle = 0, low_pitch = -90, high_pitch = 90;
  unsigned threads = 0;
  Conversion conversion;
  int nodata_value = 0;  // visibility: the result's value for nodata cells

  harnolt::Options options(const harnolt::Progress &progress) const {
    harnolt::Options o;
    o.method = method;
    o.mode = mode;
    o.threads = threads;
    o.executor = &pool();
    o.progress = progress;
    if (method == harnolt::Method::line_of_sight) {
      o.curvature = curvature;
      o.max_distance = max_distance;
      o.min_distance = min_distance;
      o.start_angle = start_angle;
      o.end_angle = end_angle;
      o.low_pitch = low_pitch;
      o.high_pitch = high_pitch;
    }
    return o;
  }
};

Settings settings_of(const py::dict &d) {
  Settings s;
  const std::string method = d["method"].cast<std::string>();
  s.method = method == "walk" ? harnolt::Method::walk : harnolt::Method::line_of_sight;
  const std::string mode = d["mode"].cast<std::string>();
  s.mode = mode == "ground" ? harnolt::Mode::ground
           : mode == "dem"  ? harnolt::Mode::dem
           : mode == "angle" ? harnolt::Mode::angle
                             : harnolt::Mode::visibility;
  s.pixel_w = d["pixel_width"].cast<double>();
  s.pixel_h = d["pixel_height"].cast<double>();
  s.observer_height = d["observer_height"].cast<double>();
  s.target_height = d["target_height"].cast<double>();
  s.curvature = d["curvature"].cast<double>();
  s.max_distance = d["max_distance"].cast<double>();
  s.min_distance = d["min_distance"].cast<double>();
  s.start_angle = d["start_angle"].cast<double>();
  s.end_angle = d["end_angle"].cast<double>();
  s.low_pitch = d["low_pitch"].cast<double>();
  s.high_pitch = d["high_pitch"].cast<double>();
  s.threads = d["threads"].cast<unsigned>();
  if (!d["nodata"].is_none()) s.conversion.nodata = d["nodata"].cast<double>();
  s.conversion.scale = d["scale"].cast<double>();
  s.conversion.offset = d["offset"].cast<double>();
  s.nodata_value = d["nodata_value"].cast<int>();
  return s;
}

std::string outside(std::int64_t r, std::int64_t c, std::int64_t rows, std::int64_t cols) {
  return "the observation cell " + cell_name(r, c) + " lies outside the grid (rows 0 to " + std::to_string(rows - 1) +
         ", columns 0 to " + std::to_string(cols - 1) + ")";
}

// One observer's viewshed: uint8 verdicts mapped to 1/0 (visibility) or
// float32 values of a line-of-sight mode.
py::array viewshed(const py::array &dem, std::int64_t row, std::int64_t col, const py::dict &settings,
                   const py::object &progress) {
  const Cells in = cells_of(dem);
  const Settings s = settings_of(settings);
  if (row < 0 || row >= in.rows || col < 0 || col >= in.cols) throw py::value_error(outside(row, col, in.rows, in.cols));
  const bool floats = s.mode != harnolt::Mode::visibility;
  py::array out = floats ? py::array(py::array_t<float>({in.rows, in.cols}))
                         : py::array(py::array_t<std::uint8_t>({in.rows, in.cols}));
  void *out_cells = out.mutable_data();
  bool nodata_observer = false;
  const harnolt::Status st = run_watched(progress, [&](const harnolt::Progress &report) {
    const Prepared prep(in, s.conversion, s.method, s.pixel_w, s.pixel_h);
    if (prep.is_nodata(row, col)) {
      nodata_observer = true;
      return harnolt::Status::ok;
    }
    const harnolt::Terrain terrain(prep.view);
    const harnolt::Observer eye{row, col, s.observer_height, s.target_height};
    const harnolt::Options opt = s.options(report);
    if (floats) return harnolt::viewshed(terrain, eye, opt, harnolt::FloatResultView{static_cast<float *>(out_cells)});
    auto *v = static_cast<unsigned char *>(out_cells);
    const harnolt::Status r = harnolt::viewshed(terrain, eye, opt, harnolt::ResultView{v});
    if (r != harnolt::Status::ok) return r;
    const std::size_t n = static_cast<std::size_t>(in.rows * in.cols);
    const auto nd = static_cast<unsigned char>(s.nodata_value);
    if (s.method == harnolt::Method::walk) {
      for (std::size_t k = 0; k < n; ++k)
        if (prep.nodata[k]) v[k] = nd;
    } else {
      for (std::size_t k = 0; k < n; ++k)
        v[k] = v[k] == harnolt::visible ? 1 : v[k] == harnolt::no_elevation ? nd : 0;
    }
    return r;
  });
  if (nodata_observer) throw py::value_error("the observation cell " + cell_name(row, col) + " has no elevation");
  check_status(st);
  return out;
}

// Many observers: the counts of those that see each cell, and of those
// whose range covers it, with each observer's run.
py::tuple cumulative(const py::array &dem, const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> &cells,
                     const py::array_t<double, py::array::c_style | py::array::forcecast> &heights,
                     const py::array_t<double, py::array::c_style | py::array::forcecast> &radii, bool with_radii,
                     const py::dict &settings, const py::object &progress) {
  const Cells in = cells_of(dem);
  const Settings s = settings_of(settings);
  const auto count = static_cast<std::size_t>(cells.shape(0));
  const std::int64_t *rc = cells.data();
  const double *h = heights.data();
  std::vector<harnolt::Observer> observers(count);
  for (std::size_t k = 0; k < count; ++k) observers[k] = harnolt::Observer{rc[2 * k], rc[2 * k + 1], h[k], s.target_height};
  py::array_t<std::uint32_t> counts({in.rows, in.cols}), covering({in.rows, in.cols});
  py::array_t<std::uint64_t> visible(static_cast<py::ssize_t>(count));
  py::array_t<std::int32_t> statuses(static_cast<py::ssize_t>(count));
  std::uint32_t *counts_cells = counts.mutable_data(), *covering_cells = covering.mutable_data();
  std::uint64_t *visible_cells = visible.mutable_data();
  std::int32_t *status_cells = statuses.mutable_data();
  py::array_t<std::uint8_t> nodata_mask({in.rows, in.cols});
  std::uint8_t *mask = nodata_mask.mutable_data();
  const double *radius = with_radii ? radii.data() : nullptr;
  const harnolt::Status st = run_watched(progress, [&](const harnolt::Progress &report) {
    const Prepared prep(in, s.conversion, s.method, s.pixel_w, s.pixel_h);
    std::vector<harnolt::ObserverRun> runs(count);
    // The walk's integers have no nodata the engine knows of: its observers
    // on nodata are skipped here, as the engine skips the line of sight's.
    std::vector<harnolt::Observer> kept;
    std::vector<double> kept_radii;
    std::vector<std::size_t> index;
    for (std::size_t k = 0; k < count; ++k) {
      const harnolt::Observer &o = observers[k];
      const bool inside = o.row >= 0 && o.row < in.rows && o.col >= 0 && o.col < in.cols;
      if (!inside || prep.is_nodata(o.row, o.col)) {
        runs[k].status = harnolt::Status::bad_observer;
        continue;
      }
      kept.push_back(o);
      if (radius) kept_radii.push_back(radius[k]);
      index.push_back(k);
    }
    std::fill(counts_cells, counts_cells + in.rows * in.cols, 0u);
    std::fill(covering_cells, covering_cells + in.rows * in.cols, 0u);
    const harnolt::Terrain terrain(prep.view);
    std::vector<harnolt::ObserverRun> kept_runs(kept.size());
    const harnolt::Status r =
        harnolt::cumulative(terrain, kept.data(), kept.size(), radius ? kept_radii.data() : nullptr, s.options(report),
                            harnolt::CountView{counts_cells}, harnolt::CountView{covering_cells}, kept_runs.data());
    for (std::size_t j = 0; j < kept.size(); ++j) runs[index[j]] = kept_runs[j];
    for (std::size_t k = 0; k < count; ++k) {
      visible_cells[k] = runs[k].visible;
      status_cells[k] = static_cast<std::int32_t>(runs[k].status);
    }
    for (std::int64_t y = 0; y < in.rows; ++y)
      for (std::int64_t x = 0; x < in.cols; ++x) mask[y * in.cols + x] = prep.is_nodata(y, x) ? 1 : 0;
    return r;
  });
  check_status(st);
  return py::make_tuple(counts, covering, visible, statuses, nodata_mask);
}

// The cells of an array as the line of sight (floats) or the walk
// (integers) reads them, for the tests and the Dask tasks' checks.
py::array converted(const py::array &dem, const std::string &method, const py::object &nodata, double scale,
                    double offset) {
  const Cells in = cells_of(dem);
  Conversion cv;
  if (!nodata.is_none()) cv.nodata = nodata.cast<double>();
  cv.scale = scale;
  cv.offset = offset;
  if (method == "walk") {
    py::array_t<std::int32_t> out({in.rows, in.cols});
    std::vector<unsigned char> mask(static_cast<std::size_t>(in.rows * in.cols));
    to_integers(in, cv, out.mutable_data(), mask);
    return out;
  }
  py::array_t<float> out({in.rows, in.cols});
  to_floats(in, cv, out.mutable_data());
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "harnolt's engine over numpy arrays (use the package harnolt, not this module)";
  pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  static py::exception<Cancelled> cancelled(m, "Cancelled", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Cancelled &) {
      PyErr_SetString(cancelled.ptr(), "cancelled: the computation was stopped before it was done");
    } catch (const std::domain_error &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  m.def("viewshed", &viewshed, py::arg("dem"), py::arg("row"), py::arg("col"), py::arg("settings"),
        py::arg("progress"));
  m.def("cumulative", &cumulative, py::arg("dem"), py::arg("cells"), py::arg("heights"), py::arg("radii"),
        py::arg("with_radii"), py::arg("settings"), py::arg("progress"));
  m.def("converted", &converted, py::arg("dem"), py::arg("method"), py::arg("nodata"), py::arg("scale") = 1.0,
        py::arg("offset") = 0.0);
  m.def("version", [] { return std::string(harnolt::version()); });
  m.def("hardware_threads", [] { return harnolt::hardware_threads(); });
}
