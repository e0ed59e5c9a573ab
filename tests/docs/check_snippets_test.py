#!/usr/bin/env python3
"""The snippet checker on small made-up documents: what passes and each fault it must catch."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_snippets  # noqa: E402

SOURCE = """\
#include <cstdio>
int main() {
    // [greet]
    std::puts("hello");
    // [inner]
    std::puts("again");
    // [/inner]
    // [/greet]
    return 0;
}
# [shell]
echo hi
# [/shell]
<!-- [page] -->
<p>x</p>
<!-- [/page] -->
"""


def document(body):
    return "# Doc\n\nText.\n\n" + body + "\nMore text.\n"


class SnippetCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = Path(self.dir.name)
        (self.root / "src").mkdir()
        (self.root / "src" / "a.cpp").write_text(SOURCE)

    def tearDown(self):
        self.dir.cleanup()

    def run_on(self, body):
        doc = self.root / "doc.md"
        doc.write_text(document(body))
        return check_snippets.check(self.root, doc)

    def test_matching_blocks_pass(self):
        cases = {
            "indented region, nested markers left out":
                '<!-- snippet: src/a.cpp#greet -->\n```cpp\nstd::puts("hello");\n'
                'std::puts("again");\n```\n',
            "shell comment markers, tilde fence":
                "<!-- snippet: src/a.cpp#shell -->\n~~~sh\necho hi\n~~~\n",
            "html comment markers, block indented as a whole":
                "<!-- snippet: src/a.cpp#page -->\n```html\n  <p>x</p>\n```\n",
            "unmarked block is not checked":
                "```\nanything at all\n```\n",
        }
        for label, body in cases.items():
            with self.subTest(label):
                count, faults = self.run_on(body)
                self.assertEqual(faults, [])
        self.assertEqual(self.run_on(cases["shell comment markers, tilde fence"])[0], 1)

    def test_faults_are_reported(self):
        cases = {
            "a line differs": (
                '<!-- snippet: src/a.cpp#greet -->\n```cpp\nstd::puts("hello");\n'
                'std::puts("AGAIN");\n```\n', "block differs"),
            "a line is missing": (
                '<!-- snippet: src/a.cpp#greet -->\n```cpp\nstd::puts("hello");\n```\n',
                "block differs"),
            "relative indentation differs": (
                '<!-- snippet: src/a.cpp#greet -->\n```cpp\nstd::puts("hello");\n'
                '  std::puts("again");\n```\n', "block differs"),
            "missing file": (
                "<!-- snippet: src/gone.cpp#greet -->\n```\nx\n```\n", "no such file"),
            "missing markers": (
                "<!-- snippet: src/a.cpp#absent -->\n```\nx\n```\n", "no marker lines"),
            "marker not directly followed by a block": (
                "<!-- snippet: src/a.cpp#shell -->\n\n```sh\necho hi\n```\n",
                "not followed by a closed code block"),
            "block never closed": (
                "<!-- snippet: src/a.cpp#shell -->\n```sh\necho hi\n", "not followed"),
        }
        for label, (body, message) in cases.items():
            with self.subTest(label):
                count, faults = self.run_on(body)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(message, faults[0])

    def test_region_marked_twice_is_a_fault(self):
        (self.root / "src" / "b.sh").write_text("# [x]\na\n# [/x]\n# [x]\nb\n# [/x]\n")
        count, faults = self.run_on("<!-- snippet: src/b.sh#x -->\n```\na\n```\n")
        self.assertEqual(len(faults), 1)
        self.assertIn("more than once", faults[0])

    def test_code_that_merely_contains_brackets_is_no_marker(self):
        (self.root / "src" / "c.cpp").write_text(
            "// [v]\nint x = v[0]; // [v] is used here\n// [/v]\n")
        count, faults = self.run_on(
            "<!-- snippet: src/c.cpp#v -->\n```\nint x = v[0]; // [v] is used here\n```\n")
        self.assertEqual(faults, [])

    def test_exit_status(self):
        good = self.root / "good.md"
        good.write_text(document("<!-- snippet: src/a.cpp#shell -->\n```\necho hi\n```\n"))
        bad = self.root / "bad.md"
        bad.write_text(document("<!-- snippet: src/a.cpp#shell -->\n```\necho bye\n```\n"))
        self.assertEqual(check_snippets.main(["x", str(self.root), str(good)]), 0)
        self.assertEqual(check_snippets.main(["x", str(self.root), str(good), str(bad)]), 1)


if __name__ == "__main__":
    unittest.main()
