"""pip install --no-build-isolation . builds the package harnolt with
Debian's setuptools and pybind11: the repository's own CMake build makes the
compiled module (the engine with its bit-exact options, -ffp-contract=off
-fno-fast-math) and the program that the file helpers run."""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def run(self):
        build = os.path.join(ROOT, "build-python", "cmake")
        gdal = os.environ.get("HARNOLT_GDAL", "ON")
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DHARNOLT_TESTS=OFF",
            "-DHARNOLT_BENCH=OFF", "-DHARNOLT_TOOLS=OFF", "-DHARNOLT_PYTHON=ON", f"-DHARNOLT_GDAL={gdal}",
            f"-DHARNOLT_PYTHON_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("JOBS", str(os.cpu_count() or 2))
        subprocess.check_call(["cmake", "--build", build, "-j", jobs, "--target", "harnolt_python", "harnolt"])
        core = glob.glob(os.path.join(build, "python", "harnolt", "_core*.so"))
        if not core:
            raise RuntimeError("the build made no module harnolt._core (is python3-pybind11 installed?)")
        target = self.get_ext_fullpath("harnolt._core")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(core[0], target)
        # The program and its command-line modules, side by side as in the
        # build tree, where the program finds the module.
        programs = os.path.join(os.path.dirname(target), "_program")
        os.makedirs(programs, exist_ok=True)
        for name in ("harnolt", "libharnolt_cli.so", "libharnolt_plain.so"):
            if os.path.exists(os.path.join(build, name)):
                shutil.copy2(os.path.join(build, name), programs)


setup(
    name="harnolt",
    version="1.0",
    description="Terrain visibility: viewsheds and cumulative viewsheds over numpy arrays, rasters and Dask",
    packages=["harnolt"],
    package_dir={"": "python"},
    package_data={"harnolt": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("harnolt._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"dask": ["dask", "distributed", "gdal"]},
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
    zip_safe=False,
)
