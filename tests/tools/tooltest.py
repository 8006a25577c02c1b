"""What the release tools' tests share: where the tools and the build's kit
are, a scratch directory per test, and small payload parts (a 7z-looking
archive, cabinets made with gcab) to pack.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(REPO, "tools")
PACK = os.path.join(TOOLS, "pack")
SIGN = os.path.join(TOOLS, "sign")
INSPECT = os.path.join(TOOLS, "inspect")
CAB = os.path.join(TOOLS, "cab")
# The tools' package, for the tests that use its modules.
sys.path.insert(0, TOOLS)

SEVEN_ZIP = b"7z\xbc\xaf\x27\x1c"
CABINET_SIZE_OFFSET = 8
CABINET_FILES_AT_OFFSET = 16
CABINET_FOLDER_COUNT_OFFSET = 26
CABINET_FILE_COUNT_OFFSET = 28
CABINET_FLAGS_OFFSET = 30
CABINET_HEADER_SIZE = 36
CABINET_FOLDER_SIZE = 8
CABINET_FLAG_PREVIOUS = 0x0001

# Set by main(): --llvm-bin, --kit, --plain-image and whatever a test adds.
ARGS = argparse.Namespace()


def seven_zip_bytes(length, seed, index_size=40):
    """length bytes that have the shape of a whole 7z archive: the start
    header (with its CRC) pointing at an index of index_size bytes at the
    end (with its CRC), pseudo-random bytes in between. Nothing is decoded
    by the tools, so nothing more is needed."""
    body = pseudo_random(length - 32, seed)
    tail = struct.pack("<QQI", len(body) - index_size, index_size,
                       zlib.crc32(body[len(body) - index_size:]))
    return SEVEN_ZIP + b"\0\4" + struct.pack("<I", zlib.crc32(tail)) + tail + body


def write_random_seven_zip(path, length, index_size=40):
    """A file of length random bytes with the shape of a whole 7z archive,
    as seven_zip_bytes makes, written a piece at a time so a payload of
    gigabytes never sits in memory."""
    piece = 8 << 20
    with open(path, "wb") as out:
        out.write(bytes(32))
        left = length - 32
        while left:
            step = min(left, piece)
            out.write(os.urandom(step))
            left -= step
    with open(path, "r+b") as out:
        out.seek(length - index_size)
        index = out.read(index_size)
        tail = struct.pack("<QQI", length - 32 - index_size, index_size, zlib.crc32(index))
        out.seek(0)
        out.write(SEVEN_ZIP + b"\0\4" + struct.pack("<I", zlib.crc32(tail)) + tail)
    return path


def write_seven_zip(path, length, index_size=40):
    """A file of length bytes with the shape of a whole 7z archive, as
    seven_zip_bytes makes, but sparse: zeros after the start header, so a
    large one costs no disk and no time."""
    tail = struct.pack("<QQI", length - 32 - index_size, index_size,
                       zlib.crc32(bytes(index_size)))
    with open(path, "wb") as out:
        out.write(SEVEN_ZIP + b"\0\4" + struct.pack("<I", zlib.crc32(tail)) + tail)
        out.truncate(length)
    return path


def pseudo_random(length, seed):
    state, out = seed, bytearray()
    while len(out) < length:
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out += state.to_bytes(8, "little")
    return bytes(out[:length])


def signing_pair(folder, name="Tool Test"):
    """A self-signed code-signing certificate and its key in the clear,
    made by openssl in folder: (cert.pem, key.pem)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "30", "-subj", f"/CN={name}",
                    "-addext", "extendedKeyUsage=codeSigning"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def readable_by_nobody(*paths):
    """Whether the user nobody can read each path (a checkout under root's
    own home, say, is not), so that a test run as nobody can start the tools."""
    return all(subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "test", "-r", path], cwd="/").returncode == 0
               for path in paths)


def softhsm_environment(folder):
    """os.environ with a SoftHSM2 configuration whose tokens live in a new
    folder `tokens` under folder, so that no test touches the machine's."""
    tokens = os.path.join(folder, "tokens")
    os.mkdir(tokens)
    config = os.path.join(folder, "softhsm2.conf")
    with open(config, "w") as out:
        out.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                  "log.level = ERROR\n")
    return dict(os.environ, SOFTHSM2_CONF=config)


class ToolTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tool-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def private_tmpdir_environment(self):
        """The environment with TMPDIR set to a fresh folder of this test's,
        so a test can see that a tool leaves nothing there."""
        tmp = self.path("tmp")
        os.mkdir(tmp)
        return dict(os.environ, TMPDIR=tmp)

    def file(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as source:
            return source.read()

    def run_tool(self, tool, *arguments, env=None, cwd=None):
        return subprocess.run([sys.executable, tool, *arguments], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)

    def pack(self, *arguments, output="out.exe", env=None):
        return self.run_tool(PACK, "--kit", ARGS.kit, "-o", self.path(output), *arguments,
                             env=env)

    def archive(self, length=5000, name="product.7z"):
        return self.file(name, seven_zip_bytes(length, 7))

    def setup_program(self):
        # Any Windows program will do: the plain stub is one.
        return ARGS.plain_image

    def setup_cabinet(self, name="setup.cab", compress=True):
        """A cabinet made by gcab holding a Windows program as setup.exe."""
        with open(self.setup_program(), "rb") as source:
            return self.cabinet(name, [("setup.exe", source.read())], compress)

    def unsigned_installer(self):
        """The test's unsigned installer (a full payload), packed once."""
        if not os.path.exists(self.path("unsigned.exe")):
            result = self.pack("--archive", self.archive(), "--setup-cab",
                               self.setup_cabinet(), output="unsigned.exe")
            self.assertEqual(result.returncode, 0, result.stderr)
        return self.path("unsigned.exe")

    def cabinet(self, name, files, compress=True):
        work = tempfile.mkdtemp(dir=self.dir)
        for file_name, data in files:
            with open(os.path.join(work, file_name), "wb") as out:
                out.write(data)
        subprocess.run(["gcab", "-c"] + (["-z"] if compress else []) + [self.path(name)] +
                       [file_name for file_name, _ in files], cwd=work, check=True)
        return self.path(name)

    def continued_cabinet(self, source, name):
        """A copy of the cabinet at source (made by gcab: no reserve, no
        neighbours) that says it continues a previous cabinet, with that
        cabinet's and disk's names in the header and every offset moved on."""
        with open(source, "rb") as original:
            data = bytearray(original.read())
        neighbours = b"previous.cab\0disk 1\0"
        size, = struct.unpack_from("<I", data, CABINET_SIZE_OFFSET)
        files_at, = struct.unpack_from("<I", data, CABINET_FILES_AT_OFFSET)
        folders, = struct.unpack_from("<H", data, CABINET_FOLDER_COUNT_OFFSET)
        flags, = struct.unpack_from("<H", data, CABINET_FLAGS_OFFSET)
        assert flags == 0, "a cabinet with reserve fields or neighbours already"
        struct.pack_into("<I", data, CABINET_SIZE_OFFSET, size + len(neighbours))
        struct.pack_into("<I", data, CABINET_FILES_AT_OFFSET, files_at + len(neighbours))
        struct.pack_into("<H", data, CABINET_FLAGS_OFFSET, CABINET_FLAG_PREVIOUS)
        for index in range(folders):
            at = CABINET_HEADER_SIZE + index * CABINET_FOLDER_SIZE
            data_at, = struct.unpack_from("<I", data, at)
            struct.pack_into("<I", data, at, data_at + len(neighbours))
        data[CABINET_HEADER_SIZE:CABINET_HEADER_SIZE] = neighbours
        return self.file(name, bytes(data))

    def altered(self, source, name, offset, value, layout="<H"):
        """A copy of the file at source with one field rewritten."""
        with open(source, "rb") as original:
            data = bytearray(original.read())
        struct.pack_into(layout, data, offset, value)
        return self.file(name, bytes(data))


def main(extra_arguments=()):
    parser = argparse.ArgumentParser()
    parser.add_argument("--llvm-bin", required=True)
    parser.add_argument("--kit", required=True)
    parser.add_argument("--plain-image", required=True)
    for option in extra_arguments:
        parser.add_argument(option)
    known, rest = parser.parse_known_args()
    # Tests run the tools from directories of their own.
    known.kit, known.plain_image = os.path.abspath(known.kit), os.path.abspath(known.plain_image)
    vars(ARGS).update(vars(known))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
