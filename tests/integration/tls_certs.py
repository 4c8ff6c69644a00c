"""Test certificates made at run time with Debian's openssl program: CAs,
server and client certificates with chosen names and validity, signed by a
chosen CA. Keys are P-256 (quick to make)."""

import os
import shutil
import ssl
import subprocess
import tempfile

OPENSSL = shutil.which("openssl") or "openssl"

_CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
"""


def _run(*args, cwd=None):
    p = subprocess.run([OPENSSL, *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{p.stdout}\n{p.stderr}")
    return p.stdout


class Ca:
    """A certificate authority in its own directory."""

    def __init__(self, workdir, name):
        self.dir = os.path.join(workdir, name.replace(" ", "_"))
        os.makedirs(self.dir)
        self.key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "ca.pem")
        ext = self._file("ca.ext", "[v3]\nbasicConstraints=critical,CA:TRUE\n"
                                   "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n")
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", self.key, "-out", self.cert, "-subj", f"/CN={name}", "-days", "3650",
             "-config", ext, "-extensions", "v3")
        self._file("index.txt", "")
        self._file("serial", "1000\n")
        self.config = self._file("ca.cnf", _CA_CONFIG.format(dir=self.dir))
        self._count = 0

    def _file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def issue(self, cn, names=(), start="-1d", end="+30d", client=False):
        """A certificate for cn with the subjectAltName entries names
        ("DNS:localhost", "IP:127.0.0.1"), valid from start to end: offsets
        in days from now ("-1d") or openssl times ("20200101000000Z").
        Returns (certificate path, key path)."""
        self._count += 1
        base = os.path.join(self.dir, f"leaf{self._count}")
        key, csr, cert = base + ".key", base + ".csr", base + ".pem"
        _run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", f"/CN={cn}")
        lines = ["[v3]", "basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
                 f"extendedKeyUsage={'clientAuth' if client else 'serverAuth'}"]
        if names:
            lines.append("subjectAltName=" + ",".join(names))
        ext = self._file(f"leaf{self._count}.ext", "\n".join(lines) + "\n")
        _run("ca", "-batch", "-notext", "-config", self.config, "-cert", self.cert, "-keyfile", self.key,
             "-in", csr, "-out", cert, "-startdate", _when(start), "-enddate", _when(end),
             "-extfile", ext, "-extensions", "v3")
        return cert, key


def _when(spec):
    """openssl's time form for an offset in days from now, or spec itself."""
    if spec.endswith("d") and spec[:-1].lstrip("+-").isdigit():
        import datetime
        t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=int(spec[:-1]))
        return t.strftime("%Y%m%d%H%M%SZ")
    return spec


def self_signed(workdir, cn, names=()):
    """A self-signed server certificate: (certificate path, key path)."""
    base = os.path.join(workdir, f"self-{cn}")
    args = ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", base + ".key", "-out", base + ".pem", "-subj", f"/CN={cn}", "-days", "30"]
    if names:
        args += ["-addext", "subjectAltName=" + ",".join(names)]
    _run(*args)
    return base + ".pem", base + ".key"


def server_context(cert, key, client_ca=None):
    """A server-side context presenting cert; with client_ca, a client
    certificate issued by that CA is required."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(client_ca)
    return ctx


class Workdir:
    """A temporary directory for one test class's certificates."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="cpe_tls_")

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)
