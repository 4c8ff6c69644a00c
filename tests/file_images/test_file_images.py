"""The kept files of two builds of the same sources (CPE_BUILD_DIR, run under
its emulator if it has one, and CPE_PEER_BUILD_DIR, a native build): the
same steps give the same bytes, and each build reads the files the other
wrote."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import command, deadline  # noqa: E402

OWN = os.path.join(os.environ["CPE_BUILD_DIR"], "tests", "file_images", "file_images")
PEER = os.path.join(os.environ["CPE_PEER_BUILD_DIR"], "tests", "file_images", "file_images")


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=deadline(60))
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)}: status {r.returncode}\n{r.stdout}{r.stderr}")
    return r.stdout


def own(*args):
    return run(command(OWN, *args))


def peer(*args):
    return run([PEER, *args])


def first_difference(a, b):
    """Where two byte strings part, with 16 bytes of each from there."""
    i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
    return f"first difference at byte {i} of {len(a)}/{len(b)}: {a[i:i + 16].hex()} / {b[i:i + 16].hex()}"


class FileImages(unittest.TestCase):
    def setUp(self):
        for tool in (OWN, PEER):
            if not os.path.exists(tool):
                self.fail("not built: " + tool)
        self.cases = own("list").split()
        self.assertEqual(self.cases, peer("list").split(), "both builds know the same cases")
        self.assertTrue(self.cases)

    def root(self):
        path = tempfile.mkdtemp(prefix="file_images.")
        self.addCleanup(shutil.rmtree, path, ignore_errors=True)
        return path

    def test_same_steps_give_the_same_bytes_and_each_build_reads_the_other(self):
        for case in self.cases:
            with self.subTest(case=case):
                files = own("files", case).split()
                mine, theirs = self.root(), self.root()
                own("write", case, mine)
                peer("write", case, theirs)
                for rel in files:
                    with open(os.path.join(mine, rel), "rb") as f:
                        a = f.read()
                    with open(os.path.join(theirs, rel), "rb") as f:
                        b = f.read()
                    self.assertTrue(a == b, f"{case}: {rel} differs between the builds; " + first_difference(a, b))
                own("check", case, theirs)
                peer("check", case, mine)


if __name__ == "__main__":
    unittest.main()
