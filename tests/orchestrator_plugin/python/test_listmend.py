"""Overrides of the orchestrator's global catalog functions for the corvane cloud."""

import json
import subprocess
import textwrap
import unittest

import support
from support import Entry, FakeCatalog, regions_of, use_catalog

support.orchestrator_in_process()
import corvane_skypilot  # noqa: E402,F401  (installs the overrides)
import sky.catalog  # noqa: E402
from corvane_skypilot import listmend  # noqa: E402

NAMES = ["get_region_zones_for_instance_type", "get_vcpus_mem_from_instance_type", "get_hourly_cost",
         "get_default_instance_type", "get_accelerators_from_instance_type", "get_instance_type_for_accelerator",
         "instance_type_exists", "validate_region_zone"]


class Recorder:
    def __init__(self, name, calls):
        self.name, self.calls = name, calls

    def __call__(self, *args, **kwargs):
        self.calls.append((self.name, args, kwargs))
        return "from " + self.name


class OverridesTest(unittest.TestCase):
    def test_installed_at_package_load(self):
        self.assertTrue(listmend._INSTALLED)
        for name in NAMES:
            self.assertIs(getattr(sky.catalog, name), getattr(listmend, "_" + name))
            self.assertEqual(listmend._ORIGINALS[name].__module__, "sky.catalog")

    def test_which_clouds_are_ours(self):
        cases = [("corvane", True), (("corvane",), True), (None, False), (["corvane"], False),
                 ("Corvane", False), (("corvane", "aws"), False), ((), False), ("aws", False)]
        for clouds, ours in cases:
            self.assertIs(listmend._is_us(clouds), ours, clouds)

    def test_other_clouds_reach_the_saved_functions_unchanged(self):
        calls = []
        for name in NAMES:
            self.addCleanup(listmend._ORIGINALS.__setitem__, name, listmend._ORIGINALS[name])
            listmend._ORIGINALS[name] = Recorder(name, calls)
        cloud = ("corvane", "aws")
        use_catalog(self, listmend, FakeCatalog([]))
        results = [
            sky.catalog.get_region_zones_for_instance_type("t", True, cloud),
            sky.catalog.get_vcpus_mem_from_instance_type("t", clouds=cloud),
            sky.catalog.get_hourly_cost("t", True, "r", "z", cloud),
            sky.catalog.get_default_instance_type("4", None, None, "r", None, True, 3, cloud),
            sky.catalog.get_accelerators_from_instance_type("t", cloud),
            sky.catalog.get_instance_type_for_accelerator("H100", 2.5, True, "8", "r", "z", 9.0, cloud),
            sky.catalog.instance_type_exists("t", clouds=cloud),
            sky.catalog.validate_region_zone("r", None, cloud),
        ]
        self.assertEqual(results, ["from " + n for n in NAMES])
        self.assertEqual(calls, [
            (NAMES[0], ("t", True, cloud), {}),
            (NAMES[1], ("t",), {"clouds": cloud}),
            (NAMES[2], ("t",), {"use_spot": True, "region": "r", "zone": "z", "clouds": cloud}),
            (NAMES[3], (), {"cpus": "4", "memory": None, "disk_tier": None, "region": "r", "zone": None,
                            "use_spot": True, "max_hourly_cost": 3, "clouds": cloud}),
            (NAMES[4], ("t",), {"clouds": cloud}),
            (NAMES[5], ("H100", 2.5), {"use_spot": True, "cpus": "8", "region": "r", "zone": "z",
                                       "max_hourly_cost": 9.0, "clouds": cloud}),
            (NAMES[6], ("t", cloud), {}),
            (NAMES[7], ("r", None), {"clouds": cloud}),
        ])
        self.assertIs(calls[3][2]["max_hourly_cost"].__class__, int)  # passed as given
        with self.assertRaises(TypeError):
            sky.catalog.get_instance_type_for_accelerator("H100", 8, memory="64", clouds=cloud)
        with self.assertRaises(TypeError):
            sky.catalog.get_instance_type_for_accelerator("H100", 8, memory="64", clouds="corvane")
        self.assertEqual(len(calls), 8)

    def test_answers_for_this_cloud(self):
        table = [Entry("dear", list_per_hour=9.0, spot_per_hour=2.0, region="r1", zone="z1"),
                 Entry("cheap", list_per_hour=4.0, region="r1", zone="z2"),
                 Entry("free", list_per_hour=0, spot_per_hour=0.0, region="r2", zone="z3", accelerator_count=1)]
        cat = use_catalog(self, listmend, FakeCatalog(table))
        c = "corvane"
        self.assertEqual(regions_of(sky.catalog.get_region_zones_for_instance_type("cheap", False, c)),
                         [("r1", ["z2"])])
        self.assertEqual(sky.catalog.get_region_zones_for_instance_type("cheap", True, c), [])
        self.assertEqual(sky.catalog.get_region_zones_for_instance_type("x", False, (c,)), [])
        self.assertEqual(sky.catalog.get_vcpus_mem_from_instance_type("x", clouds=c), (None, None))
        self.assertIsNone(sky.catalog.get_accelerators_from_instance_type("x", clouds=c))
        self.assertEqual(sky.catalog.get_accelerators_from_instance_type("free", clouds=c), {"H100": 1})
        self.assertFalse(sky.catalog.instance_type_exists("x", c))
        self.assertTrue(sky.catalog.instance_type_exists("free", c))
        self.assertEqual(sky.catalog.get_hourly_cost("dear", True, "any", "where", clouds=c), 2.0)
        for args, message in [(("x",), "unknown corvane instance_type: x"),
                              (("cheap", True), "spot not available for cheap"),
                              ((7,), "unknown corvane instance_type: 7")]:
            with self.assertRaises(ValueError) as caught:
                sky.catalog.get_hourly_cost(*args, clouds=c)
            self.assertEqual(str(caught.exception), message)
        # The cap compares the effective price: a zero price passes any cap that is not negative,
        # yet ranks last.
        default = sky.catalog.get_default_instance_type
        self.assertEqual(default(clouds=c), "cheap")
        self.assertEqual(default(max_hourly_cost=0, clouds=c), "free")
        self.assertEqual(default(max_hourly_cost=4.0, clouds=c), "cheap")
        self.assertIsNone(default(max_hourly_cost=-1, clouds=c))
        self.assertEqual(default(use_spot=True, clouds=c), "dear")
        self.assertEqual(default(cpus=8, memory=1, clouds=c), "cheap")  # nothing checked, nothing used
        with self.assertRaises(TypeError):
            default(max_hourly_cost="5", clouds=c)  # compared as passed: the interpreter refuses
        # The accelerator search caps the ranking price; the count is looked up as an int.
        acc = sky.catalog.get_instance_type_for_accelerator
        self.assertEqual(acc("H100", 8.0, clouds=c), (["dear", "cheap"], []))
        self.assertEqual(cat.calls[-1], ("find_for_accelerator", "H100", 8))
        self.assertEqual(acc("H100", 1, max_hourly_cost=100, clouds=c), (None, []))
        self.assertEqual(acc("H100", 1, clouds=c), (["free"], []))
        self.assertEqual(acc("H100", 8, True, clouds=c), (["dear"], []))
        self.assertEqual(acc("L4", 1, clouds=c), (None, []))
        validate = sky.catalog.validate_region_zone
        self.assertEqual(validate(None, None, clouds=c), (None, None))
        self.assertEqual(validate("r1", None, clouds=c), ("r1", "z1"))
        self.assertEqual(validate(None, "z2", clouds=c), ("r1", "z2"))
        with self.assertRaisesRegex(ValueError, "^unknown corvane region/zone: r9/None$"):
            validate("r9", None, clouds=c)


