"""Both units as installed (in the tree made by test_install_tree, taken as
the root): systemd-analyze verify accepts them, and systemd-analyze
security rates them no worse than the exposure docs/install.md quotes.
Nothing is loaded into the host's systemd."""

import os
import re
import shutil
import unittest

from pkg_support import MANDIR, SOURCE, TREE, UNITDIR, run

SYSTEMD_ANALYZE = shutil.which("systemd-analyze")
MAN = shutil.which("man")


def documented_exposure():
    with open(os.path.join(SOURCE, "docs", "install.md")) as f:
        m = re.search(r"exposure level (\d+\.\d+)", f.read())
    if m is None:
        raise AssertionError("docs/install.md quotes no \"exposure level N.N\"")
    return float(m.group(1))


@unittest.skipIf(SYSTEMD_ANALYZE is None, "systemd-analyze is not installed (Debian package systemd)")
class Units(unittest.TestCase):
    def test_verify_accepts_both_units(self):
        # The template as an instance. Its manual page man:cpe_agent(8) is
        # looked up in the tree (when man is installed).
        for name, path in (("cpe-agent.service", "cpe-agent.service"),
                           ("cpe-agent@lab1.service", "cpe-agent@.service")):
            with self.subTest(unit=name):
                unit = TREE + UNITDIR + "/" + path
                r = run([SYSTEMD_ANALYZE, "verify", f"--root={TREE}", f"--man={'yes' if MAN else 'no'}",
                         "--generators=no", "--recursive-errors=no", unit if "@" not in name else f"{unit}:{name}"],
                        env=dict(os.environ, MANPATH=TREE + MANDIR))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stderr.strip(), "", r.stderr)

    def test_security_exposure_is_at_most_the_documented_one(self):
        limit = documented_exposure()
        for name in ("cpe-agent.service", "cpe-agent@lab1.service"):
            with self.subTest(unit=name):
                r = run([SYSTEMD_ANALYZE, "security", "--offline=yes", f"--root={TREE}", "--no-pager", name])
                m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertLessEqual(float(m.group(1)), limit, r.stdout)


if __name__ == "__main__":
    unittest.main()
