"""The Linux programs the release tools run (cabextract, osslsigncode,
openssl): found on PATH, or a clear message naming the
Debian package."""
import shutil


class ToolMissing(Exception):
    pass


def require(name, purpose):
    found = shutil.which(name)
    if found is None:
        raise ToolMissing(f"{name} is needed {purpose} but was not found "
                          f"(Debian: apt-get install {name})")
    return found