class InstallTest(unittest.TestCase):
    """install() on a fresh orchestrator, in a child interpreter where the package's own
    initialisation has not run."""

    def run_child(self, body):
        root = support.temp_dir(self)
        code = textwrap.dedent("""
            import json, sys, types
            pkg = types.ModuleType("corvane_skypilot")
            pkg.__path__ = [%r]
            sys.modules["corvane_skypilot"] = pkg
            import sky.catalog
            from corvane_skypilot import listmend
        """ % str(support.PACKAGE)) + textwrap.dedent(body)
        done = subprocess.run([support.BASE_PYTHON, "-c", code], capture_output=True, text=True, timeout=60,
                              env=support.child_env(root, [support.STANDIN]))
        return support.outcome(done)

    def test_install_twice_keeps_the_orchestrators_functions(self):
        out = self.run_child("""
            own = {n: getattr(sky.catalog, n) for n in %r}
            try:
                listmend._get_hourly_cost("t", clouds="aws")
            except KeyError as e:
                before = repr(e)
            loaded = (listmend._INSTALLED, dict(listmend._ORIGINALS))
            listmend.install(); listmend.install()
            result = {
                "before": before, "loaded": [loaded[0], len(loaded[1])],
                "originals_kept": all(listmend._ORIGINALS[n] is own[n] for n in own),
                "replaced": all(getattr(sky.catalog, n) is getattr(listmend, "_" + n) for n in own),
                "installed": listmend._INSTALLED,
            }
            print(json.dumps(result))
        """ % NAMES)
        self.assertEqual(out, {"before": "KeyError('get_hourly_cost')", "loaded": [False, 0],
                               "originals_kept": True, "replaced": True, "installed": True})

    def test_missing_catalog_function_replaces_nothing(self):
        out = self.run_child("""
            own = {n: getattr(sky.catalog, n) for n in %r}
            del sky.catalog.get_default_instance_type
            try:
                listmend.install()
                error = None
            except AttributeError as e:
                error = str(e)
            result = {"error": error, "installed": listmend._INSTALLED,
                      "saved": sorted(listmend._ORIGINALS),
                      "untouched": all(getattr(sky.catalog, n, None) in (own[n], None) for n in own)}
            print(json.dumps(result))
        """ % NAMES)
        self.assertIn("get_default_instance_type", out["error"])
        self.assertFalse(out["installed"])
        self.assertEqual(out["saved"], sorted(NAMES[:3]))
        self.assertTrue(out["untouched"])


if __name__ == "__main__":
    unittest.main()
