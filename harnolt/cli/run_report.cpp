/*
 * Turns the outcome of a command into text on standard error and an exit status, so that callers
 * can return the result directly: 1 for a run that failed, 2 for a wrong command line. The failure
 * functions build on one another, a system error passing through the run's failure, which adds
 * GDAL's part, to the plain message. The rest carries command-line settings into the engine's
 * options and the output plan, and checks a result's name before it is written.
 */
#include "cli/run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

#include "cli/options.h"
#include "cli/raster_io.h"
#include "files/raw_dem.h"

namespace cli {

void ProgressLine::to(double share) {
  if (!on_) return;
  // Forty steps make the whole line, so a share of 0.5 is step 20. The tiny addition keeps a
  // product rounded just under a whole number from losing its step; the clamp holds shares outside
  // 0 to 1 within the line.
  const int step = std::min(40, std::max(0, static_cast<int>(std::floor(share * 40 + 1e-9))));
  // A share that repeats or falls back prints nothing. As printed_ starts at -1, a first call with
  // 0 still prints the "0".
  if (step <= printed_) return;
  while (printed_ < step) {
    ++printed_;
    // Each fourth step is a number: step 20 prints 20 / 4 * 10 = 50.
    if (printed_ % 4 == 0) std::fprintf(stderr, "%d", printed_ / 4 * 10);
    else std::fputc('.', stderr);
  }
  std::fflush(stderr);
}

void ProgressLine::done() {
  if (!on_) return;
  // Prints whatever steps are still missing, so the line reaches 100 even if the last share fell
  // short.
  to(1);
  std::fputs(" - done.\n", stderr);
  std::fflush(stderr);
}

int failed(const std::string &why) {
  std::fprintf(stderr, "harnolt: %s\n", why.c_str());
  return 1;
}

int wrong(const std::string &why, const char *usage) {
  std::fprintf(stderr, "harnolt: %s\n%s", why.c_str(), usage);
  return 2;
}

void warn(const std::string &what) { std::fprintf(stderr, "harnolt: warning: %s\n", what.c_str()); }

int failed_run(std::string why, GdalMessages &gdal) {
  // Memory that GDAL could not have is the cause, whatever it failed at.
  if (gdal.out_of_memory() && why.rfind("not enough memory", 0) != 0) why = "not enough memory: " + why;
  const std::string warned = gdal.take_warnings();
  return failed(warned.empty() ? why : why + " (GDAL warned: " + warned + ")");
}

namespace {

// Whether two names are the same file (through any path, link or hard
// link); false when either does not exist.
bool same_file(const std::string &a, const std::string &b) {
  struct stat x {}, y {};
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// path (or its raw descriptor) that is INPUT (or its raw descriptor): the
// reason, or "".
std::string written_over_input(const CommonOptions &o, const std::string &path, const std::string &format) {
  std::vector<std::string> in{o.input}, out{path};
  int bytes = 0;
  std::string descriptor;
  if (raw_dem_name(o.input, bytes, descriptor)) in.push_back(descriptor);
  // A raw result is two files, cells and descriptor, and either could hit either file of INPUT.
  if (format == "raw") out.push_back(raw_descriptor_path(path));
  for (const std::string &x : out)
    for (const std::string &y : in)
      if (same_file(x, y))
        return x == o.output && y == o.input
                   ? "OUTPUT " + o.output + " is INPUT " + o.input + " (the same file); harnolt never writes over its input"
                   : x + " is " + y + " of INPUT (the same file); harnolt never writes over its input";
  return "";
}

}  // namespace

void set_view_limits(const CommonOptions &o, harnolt::Options &opt) {
  opt.curvature = o.curvature;
  opt.min_distance = o.min_distance;
  opt.start_angle = o.start_angle;
  opt.end_angle = o.end_angle;
  opt.low_pitch = o.low_pitch;
  opt.high_pitch = o.high_pitch;
}

int check_result_name(const CommonOptions &o, const std::string &path, const std::string &format, const char *usage) {
  // Comes before the overwrite test, so --overwrite cannot allow writing over INPUT.
  if (const std::string same = written_over_input(o, path, format); !same.empty()) return failed(same);
  std::string error;
  switch (check_output_name(format, path, error)) {
    case OutputName::BadName:
      return wrong(error, usage);
    case OutputName::NotAFile:
    case OutputName::NoFolder:
      return failed(error);
    case OutputName::Taken:
      if (!o.overwrite) return failed(error + " exists; --overwrite replaces it");
      break;
    case OutputName::Free:
      break;
  }
  return 0;
}

int failed_system(const std::system_error &e, GdalMessages &gdal) {
  // The first code is what std::thread throws when the system refuses a thread.
  if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
    return failed_run("not enough memory to start the run's threads", gdal);
  return failed_run(e.what(), gdal);
}

OutputPlan result_plan(const CommonOptions &o, const InputDem &dem) {
  OutputPlan plan;
  plan.path = o.output;
  plan.format = o.format;
  plan.creation_options = o.creation_options;
  plan.rows = dem.rows();
  plan.cols = dem.cols();
  // Only the address is kept: dem must outlive the plan.
  plan.georef = &dem;
  return plan;
}

}  // namespace cli
