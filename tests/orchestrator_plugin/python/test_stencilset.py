"""The installer in a real virtual environment with the stand-in orchestrator."""

import os
import unittest

import support

W_SKY = "sky not importable \u2014 template not installed"
W_NO_DIR = "no writable site-packages dir found \u2014 .pth not installed"
I_NO_VENV = ("not running in a venv (sys.prefix == sys.base_prefix); .pth installer skipped to avoid polluting the "
             "system Python with an import that would fire on every interpreter start.")
HOOK = b"import corvane_skypilot\n"


def outside(directory, prefix):
    return ("site-packages %s is outside the venv prefix %s; refusing to install .pth there to avoid polluting the "
            "system Python" % (directory, prefix))


class InstallerInVenvTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.tempfile.TemporaryDirectory(prefix="corvane-plugin-venv-")
        cls.venv = support.Venv(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.venv.reset()
        self.packaged = (support.PACKAGE / "templates" / "corvane-ray.yml.j2").read_bytes()

    def step(self, body, prelude=""):
        return support.outcome(self.venv.run(support.step_script(body, prelude)))

    def test_hook_loads_plugin_at_every_start_and_current_files_are_not_rewritten(self):
        first = self.step("result = [stencilset.install(), __import__('sys').prefix]")
        self.assertEqual(first["result"][0], True)
        self.assertEqual(self.venv.hook.read_bytes(), HOOK)
        self.assertEqual(len(HOOK), 24)
        self.assertEqual(self.venv.template.read_bytes(), self.packaged)

        fresh = self.venv.run("import sys; print('corvane_skypilot' in sys.modules)")
        self.assertEqual(fresh.stdout.strip(), "True", fresh.stderr)

        for path in (self.venv.hook, self.venv.template):
            os.utime(path, (1_000_000_000, 1_000_000_000))
        again = self.step("result = stencilset.install()")
        self.assertEqual(again, {"result": True, "logs": []})
        for path in (self.venv.hook, self.venv.template):
            self.assertEqual(os.stat(path).st_mtime, 1_000_000_000, path)

    def test_hook_content_compared_with_universal_line_endings(self):
        cases = [
            (b"import corvane_skypilot\r\n", b"import corvane_skypilot\r\n"),  # current: left alone
            (b"import corvane_skypilot", HOOK),
            (b"import corvane_skypilot\n\n", HOOK),
            (b"import os\n", HOOK),
        ]
        for existing, expected in cases:
            with self.subTest(existing=existing):
                self.venv.reset()
                self.venv.hook.write_bytes(existing)
                got = self.step("result = stencilset._install_pth_file()")
                self.assertEqual(got, {"result": True, "logs": []})
                self.assertEqual(self.venv.hook.read_bytes(), expected)

    def test_template_is_replaced_whole_and_its_directory_created(self):
        for case in ("one byte", "no templates directory"):
            with self.subTest(case=case):
                self.venv.reset()
                if case == "one byte":
                    self.venv.template.write_bytes(self.packaged[:-1] + b"#")
                else:
                    support.shutil.rmtree(self.venv.template.parent)
                got = self.step("result = stencilset._install_jinja_template()")
                self.assertEqual(got, {"result": True, "logs": []})
                self.assertEqual(self.venv.template.read_bytes(), self.packaged)

    def test_only_the_first_existing_candidate_counts(self):
        site = str(self.venv.site)
        base_site = "/usr/lib/python3/dist-packages"
        cases = [
            # (candidates from getsitepackages or None when it is missing, sys.path, expected result, log)
            ([base_site, site], [], False, lambda prefix: ["INFO", outside(base_site, prefix)]),
            ([site + "/../../../../nowhere"], [], False, lambda prefix: ["WARNING", W_NO_DIR]),
            ([], [site + "/"], False, lambda prefix: ["WARNING", W_NO_DIR]),
            (None, ["/nonexistent/site-packages", site], True, None),
        ]
        for candidates, path, expected, log in cases:
            with self.subTest(candidates=candidates, path=path):
                self.venv.reset()
                patch = "del site.getsitepackages" if candidates is None else "site.getsitepackages = lambda: %r" % candidates
                # Loading the package placed the hook already: remove it, then ask again.
                got = self.step("import os, site, sys\nos.unlink(%r)\n%s\nsys.path[:] = %r\n"
                                "result = [stencilset._install_pth_file(), sys.prefix]\n"
                                % (str(self.venv.hook), patch, path))
                self.assertEqual(got["result"][0], expected)
                self.assertEqual(got["logs"], [log(got["result"][1])] if log else [])
                self.assertEqual(self.venv.hook.exists(), expected)

    def test_orchestrator_missing_still_writes_hook_but_reports_false(self):
        self.venv.reset(sky=False)
        got = self.step("result = [stencilset.install(), stencilset._install_pth_file()]")
        self.assertEqual(got["result"], [False, True])
        self.assertEqual(got["logs"], [["WARNING", W_SKY]])
        self.assertEqual(self.venv.hook.read_bytes(), HOOK)

    def test_template_missing_in_package(self):
        (self.venv.site / "corvane_skypilot" / "templates" / "corvane-ray.yml.j2").unlink()
        got = self.step("result = stencilset._install_jinja_template()")
        self.assertFalse(got["result"])
        level, message = got["logs"][0]
        self.assertEqual(level, "WARNING")
        self.assertTrue(message.startswith("corvane template missing in package: [Errno 2] No such file"), message)

    def test_write_failures_become_warnings(self):
        # A directory where a file should go fails the write even for root.
        self.venv.template.mkdir()
        self.venv.hook.mkdir()
        got = self.step("result = [stencilset.install(), str(stencilset._site_packages_dir())]")
        template, hook = str(self.venv.template), str(self.venv.hook)
        self.assertEqual(got["result"], [False, str(self.venv.site)])
        self.assertEqual(got["logs"], [
            ["WARNING", "could not install corvane template into %s ([Errno 21] Is a directory: '%s'). Install SkyPilot "
                        "in a writable venv or copy the file manually." % (template, template)],
            ["WARNING", "could not install corvane_skypilot.pth into %s ([Errno 21] Is a directory: '%s'). `sky` CLI "
                        "won't auto-load the corvane adapter \u2014 install in a writable venv or run "
                        "`import corvane_skypilot` manually." % (hook, hook)],
        ])
        # A templates path that is a file cannot become a directory.
        self.venv.template.rmdir()
        support.shutil.rmtree(self.venv.template.parent)
        self.venv.template.parent.write_text("not a directory")
        got = self.step("result = stencilset._install_jinja_template()")
        self.assertFalse(got["result"])
        self.assertIn("could not install corvane template into %s (" % self.venv.template, got["logs"][0][1])


class InstallerOutsideVenvTest(unittest.TestCase):
    def test_system_interpreter_gets_no_hook(self):
        tmp = support.temp_dir(self)
        (tmp / "home").mkdir()
        support.shutil.copytree(support.STANDIN / "sky", tmp / "sky")
        completed = support.subprocess.run(
            [support.BASE_PYTHON, "-c", support.step_script(
                "import site\n"
                "site.getsitepackages = lambda: (_ for _ in ()).throw(AssertionError('looked up'))\n"
                "result = stencilset._install_pth_file()\n")],
            capture_output=True, text=True, timeout=60,
            env=support.child_env(tmp / "home", [support.PACKAGE.parent, tmp]))
        got = support.outcome(completed)
        self.assertEqual(got, {"result": False, "logs": [["INFO", I_NO_VENV]]})
        self.assertFalse(any(p.name.endswith(".pth") for p in tmp.rglob("*")))


if __name__ == "__main__":
    unittest.main()
