"""Shared fixtures of the plug-in's Python tests: the built package, the stand-in
orchestrator, throw-away virtual environments and interpreter runs."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

PACKAGE = pathlib.Path(os.environ["CORVANE_SKYPILOT_PACKAGE"])
STANDIN = pathlib.Path(os.environ["CORVANE_SKYPILOT_STANDIN"])
BASE_PYTHON = "/usr/bin/python3"


def child_env(home, extra_path=()):
    """An environment for a child interpreter: a temporary HOME, our paths only."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["HOME"] = str(home)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if extra_path:
        env["PYTHONPATH"] = os.pathsep.join(str(p) for p in extra_path)
    return env


class Venv:
    """A real `python3 -m venv` with the plug-in and the stand-in orchestrator copied in."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.prefix = self.root / "venv"
        subprocess.run([BASE_PYTHON, "-m", "venv", "--without-pip", str(self.prefix)], check=True)
        self.python = self.prefix / "bin" / "python"
        version = "python%d.%d" % sys.version_info[:2]
        self.site = self.prefix / "lib" / version / "site-packages"
        self.home = self.root / "home"
        self.home.mkdir()

    @property
    def hook(self):
        return self.site / "corvane_skypilot.pth"

    @property
    def template(self):
        return self.site / "sky" / "templates" / "corvane-ray.yml.j2"

    def reset(self, sky=True):
        """The package and stand-in freshly copied; no hook, no installed template."""
        for name in ("corvane_skypilot", "sky"):
            shutil.rmtree(self.site / name, ignore_errors=True)
        if self.hook.is_dir():
            self.hook.rmdir()
        elif self.hook.exists() or self.hook.is_symlink():
            self.hook.unlink()
        shutil.copytree(PACKAGE, self.site / "corvane_skypilot",
                        ignore=shutil.ignore_patterns("__pycache__"))
        if sky:
            shutil.copytree(STANDIN / "sky", self.site / "sky")

    def run(self, code, python=None, extra_path=()):
        return subprocess.run([str(python or self.python), "-c", code], capture_output=True, text=True,
                              env=child_env(self.home, extra_path), timeout=60)


def step_script(body, prelude=""):
    """Runs `body` (which sets `result`) after loading the installer, capturing its log records."""
    return textwrap.dedent(prelude) + textwrap.dedent("""
        import json, logging
        from corvane_skypilot import stencilset
        records = []
        class _Keep(logging.Handler):
            def emit(self, record):
                records.append([record.levelname, record.getMessage()])
        _log = logging.getLogger("corvane_skypilot.stencilset")
        _log.addHandler(_Keep())
        _log.setLevel(logging.INFO)
        _log.propagate = False
    """) + textwrap.dedent(body) + "\nprint(json.dumps({'result': result, 'logs': records}))\n"


def outcome(completed):
    if completed.returncode != 0:
        raise AssertionError("child failed (%d):\n%s\n%s" % (completed.returncode, completed.stdout, completed.stderr))
    return json.loads(completed.stdout.strip().splitlines()[-1])


def temp_dir(test):
    tmp = tempfile.TemporaryDirectory(prefix="corvane-plugin-")
    test.addCleanup(tmp.cleanup)
    return pathlib.Path(tmp.name)


_IN_PROCESS = None


def orchestrator_in_process():
    """Puts a private copy of the stand-in orchestrator (its templates directory receives
    the cluster template) and the built package on this interpreter's path, once."""
    global _IN_PROCESS
    if _IN_PROCESS is None:
        import atexit
        root = pathlib.Path(tempfile.mkdtemp(prefix="corvane-plugin-sky-"))
        atexit.register(shutil.rmtree, root, True)
        shutil.copytree(STANDIN / "sky", root / "sky")
        sys.path.insert(0, str(root))
        sys.path.insert(0, str(PACKAGE.parent))
        _IN_PROCESS = root
    return _IN_PROCESS


class Entry:
    """A local catalog entry with every field the plug-in reads."""

    def __init__(self, instance_type, accelerator_name="H100", accelerator_count=8, vcpus=208, memory_gb=1800.0,
                 list_per_hour=20.0, spot_per_hour=None, region="r1", zone="z1", corvane_sku_key=None):
        self.instance_type = instance_type
        self.accelerator_name = accelerator_name
        self.accelerator_count = accelerator_count
        self.vcpus = vcpus
        self.memory_gb = memory_gb
        self.list_per_hour = list_per_hour
        self.spot_per_hour = spot_per_hour
        self.region = region
        self.zone = zone
        self.corvane_sku_key = corvane_sku_key or ("sku-" + instance_type)

    def __repr__(self):
        return "Entry(%r)" % self.instance_type


class FakeCatalog:
    """A local instance catalog over a given table that records the lookups made in it."""

    def __init__(self, entries, found=None):
        self._entries = list(entries)
        self._found = found
        self.calls = []

    @property
    def INSTANCE_TYPES(self):  # noqa: N802  (the catalog's member name)
        self.calls.append(("INSTANCE_TYPES",))
        return self._entries

    def get(self, instance_type):
        self.calls.append(("get", instance_type))
        for entry in self._entries:
            if entry.instance_type == instance_type:
                return entry
        return None

    def find_for_accelerator(self, name, count):
        self.calls.append(("find_for_accelerator", name, count))
        if self._found is not None:
            return list(self._found)
        return [e for e in self._entries if e.accelerator_name == name and e.accelerator_count == count]


def use_catalog(test, module, catalog):
    """Points `module`'s local catalog at `catalog` for one test."""
    saved = module._local
    module._local = catalog
    test.addCleanup(setattr, module, "_local", saved)
    return catalog


def regions_of(result):
    return [(r.name, [z.name for z in r.zones]) for r in result]
