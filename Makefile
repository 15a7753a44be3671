# Thin wrapper over CMake: make, make test, make run, make demo, make bench, make bench-los,
# make bench-gdal (the whole program against gdal_viewshed, before and after),
# make install PREFIX=... (the program, the engine library, its header and its CMake package),
# make qgis-plugin (the QGIS plugin's zip).
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test install run demo bench bench-los bench-api bench-shapes bench-cost bench-view-cost bench-gdal bench-peers bench-walk bench-los-peers bench-cumulative bench-cli-overhead bench-dask qgis-plugin clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_EXTRA) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

run: build
	$(BUILD)/harnolt

demo: build
	@tools/demo.sh $(BUILD)

bench: build
	$(BUILD)/bench/harnolt_bench $(BENCH_ARGS)

# The line-of-sight engine against gdal_viewshed and the plain check.
bench-los: build
	$(BUILD)/bench/harnolt_los_bench $(BENCH_ARGS)

# Many observers on one terrain: prepared once against a fresh terrain each.
bench-api: build
	$(BUILD)/bench/harnolt_api_bench $(BENCH_ARGS)

# Narrow flat strips, a plane and a bowl beside ordinary terrain of as many cells.
bench-shapes: build
	$(BUILD)/bench/harnolt_shapes_bench $(BENCH_ARGS)

# The line of sight's time, CPU and peak memory per run against the newest GDAL
# (built by NEWEST_GDAL, see shared/tools) on one core and on its pool, and the system's.
NEWEST_GDAL ?= ../shared/tools/newest-gdal.sh
bench-cost: build
	$(BUILD)/bench/harnolt_cost_bench --newest $(NEWEST_GDAL) $(BENCH_ARGS)

# The whole harnolt view (GeoTIFF in and out) per core and on all cores, both
# methods, against the newest GDAL on one core and on its pool, and the system's.
bench-view-cost: build
	NEWEST_GDAL=$(NEWEST_GDAL) bench/view_cost.sh $(BUILD)

bench-gdal: build
	bench/viewshed_vs_gdal.sh $(BUILD)

# harnolt view against gdal_viewshed, end to end (needs gdal-bin).
bench-peers: build
	bench/peers.sh $(BUILD)

# The dialogue's run against gdal_viewshed on flat and fractal DEMs, with the
# phases of each run.
bench-walk: build
	bench/walk_peers.sh $(BUILD)

bench-los-peers: build
	bench/los_peers.sh $(BUILD)

# The Python package: many observers in-process against LocalClusters of 1,
# 2 and 4 workers (python/bench/scaling.py; needs python3-distributed and
# python3-gdal), and two threads calling it at once.
bench-dask: build
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 -B python/bench/scaling.py $(BENCH_ARGS)
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 -B python/bench/threads.py
# The QGIS plugin's zip, for QGIS's "Install from ZIP" (docs/qgis.md).
qgis-plugin:
	@tools/qgis_plugin_zip.py $(BUILD)/harnolt_qgis.zip
# harnolt cumulative against gdal_viewshed -om ACCUM, then many observers and a
# visibility index (needs gdal-bin, python3-gdal and the newest GDAL's wrapper).
bench-cumulative: build
	bench/cumulative_peers.sh $(BUILD)

# harnolt view --method walk against the dialogue on the same cells, a raw
# pair and a 16-bit GeoTIFF of 4000 and 8000 cells a side (needs gdal-bin).
bench-cli-overhead: build
	bench/cli_overhead.sh $(BUILD)

clean:
	rm -rf $(BUILD)
