"""The corvane cloud's per-cloud catalog (sky.catalog.corvane_catalog) over the stand-in
orchestrator, in this interpreter."""

import sys
import unittest

import support
from support import Entry, FakeCatalog, regions_of, use_catalog

support.orchestrator_in_process()
import corvane_skypilot  # noqa: E402,F401  (registers the catalog module with the orchestrator)
import sky.catalog  # noqa: E402
from corvane_skypilot import catalog as packaged  # noqa: E402
from corvane_skypilot import pricewell  # noqa: E402

PAIRS = [Entry("a", region="r1", zone="z1"), Entry("b", region="r1", zone="z2"),
         Entry("c", region="r1", zone="z1"), Entry("d", region="r2", zone="z3")]


class RegionsAndZonesTest(unittest.TestCase):
    def test_one_region_object_per_distinct_pair_in_table_order(self):
        use_catalog(self, pricewell, FakeCatalog(PAIRS))
        self.assertEqual(regions_of(pricewell.regions()), [("r1", ["z1"]), ("r1", ["z2"]), ("r2", ["z3"])])
        use_catalog(self, pricewell, FakeCatalog([]))
        self.assertEqual(pricewell.regions(), [])

    def test_validate_region_zone(self):
        cases = [
            (("r1", None), ("r1", "z1")),
            ((None, "z2"), ("r1", "z2")),
            (("r2", "z3"), ("r2", "z3")),
            (("r1", "z3"), "unknown corvane region/zone: r1/z3"),
            (("R1", None), "unknown corvane region/zone: R1/None"),
            (("", None), "unknown corvane region/zone: /None"),
        ]
        use_catalog(self, pricewell, FakeCatalog(PAIRS))
        for args, expected in cases:
            with self.subTest(args=args):
                if isinstance(expected, tuple):
                    self.assertEqual(pricewell.validate_region_zone(*args), expected)
                else:
                    with self.assertRaises(ValueError) as caught:
                        pricewell.validate_region_zone(*args)
                    self.assertEqual(str(caught.exception), expected)
        # Both halves missing: answered without reading the table, even an empty one.
        empty = use_catalog(self, pricewell, FakeCatalog([]))
        self.assertEqual(pricewell.validate_region_zone(None, None), (None, None))
        self.assertEqual(empty.calls, [])
        with self.assertRaisesRegex(ValueError, "^unknown corvane region/zone: r1/None$"):
            pricewell.validate_region_zone(region="r1", zone=None)

    def test_regions_for_instance_type_and_accelerator(self):
        table = [Entry("spot", spot_per_hour=1.0, region="r1", zone="z1"),
                 Entry("list-only", region="r1", zone="z1"),
                 Entry("other-zone", region="r1", zone="z2")]
        cat = use_catalog(self, pricewell, FakeCatalog(table))
        self.assertEqual(regions_of(pricewell.get_region_zones_for_instance_type("list-only", False)), [("r1", ["z1"])])
        self.assertEqual(pricewell.get_region_zones_for_instance_type("list-only", True), [])
        self.assertEqual(regions_of(pricewell.get_region_zones_for_instance_type("list-only", None)), [("r1", ["z1"])])
        self.assertEqual(pricewell.get_region_zones_for_instance_type("missing", use_spot=False), [])
        # Two instance types in one zone give one region; the count reaches the catalog as an int.
        self.assertEqual(regions_of(pricewell.get_region_zones_for_accelerators("H100", 8.0)),
                         [("r1", ["z1"]), ("r1", ["z2"])])
        self.assertEqual(cat.calls[-1], ("find_for_accelerator", "H100", 8))
        self.assertIs(type(cat.calls[-1][2]), int)
        self.assertEqual(regions_of(pricewell.get_region_zones_for_accelerators("H100", 8, use_spot=True)),
                         [("r1", ["z1"])])
        self.assertEqual(pricewell.get_region_zones_for_accelerators("L4", 2.9), [])
        self.assertEqual(cat.calls[-1], ("find_for_accelerator", "L4", 2))

    def test_entry_with_a_region_that_is_not_text_fails_the_call(self):
        use_catalog(self, pricewell, FakeCatalog([Entry("a"), Entry("b", zone=None)]))
        with self.assertRaisesRegex(TypeError, "zone_name"):
            pricewell.regions()
        with self.assertRaisesRegex(TypeError, "region_name"):
            pricewell._region_with_zones(None, "z1")


