"""A small public-key infrastructure for the signing tests, made by openssl
in a folder of the test's, as CAs build theirs: a root CA (valid from ten
years ago), intermediate CAs it issues, signers either issues (optionally
valid only in the past, made at a faked time with libfaketime), and
revocation lists. A signer's chain file is what a CA delivers: the signer's
certificate and its intermediates, never the root (a signer the root issues
itself gets the root, as the only other certificate there is).
"""
import os
import shutil
import subprocess

FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
CODE_SIGNING = ("extendedKeyUsage=codeSigning\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n")
CA_CONFIG = """\
[ ca ]
default_ca = test
[ test ]
database = {folder}/index.txt
crlnumber = {folder}/crlnumber
default_md = sha256
default_crl_days = 30
"""


def faked(env, when):
    """env with libfaketime preloaded, faking `when` (a faketime time
    setting: "@2026-03-01 00:00:00", "-3650d"). The monotonic clock
    is left alone, so timeouts keep their length."""
    if not os.path.exists(FAKETIME_LIBRARY):
        raise RuntimeError("libfaketime is not installed (Debian: apt-get install faketime)")
    return dict(env, LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME=when,
                FAKETIME_DONT_FAKE_MONOTONIC="1")


def signer_at(folder, when):
    """An environment whose osslsigncode (the one PATH finds now) runs at
    the faked time `when`. The tools themselves run at the true time: their
    own waits do not mix with libfaketime's."""
    real = shutil.which("osslsigncode")
    os.makedirs(folder, exist_ok=True)
    wrapper = os.path.join(folder, "osslsigncode")
    settings = " ".join(f"{name}='{value}'" for name, value in faked({}, when).items())
    with open(wrapper, "w") as out:
        out.write(f"#!/bin/sh\nexport {settings}\nexec '{real}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])


def openssl(*arguments, when=None):
    env = dict(os.environ) if when is None else faked(os.environ, when)
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, env=env)


RSA_KEY = ("rsa:2048",)
EC_KEY = ("ec", "-pkeyopt", "ec_paramgen_curve:P-256")
CA_EXTENSIONS = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"


class TestCa:
    def __init__(self, folder, name="Tarvel Test CA", parent=None, extensions=CA_EXTENSIONS):
        """A root CA, or with parent (a TestCa) an intermediate it issues
        (with extensions: one that is no CA at all, to see it refused)."""
        self.folder = folder
        self.parent = parent
        os.makedirs(folder, exist_ok=True)
        self.certificate = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "ca.key")
        if parent is None:
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                    "-out", self.certificate, "-days", "7300", "-subj", f"/CN={name}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", when="-3650d")
        else:
            request = os.path.join(folder, "ca.csr")
            options = os.path.join(folder, "ca.ext")
            with open(options, "w") as out:
                out.write(extensions)
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", request,
                    "-subj", f"/CN={name}")
            openssl("x509", "-req", "-in", request, "-CA", parent.certificate, "-CAkey",
                    parent.key, "-CAcreateserial", "-out", self.certificate, "-days", "5000",
                    "-extfile", options, when="-3000d")
        with open(os.path.join(folder, "index.txt"), "w"):
            pass
        with open(os.path.join(folder, "crlnumber"), "w") as out:
            out.write("1000\n")
        self.config = os.path.join(folder, "ca.cnf")
        with open(self.config, "w") as out:
            out.write(CA_CONFIG.format(folder=folder))

    def intermediate(self, name, extensions=CA_EXTENSIONS):
        """An intermediate CA this one issues, in a folder beside its own."""
        return TestCa(os.path.join(self.folder, name.replace(" ", "-")), name, parent=self,
                      extensions=extensions)

    @property
    def root(self):
        return self.certificate if self.parent is None else self.parent.root

    def issue(self, name, days=30, when=None, extensions=CODE_SIGNING, public_key=None,
              key_type=RSA_KEY):
        """(certificate, key, chain): a signer's certificate, its key (None
        for public_key's), and the certificate followed by this CA's (its
        intermediates: the root never, unless the root issued it)."""
        base = os.path.join(self.folder, name.replace(" ", "-"))
        key, request, certificate = base + ".key", base + ".csr", base + ".pem"
        options = os.path.join(self.folder, name.replace(" ", "-") + ".ext")
        with open(options, "w") as out:
            out.write(extensions)
        openssl("req", "-newkey", *key_type, "-nodes", "-keyout", key, "-out", request,
                "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", request, "-CA", self.certificate, "-CAkey", self.key,
                "-CAcreateserial", "-out", certificate, "-days", str(days), "-extfile", options,
                *(["-force_pubkey", public_key] if public_key else []), when=when)
        chain = base + "-chain.pem"
        with open(chain, "w") as out:
            for part in (certificate, self.certificate):
                with open(part) as source:
                    out.write(source.read())
        return certificate, (None if public_key else key), chain

    def revocation_list(self, *revoked, name="crl.pem", when=None):
        """A CRL of this CA (made at the faked time `when`, valid 30 days
        from then) that revokes the given certificates."""
        for certificate in revoked:
            openssl("ca", "-config", self.config, "-cert", self.certificate, "-keyfile",
                    self.key, "-revoke", certificate)
        crl = os.path.join(self.folder, name)
        openssl("ca", "-config", self.config, "-cert", self.certificate, "-keyfile", self.key,
                "-gencrl", "-out", crl, when=when)
        return crl
