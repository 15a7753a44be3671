"""The QGIS desktop under Xvfb: the zip that `make qgis-plugin` builds goes
through QGIS's own "Install from ZIP", which activates the plugin; the
provider lists both algorithms, and the message bar tells when the package
is missing (and only then)."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import qgis_support as qs

PACKAGE_PATH = os.environ.get("HARNOLT_PYTHONPATH", "")


@pytest.mark.parametrize("package", [True, False], ids=["with the package", "without it"])
def test_install_from_zip_activates_the_provider(tmp_path, package):
    if shutil.which("xvfb-run") is None or shutil.which("qgis") is None:
        pytest.skip("xvfb-run or the QGIS desktop is missing (apt-get install xvfb qgis)")
    zip_path = str(tmp_path / "harnolt_qgis.zip")
    subprocess.run([sys.executable, qs.ZIP_SCRIPT, zip_path], check=True,
                   stdout=subprocess.DEVNULL)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    report = tmp_path / "report.json"
    env = dict(os.environ, HOME=str(tmp_path), XDG_RUNTIME_DIR=str(runtime),
               PYTHONNOUSERSITE="1", PYTHONPATH=PACKAGE_PATH if package else "",
               HARNOLT_TEST_ZIP=zip_path, HARNOLT_TEST_REPORT=str(report))
    env.pop("QT_QPA_PLATFORM", None)
    if not package and qs.package_importable(env):
        pytest.skip("harnolt's package is installed for the system's Python: it cannot be missing")
    run = subprocess.run(
        ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "qgis", "--nologo",
         "--noversioncheck", "--profiles-path", str(tmp_path / "profiles"), "--code",
         os.path.join(qs.HERE, "desktop_install.py")],
        env=env, capture_output=True, text=True, timeout=300)
    assert report.exists(), run.stdout + run.stderr
    found = json.loads(report.read_text())
    assert "error" not in found, found
    assert found["installed"] == [qs.PLUGIN]
    assert qs.PLUGIN in found["active"]
    assert found["algorithms"] == ["harnolt:cumulative", "harnolt:viewshed"]
    missing = [m for m in found["messages"] if "harnolt's Python package is not installed" in m]
    assert len(missing) == (0 if package else 1), found["messages"]
