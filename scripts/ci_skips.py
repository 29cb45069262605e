#!/usr/bin/python3
"""Fails a CI run on a test that skipped and that the README does not allow.

    ci_skips.py README.md junit.xml...

Reads CTest's JUnit reports (`ctest --output-junit`) and the table of tests
CI may skip, which sits in the README between the two markers below; each
row's first cell names a test (a CTest name, or a GoogleTest case
`Suite.Case` of a test that runs a whole suite, `*` matching any characters).
Prints one sentence per test or case skipped that no row names, with the reason the
test gave, and one per row that names no test of the run (a renamed or
removed test, whose row would otherwise excuse nothing silently); exits 1 if
it printed any, 0 otherwise.
"""

import fnmatch
import re
import sys
import xml.etree.ElementTree as ElementTree

BEGIN = "<!-- skips CI allows -->"
END = "<!-- end of the skips CI allows -->"


def allowed_names(readme_text):
    """The names in the first cell of each row of the marked table."""
    begin = readme_text.find(BEGIN)
    end = readme_text.find(END, begin + 1)
    if begin < 0 or end < 0:
        raise ValueError(f"the README has no table between `{BEGIN}` and `{END}`")
    rows = [line.strip() for line in readme_text[begin + len(BEGIN):end].splitlines()
            if line.strip().startswith("|")]
    names = []
    for row in rows[2:]:  # under the heading and its rule
        name = re.fullmatch(r"`([^`]+)`", row.strip("|").split("|")[0].strip())
        if name is None:
            raise ValueError(f"a row of the README's table of skips names no test in backquotes: {row}")
        names.append(name.group(1))
    return names


RUN = re.compile(r"^\[ RUN      \] (\S+)$", re.M)
SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+)(?: \(\d+ ms\))?$", re.M)


def skip_reason(output, case=None):
    """What GoogleTest printed after `file:line: Skipped`, on one line: in the
    part of the output of that case, when a suite's output holds several."""
    lines = output.splitlines()
    if case is not None:
        if f"[ RUN      ] {case}" not in lines:
            return ""
        lines = lines[lines.index(f"[ RUN      ] {case}") + 1:]
    for at, line in enumerate(lines):
        if case is not None and line.startswith("[ RUN      ]"):
            break  # the next case's
        if re.search(r":\d+: Skipped$", line):
            reason = []
            for text in lines[at + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                if text.strip():
                    reason.append(text.strip())
            return " ".join(reason)
    return ""


def unique(names):
    return list(dict.fromkeys(names))


def tests_of(report_path):
    """(name, skipped, reason) for each test of one JUnit report and, where a
    test runs a whole suite, for each case it ran, by the case's name."""
    tests = []
    for test in ElementTree.parse(report_path).getroot().iter("testcase"):
        name = test.get("name")
        output = test.findtext("system-out") or ""
        ran = unique(RUN.findall(output))
        skipped_cases = unique(SKIPPED.findall(output))
        # CTest marks a test skipped by its output or its exit status, or not
        # run for want of its program, as `notrun`; a test disabled in the
        # code is no skip.
        skipped = test.get("status") == "notrun" or test.find("skipped") is not None
        one_case = len(ran) == 1 and (name == ran[0] or name.endswith(":" + ran[0]))
        if one_case or not ran:
            tests.append((name, skipped, skip_reason(output) if skipped else ""))
            continue
        # A suite: a skipped case is named whether the suite passed the rest
        # or failed, so that no skip hides behind a failure beside it; the
        # suite itself where its output, cut short, names none.
        tests.append((name, skipped and not skipped_cases, ""))
        for case in unique(ran + skipped_cases):
            skip = case in skipped_cases
            tests.append((case, skip, skip_reason(output, case) if skip else ""))
    return tests


def check(readme_text, reports):
    """The sentences that fail the run."""
    allowed = allowed_names(readme_text)
    cases = [case for report in reports for case in tests_of(report)]
    sentences = []
    for name, skipped, reason in cases:
        if not skipped or any(fnmatch.fnmatchcase(name, pattern) for pattern in allowed):
            continue
        said = f'it said "{reason}"' if reason else "it gave no reason"
        sentences.append(f"{name} skipped, and the README's table of tests CI may skip does not "
                         f"name it: {said}.")
    for pattern in allowed:
        if not any(fnmatch.fnmatchcase(name, pattern) for name, _, _ in cases):
            sentences.append(f"The README's table of tests CI may skip names `{pattern}`, "
                             "which matches no test of this run.")
    return sentences


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as readme:
            sentences = check(readme.read(), argv[2:])
    except (OSError, ValueError, ElementTree.ParseError) as error:
        print(f"ci_skips: {error}", file=sys.stderr)
        return 2
    for sentence in sentences:
        print(sentence)
    if sentences:
        print("Each test above must run here, or be named in the README's table of tests CI may "
              "skip, with what it needs that CI does not have.")
    return 1 if sentences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
