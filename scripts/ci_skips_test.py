#!/usr/bin/python3
"""Tests of ci_skips.py against reports as CTest 3.25 writes them."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ci_skips  # noqa: E402


def case(name, skipped_because=None):
    """A <testcase> as CTest writes it for a GoogleTest test."""
    if skipped_because is None:
        return (f'<testcase name="{name}" classname="{name}" time="0.1" status="run">'
                f"<system-out>[ RUN      ] {name}\n[       OK ] {name} (0 ms)\n</system-out></testcase>")
    return (f'<testcase name="{name}" classname="{name}" time="0.1" status="notrun">'
            '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
            f"<system-out>[ RUN      ] {name}\n/src/e2e/x_test.cc:12: Skipped\n{skipped_because}\n\n"
            f"[  SKIPPED ] {name} (0 ms)\n[  SKIPPED ] 1 test, listed below:\n"
            f"[  SKIPPED ] {name}\n</system-out></testcase>")


def suite(name, *cases):
    """A <testcase> as CTest writes it for a test running a whole GoogleTest
    suite: each case is (name, "ok" | "fail" | reason it skipped)."""
    out = [f"Note: Google Test filter = {name}.*", f"[----------] {len(cases)} tests from {name}"]
    for case_name, outcome in cases:
        out.append(f"[ RUN      ] {case_name}")
        if outcome == "ok":
            out.append(f"[       OK ] {case_name} (0 ms)")
        elif outcome == "fail":
            out += ["/src/x/x_test.cc:20: Failure", "Value of: false", f"[  FAILED  ] {case_name} (1 ms)"]
        else:
            out += ["/src/x/x_test.cc:12: Skipped", outcome, "", f"[  SKIPPED ] {case_name} (0 ms)"]
    skipped = [case_name for case_name, outcome in cases if outcome not in ("ok", "fail")]
    failed = [case_name for case_name, outcome in cases if outcome == "fail"]
    if skipped:
        out.append(f"[  SKIPPED ] {len(skipped)} test, listed below:")
        out += [f"[  SKIPPED ] {case_name}" for case_name in skipped]
    if failed:
        out.append(f"[  FAILED  ] {len(failed)} test, listed below:")
        out += [f"[  FAILED  ] {case_name}" for case_name in failed]
    # The program exits 1 on a failed case, else 77 on a skipped one.
    status, mark = (("fail", '<failure message=""/>') if failed else
                    ("notrun", '<skipped message="SKIP_RETURN_CODE=77"/>') if skipped else ("run", ""))
    text = "\n".join(out).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return (f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">{mark}'
            f"<system-out>{text}\n</system-out></testcase>")


def report(*cases):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="1">'
            + "".join(cases) + "</testsuite>\n")


def readme(*names):
    rows = "".join(f"| `{name}` | what it needs | why CI lacks it |\n" for name in names)
    return ("# x\n\nText with `Other.Name` in it.\n\n" + ci_skips.BEGIN + "\n"
            "| Test | Needs | Why CI lacks it |\n|---|---|---|\n" + rows + ci_skips.END + "\n")


class CiSkipsTest(unittest.TestCase):
    def run_checker(self, readme_text, *reports):
        with tempfile.TemporaryDirectory() as scratch:
            paths = []
            for at, text in enumerate(reports):
                paths.append(os.path.join(scratch, f"junit-{at}.xml"))
                with open(paths[-1], "w", encoding="utf-8") as out:
                    out.write(text)
            readme_path = os.path.join(scratch, "README.md")
            with open(readme_path, "w", encoding="utf-8") as out:
                out.write(readme_text)
            done = subprocess.run([sys.executable, os.path.join(HERE, "ci_skips.py"), readme_path, *paths],
                                  capture_output=True, text=True, check=False)
            return done.returncode, done.stdout, done.stderr

    def test_a_skip_the_readme_does_not_name_fails_with_its_reason(self):
        status, out, _ = self.run_checker(
            readme("Listed.NeedsAnAccount"),
            report(case("Runs.Fine"), case("Listed.NeedsAnAccount", "no `claude` on PATH")),
            report(case("Unlisted.NeedsRoot", "only root &amp; &lt;nobody&gt; may\nchown it")))
        self.assertEqual(status, 1, out)
        self.assertIn('Unlisted.NeedsRoot skipped, and the README\'s table of tests CI may skip does not '
                      'name it: it said "only root & <nobody> may chown it".', out)
        self.assertNotIn("Listed.NeedsAnAccount", out)
        self.assertNotIn("Runs.Fine", out)

    def test_skips_the_readme_names_pass_by_name_or_pattern(self):
        status, out, _ = self.run_checker(
            readme("Listed.NeedsAnAccount", "Rows/Table.Row/*root*"),
            report(case("Listed.NeedsAnAccount", "no account"),
                   case("Rows/Table.Row/as_root", "needs root"),
                   case("Rows/Table.Row/as_root_in_a_container", "needs root"),
                   case("Rows/Table.Row/as_a_user")))
        self.assertEqual((status, out), (0, ""))

    def test_a_row_that_matches_no_test_fails(self):
        status, out, _ = self.run_checker(readme("Renamed.Long*", "Listed.NeedsAnAccount"),
                                          report(case("Listed.NeedsAnAccount", "no account")))
        self.assertEqual(status, 1, out)
        self.assertIn("names `Renamed.Long*`, which matches no test of this run.", out)
        self.assertNotIn("Listed.NeedsAnAccount", out)

    def test_a_skip_without_a_reason_is_named_all_the_same(self):
        status, out, _ = self.run_checker(readme(), report(
            '<testcase name="plain" classname="plain" time="0" status="notrun">'
            '<skipped message="Unable to find executable"/><system-out></system-out></testcase>',
            '<testcase name="A.Off" classname="A.Off" time="0" status="disabled">'
            "<system-out>Disabled</system-out></testcase>"))
        self.assertEqual(status, 1, out)
        self.assertIn("plain skipped, and the README's table of tests CI may skip does not name it: "
                      "it gave no reason.", out)
        self.assertNotIn("A.Off", out)  # disabled in the code, not for want of anything

    def test_a_readme_without_the_table_or_with_an_unnamed_row_is_an_error(self):
        for text in ["# no table here\n",
                     readme("Listed.One").replace("| `Listed.One` |", "| Listed.One |")]:
            status, out, err = self.run_checker(text, report(case("Listed.One", "x")))
            self.assertEqual(status, 2, out + err)
            self.assertIn("ci_skips:", err)

    def test_a_suites_skipped_cases_are_named_each_and_allowed_by_their_own_rows(self):
        status, out, _ = self.run_checker(
            readme("Sandbox.NeedsClaude", "Turn.Runs*"),
            report(suite("Sandbox", ("Sandbox.Holds", "ok"), ("Sandbox.NeedsClaude", "no `claude`")),
                   suite("Turn", ("Turn.RunsOpencode", "ok"), ("Turn.NeedsCgroups", "no <cgroup> & no root"),
                         ("Turn.NeedsLoop", "no loop device")),
                   suite("Clean", ("Clean.One", "ok"))))
        self.assertEqual(status, 1, out)
        # By the case and the reason it gave, not by the suite or another case's reason.
        self.assertIn("Turn.NeedsCgroups skipped, and the README's table of tests CI may skip does not "
                      'name it: it said "no <cgroup> & no root".', out)
        self.assertIn('Turn.NeedsLoop skipped, and the README\'s table of tests CI may skip does not '
                      'name it: it said "no loop device".', out)
        for allowed_or_passed in ["Sandbox", "Turn skipped", "RunsOpencode", "Clean"]:
            self.assertNotIn(allowed_or_passed, out)

    def test_a_skip_beside_a_failed_case_is_named_and_the_suite_counted_failed(self):
        failed = suite("Store", ("Store.Writes", "fail"), ("Store.NeedsRoot", "only root may chown"))
        self.assertIn('status="fail"', failed)
        status, out, _ = self.run_checker(readme(), report(failed))
        self.assertEqual(status, 1, out)
        self.assertIn('Store.NeedsRoot skipped, and the README\'s table of tests CI may skip does not '
                      'name it: it said "only root may chown".', out)
        self.assertNotIn("Store.Writes", out)

    def test_a_skipped_suite_whose_output_names_no_skipped_case_is_named_itself(self):
        cut = suite("Long", ("Long.Runs", "ok"), ("Long.NeedsRoot", "no root"))
        cut = cut[:cut.index("[ RUN      ] Long.NeedsRoot")] + "...</system-out></testcase>"
        status, out, _ = self.run_checker(readme(), report(cut))
        self.assertEqual(status, 1, out)
        self.assertIn("Long skipped, and the README's table of tests CI may skip does not name it", out)

    def test_a_row_matches_a_case_a_suite_ran(self):
        status, out, _ = self.run_checker(
            readme("Turn.OpencodesOwnCheck*", "Rows/Table.Row/*"),
            report(suite("Turn", ("Turn.Other", "ok"), ("Turn.OpencodesOwnCheckRuns", "ok")),
                   suite("Rows/Table", ("Rows/Table.Row/0", "no root"), ("Rows/Table.Row/1", "ok"))))
        self.assertEqual((status, out), (0, ""))

    def test_the_readmes_own_table_is_read(self):
        with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as text:
            names = ci_skips.allowed_names(text.read())
        self.assertTrue(names)
        for name in names:
            self.assertRegex(name, r"^[\w/.*:-]+$")


if __name__ == "__main__":
    unittest.main()
