"""One whole session of an agent started as a unit starts it, from an
installed or unpacked tree, against the test ACS, and what the package tests
check of it."""

import os
import sys

from pkg_support import BUILD, DEADLINE, PKGLIBDIR, SOURCE, UNITDIR, UnitStart, temp_dir, write_stun_conf

sys.path.insert(0, os.path.join(SOURCE, "tools"))

from test_acs import AuthConfig, ScriptedAcs, default_session  # noqa: E402
import tls_certs  # noqa: E402

ACS_USER = "pkg-acs-user"
ACS_PASSWORD = "Pw-5d0e2c91-pkg"
CA_SLOT = ("etc", "Tolvaneer", "certs", "ca.pem")


def write_for_test(test, path, text):
    """Writes a settings file of a tree for one test; the file is put back
    as it was afterwards."""
    try:
        with open(path) as f:
            before = f.read()
    except FileNotFoundError:
        before = None

    def put_back():
        if before is None:
            os.remove(path)
        else:
            with open(path, "w") as f:
                f.write(before)
    test.addCleanup(put_back)
    with open(path, "w") as f:
        f.write(text)


def run_session(test, tree, unit_name, instance, settings=(), https=False):
    """Starts the agent of `unit_name` (as `instance`) from `tree`, with the
    settings files `settings` ((path, text) pairs written into the tree),
    gives its store the ACS with the tree's vexta, and waits for one
    completed session. Returns (unit, the first Inform, the files the
    running agent maps)."""
    for path, text in settings:
        write_for_test(test, tree + path, text)
    unit = UnitStart(tree, tree + UNITDIR + "/" + unit_name, instance, temp_dir(test, "cpe-unit-"))
    test.addCleanup(unit.stop)
    unit.prepare()
    write_stun_conf(unit.conf)

    kw = {}
    if https:
        work = tls_certs.Workdir()
        test.addCleanup(work.cleanup)
        ca = tls_certs.Ca(work.path, "Package Test CA")
        kw = {"tls": tls_certs.server_context(*ca.issue("localhost", ["DNS:localhost"])), "url_host": "localhost"}
        os.makedirs(os.path.join(unit.root, *CA_SLOT[:-1]), exist_ok=True)
        with open(ca.cert, "rb") as src, open(os.path.join(unit.root, *CA_SLOT), "wb") as dst:
            dst.write(src.read())
    acs = ScriptedAcs(default_script=default_session, auth=AuthConfig("digest", ACS_USER, ACS_PASSWORD), **kw).start()
    test.addCleanup(acs.stop)

    def transcript():
        log = os.path.join(unit.env["LOGS_DIRECTORY"], "cpe.log")
        text = ""
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                text = f.read()[-4000:]
        return (acs.format_transcript(verbose=True) + "\n--- cpe.log (tail) ---\n" + text
                + "\n--- agent output ---\n" + unit.output()[-3000:])

    unit.tool("vexta", "set", "0x300005", "--text", acs.url)
    unit.tool("vexta", "set", "0x300006", "--text", ACS_USER)
    unit.tool("vexta", "set", "0x300007", "--text", ACS_PASSWORD)
    unit.start()
    try:
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        inform = acs.wait_for_inform(None, DEADLINE)
        mapped = unit.mapped_files()
    except (AssertionError, FileNotFoundError) as e:
        raise AssertionError(f"{e}\n{transcript()}") from None
    test.assertEqual(acs.errors, [], transcript())
    return unit, inform, mapped


def assert_runs_from_tree(test, tree, unit, inform, mapped, tls):
    """The first Inform of a fresh root; the store, the plug-in and (with
    https) the TLS module mapped from the tree's private directory, nothing
    from the build; the root prepared as the units' helper promises."""
    test.assertEqual(inform.events, ["0 BOOTSTRAP", "1 BOOT"])
    private = os.path.realpath(tree + PKGLIBDIR)
    for name in ["libvexta.so", "libnarv.so"] + (["libcpe_tls.so"] if tls else []):
        test.assertIn(os.path.join(private, name), mapped, f"{name} is not mapped from {private}")
    tree_top = os.path.realpath(tree) + "/"
    test.assertEqual([m for m in mapped if m.startswith(BUILD + "/") and not m.startswith(tree_top)], [])
    if not tls:
        test.assertEqual([m for m in mapped if "libcpe_tls" in m], [])

    root = unit.root
    test.assertEqual(os.path.realpath(os.path.join(root, "lib", "libnarv.so")), os.path.join(private, "libnarv.so"))
    with open(tree + "/etc/cpe-agent/param.xml", "rb") as a, open(unit.conf + "param.xml", "rb") as b:
        test.assertEqual(a.read(), b.read())
    # The simulated router's boot marker lives in the runtime directory.
    runtime = os.path.realpath(unit.env["RUNTIME_DIRECTORY"])
    test.assertEqual(os.path.realpath(os.path.join(root, "run")), runtime)
    test.assertTrue(os.path.exists(os.path.join(runtime, "narv", "booted")))
    # The log is in the logs directory (-P), not in the configuration directory.
    test.assertTrue(os.path.exists(os.path.join(unit.env["LOGS_DIRECTORY"], "cpe.log")))
    test.assertFalse(os.path.exists(unit.conf + "cpe.log"))