class InstanceTypeLookupsTest(unittest.TestCase):
    def test_listed_and_unlisted_types(self):
        use_catalog(self, pricewell, FakeCatalog([Entry("t", vcpus=26, memory_gb=225.0, accelerator_count=1)]))
        self.assertTrue(pricewell.instance_type_exists("t"))
        self.assertFalse(pricewell.instance_type_exists("T"))
        self.assertEqual(pricewell.get_vcpus_mem_from_instance_type("t"), (26, 225.0))
        self.assertIs(type(pricewell.get_vcpus_mem_from_instance_type("t")[0]), int)  # as the catalog holds it
        self.assertEqual(pricewell.get_vcpus_mem_from_instance_type("x"), (None, None))
        self.assertEqual(pricewell.get_accelerators_from_instance_type("t"), {"H100": 1})
        self.assertIsNone(pricewell.get_accelerators_from_instance_type("x"))
        self.assertEqual(pricewell.get_arch_from_instance_type("x"), "x86_64")
        self.assertIsNone(pricewell.get_image_id_from_tag("tag", region="r1"))
        self.assertFalse(pricewell.is_image_tag_valid("tag"))
        self.assertIsNone(pricewell.check_accelerator_attachable_to_host("x", {"H100": 99}, "nowhere"))

    def test_argument_kinds_are_refused_before_any_lookup(self):
        cat = use_catalog(self, pricewell, FakeCatalog([Entry("t")]))
        cases = [
            (lambda: pricewell.get_vcpus_mem_from_instance_type(None), "instance_type"),
            (lambda: pricewell.instance_type_exists(b"t"), "instance_type"),
            (lambda: pricewell.get_default_instance_type(cpus=8), "cpus"),
            (lambda: pricewell.get_default_instance_type(max_hourly_cost="5"), "max_hourly_cost"),
            (lambda: pricewell.get_region_zones_for_accelerators("H100", "8"), "acc_count"),
            (lambda: pricewell.get_instance_type_for_accelerator("H100", 8, memory=64), "memory"),
            (lambda: pricewell.list_accelerators(quantity_filter="8"), "quantity_filter"),
            (lambda: pricewell.list_accelerator_counts(region_filter=1), "region_filter"),
            (lambda: pricewell.check_accelerator_attachable_to_host("t", ["H100"]), "accelerators"),
            (lambda: pricewell.validate_region_zone(1, None), "region"),
            (lambda: pricewell.get_hourly_cost("t", zone=3), "zone"),
        ]
        for call, parameter in cases:
            with self.subTest(parameter=parameter):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertIn(parameter, str(caught.exception))
        self.assertEqual(cat.calls, [])
        with self.assertRaises(TypeError):
            pricewell.get_hourly_cost("t", False, None, None, "surplus")
        with self.assertRaises(TypeError):
            pricewell.get_hourly_cost("t", clouds="corvane")


class PricesTest(unittest.TestCase):
    def test_hourly_cost(self):
        use_catalog(self, pricewell, FakeCatalog([Entry("t", list_per_hour=3, spot_per_hour=1.5), Entry("l")]))
        self.assertEqual(pricewell.get_hourly_cost("t"), 3)
        self.assertIs(type(pricewell.get_hourly_cost("t")), int)
        self.assertEqual(pricewell.get_hourly_cost("t", True, "nowhere", "none"), 1.5)
        for args, message in [(("x",), "unknown corvane instance_type: x"), (("l", True), "spot not available for l")]:
            with self.assertRaises(ValueError) as caught:
                pricewell.get_hourly_cost(*args)
            self.assertEqual(str(caught.exception), message)

    def test_default_instance_type(self):
        table = [Entry("dear", list_per_hour=9.0, spot_per_hour=2.0), Entry("cheap-a", list_per_hour=4.0),
                 Entry("cheap-b", list_per_hour=4.0, spot_per_hour=3.0), Entry("free", list_per_hour=0, spot_per_hour=0.0)]
        use_catalog(self, pricewell, FakeCatalog(table))
        cases = [
            ({}, "cheap-a"),                            # ties: the earlier; a zero price ranks last
            ({"cpus": "8+", "memory": "64", "disk_tier": "high", "region": "x", "zone": "y"}, "cheap-a"),
            ({"use_spot": True}, "dear"),               # spot prices 2.0, 3.0 and 0 (infinite)
            ({"max_hourly_cost": 4}, "cheap-a"),        # a cap equal to a price keeps it
            ({"max_hourly_cost": 3.99}, None),
            ({"max_hourly_cost": 1e9, "use_spot": True}, "dear"),
            ({"max_hourly_cost": float("inf")}, "cheap-a"),
        ]
        for kwargs, expected in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                self.assertEqual(pricewell.get_default_instance_type(**kwargs), expected)
        use_catalog(self, pricewell, FakeCatalog([Entry("a", list_per_hour=0), Entry("b", list_per_hour=0)]))
        self.assertEqual(pricewell.get_default_instance_type(), "a")
        self.assertIsNone(pricewell.get_default_instance_type(max_hourly_cost=100))
        use_catalog(self, pricewell, FakeCatalog([Entry("a")]))
        self.assertIsNone(pricewell.get_default_instance_type(use_spot=True))
        use_catalog(self, pricewell, FakeCatalog([]))
        self.assertIsNone(pricewell.get_default_instance_type())

    def test_instance_types_for_an_accelerator_keep_the_lookup_order(self):
        found = [Entry("second", list_per_hour=9.0), Entry("first", list_per_hour=2.0, spot_per_hour=1.0),
                 Entry("free", list_per_hour=0)]
        cat = use_catalog(self, pricewell, FakeCatalog([], found=found))
        self.assertEqual(pricewell.get_instance_type_for_accelerator("H100", 8.0), (["second", "first", "free"], []))
        self.assertEqual(cat.calls[-1], ("find_for_accelerator", "H100", 8))
        self.assertEqual(pricewell.get_instance_type_for_accelerator("H100", 8, use_spot=True), (["first"], []))
        self.assertEqual(pricewell.get_instance_type_for_accelerator("H100", 8, max_hourly_cost=100),
                         (["second", "first"], []))
        self.assertEqual(pricewell.get_instance_type_for_accelerator("H100", 8, max_hourly_cost=1), (None, []))
        use_catalog(self, pricewell, FakeCatalog([]))
        self.assertEqual(pricewell.get_instance_type_for_accelerator("H100", 2.9), (None, []))


