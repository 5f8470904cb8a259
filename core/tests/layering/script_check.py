"""What the tests of the source checks (scripts/check_layering,
scripts/check_threads) share: where the tree is, how a check runs on a copy,
and the two cases every check must pass."""

import os
import subprocess
import sys

SOURCE = os.environ.get("KB_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))


def script(name):
    return os.path.join(SOURCE, "scripts", name)


def run_script(check, root=None):
    args = [sys.executable, check] + (["--root", root] if root else [])
    return subprocess.run(args, capture_output=True, text=True, check=False)


class PassingTrees:
    """Mixed into a check's TestCase, which sets CHECK and a copy in self.tmp."""

    def test_the_real_tree_passes(self):
        result = run_script(self.CHECK)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_an_untouched_copy_passes(self):
        result = run_script(self.CHECK, self.tmp)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
