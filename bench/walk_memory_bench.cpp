// The walk's memory and time through the API on a 16-bit DEM: the cells
// handed over as int16, which the walk reads where they lie, against the same
// cells widened to int32 by the caller. Each run is a process of its own that
// reads the raw cells from a file, so its peak resident memory is the cells,
// the result and what the engine takes: printed as bytes a cell. Fractal
// terrain (bench/fractal.h) rounded to whole metres, seen from the centre,
// the highest cell and a corner. The two grids are compared by a hash.
//
//   harnolt_walk_memory_bench [--sizes 4000,8000] [--threads N] [--reps 2]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Run {
  double seconds = 0, peak_mb = 0;
  std::uint64_t hash = 0;  // of the grid
  bool ok = false;
};

struct Reply {
  double seconds;
  std::uint64_t hash;
};

// The child: the cells from path as type, one walk, its time through a pipe.
int child(const char *path, std::int64_t n, bool wide, std::int64_t r, std::int64_t c, unsigned threads, int out_fd) {
  const std::size_t cells = static_cast<std::size_t>(n * n);
  std::vector<std::int16_t> z16(cells);
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr || std::fread(z16.data(), 2, cells, f) != cells) return 2;
  std::fclose(f);
  std::vector<std::int32_t> z32;
  if (wide) {
    z32.assign(z16.begin(), z16.end());
    std::vector<std::int16_t>().swap(z16);
  }
  std::vector<unsigned char> seen(cells);
  harnolt::TerrainView v;
  v.cells = wide ? static_cast<const void *>(z32.data()) : static_cast<const void *>(z16.data());
  v.type = wide ? harnolt::CellType::int32 : harnolt::CellType::int16;
  v.rows = v.cols = n;
  harnolt::Options o;
  o.method = harnolt::Method::walk;
  o.threads = threads;
  const double t0 = now();
  const harnolt::Terrain terrain(v);
  if (harnolt::viewshed(terrain, {r, c}, o, {seen.data()}) != harnolt::Status::ok) return 3;
  Reply reply{now() - t0, 14695981039346656037ull};
  for (const unsigned char v : seen) reply.hash = (reply.hash ^ v) * 1099511628211ull;
  return write(out_fd, &reply, sizeof reply) == sizeof reply ? 0 : 4;
}

Run measure(const char *path, std::int64_t n, bool wide, std::int64_t r, std::int64_t c, unsigned threads) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) _exit(child(path, n, wide, r, c, threads, fds[1]));
  close(fds[1]);
  int status = 0;
  rusage u{};
  Run run;
  Reply t{};
  const bool got = read(fds[0], &t, sizeof t) == sizeof t;
  close(fds[0]);
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got) return run;
  run.ok = true;
  run.seconds = t.seconds;
  run.hash = t.hash;
  run.peak_mb = static_cast<double>(u.ru_maxrss) / 1024.0;
  return run;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::int64_t> sizes = {4000, 8000};
  unsigned threads = 1;
  int reps = 2;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string a = argv[k];
    if (a == "--sizes") {
      sizes.clear();
      for (const char *p = argv[k + 1]; *p;) {
        sizes.push_back(std::strtoll(p, const_cast<char **>(&p), 10));
        if (*p == ',') ++p;
      }
    } else if (a == "--threads") {
      threads = static_cast<unsigned>(std::atoi(argv[k + 1]));
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(argv[k + 1]));
    }
  }
  std::printf("walk through the API, %u thread(s), best of %d; peak of the whole process\n\n", threads, reps);
  std::printf("| DEM, observer | int16 in place: s | MB | B/cell | int32 from the caller: s | MB | B/cell | grids |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const std::int64_t n : sizes) {
    const std::string path = "walk_memory_" + std::to_string(n) + ".raw";
    std::int64_t hr = 0, hc = 0;
    {
      std::vector<float> z = bench::fractal(n, 20261219);
      std::vector<std::int16_t> z16(z.size());
      std::size_t top = 0;
      for (std::size_t k = 0; k < z.size(); ++k) {
        z16[k] = static_cast<std::int16_t>(std::lround(z[k]));
        if (z16[k] > z16[top]) top = k;
      }
      hr = static_cast<std::int64_t>(top) / n, hc = static_cast<std::int64_t>(top) % n;
      std::FILE *f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(z16.data(), 2, z16.size(), f) != z16.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
    const struct {
      const char *what;
      std::int64_t r, c;
    } eyes[] = {{"centre", n / 2, n / 2}, {"highest", hr, hc}, {"corner", 0, 0}};
    const double cells = static_cast<double>(n) * static_cast<double>(n);
    for (const auto &e : eyes) {
      Run best[2];
      for (int w = 0; w < 2; ++w)
        for (int k = 0; k < reps; ++k) {
          const Run run = measure(path.c_str(), n, w == 1, e.r, e.c, threads);
          if (!run.ok) {
            std::fprintf(stderr, "run failed\n");
            return 1;
          }
          if (!best[w].ok || run.seconds < best[w].seconds) best[w] = run;
        }
      std::printf("| %lld², %s | %.3f | %.0f | %.2f | %.3f | %.0f | %.2f | %s |\n", static_cast<long long>(n), e.what,
                  best[0].seconds, best[0].peak_mb, best[0].peak_mb * 1048576.0 / cells, best[1].seconds, best[1].peak_mb,
                  best[1].peak_mb * 1048576.0 / cells, best[0].hash == best[1].hash ? "same" : "DIFFER");
      std::fflush(stdout);
    }
    std::remove(path.c_str());
  }
  return 0;
}