class ListingsTest(unittest.TestCase):
    def setUp(self):
        use_catalog(self, pricewell, FakeCatalog([
            Entry("h8", "H100", 8, 208, 1800.0, 20.0, None, "r1"),
            Entry("a8", "A100", 8, 240, 1800.0, 10.0, 6.0, "r2"),
            Entry("h1", "H100", 1, 26, 225.0, 2.5, 1.5, "r2"),
            Entry("h8b", "H100", 8, 208, 1800.0, 21.0, None, "r3"),
        ]))

    def test_instance_type_information_records(self):
        listing = pricewell.list_accelerators()
        self.assertEqual(list(listing), ["H100", "A100"])
        self.assertEqual([info.instance_type for info in listing["H100"]], ["h8", "h1", "h8b"])
        info = listing["H100"][0]
        self.assertEqual(info._asdict(), dict(cloud="Corvane", instance_type="h8", accelerator_name="H100",
                                              accelerator_count=8.0, cpu_count=208, device_memory=None,
                                              memory=1800.0, price=20.0, spot_price=-1.0, region="r1"))
        self.assertIs(type(info.accelerator_count), float)
        self.assertEqual(listing["H100"][1].spot_price, 1.5)

    def test_name_and_quantity_filters(self):
        cases = [
            (dict(name_filter="h100"), []),
            (dict(name_filter="h100", case_sensitive=False), ["H100"]),
            (dict(name_filter=""), ["H100", "A100"]),
            (dict(name_filter="100", region_filter="nowhere", all_regions=True, gpus_only=False, require_price=False),
             ["H100", "A100"]),
            (dict(quantity_filter=1), ["H100"]),
            (dict(quantity_filter=8.7), ["H100", "A100"]),
        ]
        for kwargs, names in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                self.assertEqual(list(pricewell.list_accelerators(**kwargs)), names)
        self.assertEqual(pricewell.list_accelerator_counts(), {"H100": [1, 8], "A100": [8]})
        self.assertEqual(pricewell.list_accelerator_counts(quantity_filter=8), {"H100": [8], "A100": [8]})
        self.assertEqual(pricewell.list_accelerator_counts(name_filter="a1", case_sensitive=False), {"A100": [8]})
        use_catalog(self, pricewell, FakeCatalog([]))
        self.assertEqual(pricewell.list_accelerators(), {})
        self.assertEqual(pricewell.list_accelerator_counts(), {})


class OrchestratorDispatchTest(unittest.TestCase):
    def test_registered_as_the_clouds_catalog_module(self):
        self.assertIs(sys.modules["sky.catalog.corvane_catalog"], pricewell)
        entry = packaged.INSTANCE_TYPES[0]
        self.assertEqual(sky.catalog._map_clouds_catalog("corvane", "get_hourly_cost", entry.instance_type),
                         entry.list_per_hour)
        self.assertTrue(sky.catalog._map_clouds_catalog("corvane", "instance_type_exists", entry.instance_type))

    def test_catalog_changes_are_seen_by_the_next_call(self):
        saved = packaged.INSTANCE_TYPES
        self.addCleanup(setattr, packaged, "INSTANCE_TYPES", saved)
        packaged.INSTANCE_TYPES = [Entry("only", list_per_hour=1.0)]
        self.assertEqual(pricewell.get_default_instance_type(), "only")
        self.assertEqual(pricewell.get_hourly_cost("only"), 1.0)

    def test_packaged_table_keeps_the_contract(self):
        names = [e.instance_type for e in packaged.INSTANCE_TYPES]
        self.assertEqual(len(names), len(set(names)))
        for e in packaged.INSTANCE_TYPES:
            with self.subTest(e.instance_type):
                self.assertIs(packaged.get(e.instance_type), e)
                self.assertIsInstance(e.accelerator_count, int)
                self.assertTrue(all(isinstance(v, str) for v in (e.region, e.zone, e.corvane_sku_key)))
                self.assertIn(e, packaged.find_for_accelerator(e.accelerator_name.lower(), e.accelerator_count))
                self.assertTrue(e.spot_per_hour is None or e.spot_per_hour > 0)
        self.assertIsNone(packaged.get("nope"))


if __name__ == "__main__":
    unittest.main()
