"""Packs an installer: writes the stub image with its payload as resources.

A full payload, in one command:

    tools/pack -o installer.exe --archive product.7z --setup setup.exe

A differential payload, built against the installed version 1.2.3.4:

    tools/pack -o update.exe --archive product.7z --setup-patch setup.patch \\
        --previous-version 1.2.3.4

--archive-from DIR makes the archive from a folder, the same bytes for the
same folder on any machine and any day (see docs/reproducible-bytes.md).

--setup, --setup-cab and --setup-patch exclude one another, and a payload
carries one archive. Every resource carries language 1033 and code page 1252.
Without any payload option pack refuses ("nothing to pack"); the plain stub
is made by the build.

The finished image gets the check that tools/inspect runs: a payload that
the stub would refuse or mishandle at run time is refused, unless --resource
options laid it out byte for byte (then each reason is a warning). With
--sign-cert and --sign-key, or --sign-pkcs12, the image is signed last
(Authenticode, SHA-256 unless --digest says otherwise, osslsigncode); the
key's passphrase comes from --sign-pass-file or the environment variable
TARVEL_SIGN_PASSPHRASE. With --sign-cert and --sign-command CMD, the tools
sign it themselves, and CMD signs one digest with a key only it reaches.

The stub image comes from the installed kit, or in a checkout from the kit
that the build leaves in build/kit (or the directory given with --kit, or
$STUB_KIT). The payload is copied into the image in pieces, never read whole;
an image that Windows would not map (2 GiB and more) is refused before
anything is written. Nothing is left at OUT unless the whole image was
written, checked and, when asked, signed.
"""
import argparse
import contextlib
import json
import os

from .archive import from_folder as folder_archive
from .cli import (command_line, locations, progress, summary, temporaries, terminal_text,
                  tool_main, user_paths)
from .cli.host_tools import ToolMissing
from .packing import finishing, payload
from .packing.payload import PayloadError
from .packing.previous_version import version_problem
from .packing.res_files import (STUB_OWN_RESOURCES, ResourceError, Resource, parse_id,
                                stored_id)
from .pe import image_writer
from .pe.runnable import runnable_installer
from .pe.image_writer import ImageTooLarge
from .pe.resources import ImageError, open_image
from .signing.authenticode import SigningError, SigningUsageError, add_signing_options, \
    check_signing_usage, signing_key


# kit.json names the stub image and a few fields.
MAX_KIT_FILE = 1 << 20


class PackError(Exception):
    pass


class _Once(argparse.Action):
    """An option that may be given once; a second one is an error."""

    def __call__(self, parser, namespace, values, option_string=None):
        if getattr(namespace, self.dest) is not None:
            what = "a payload carries one archive" if self.dest == "archive" else \
                f"{option_string} may be given once"
            parser.error(f"{option_string} given twice: {what}")
        setattr(namespace, self.dest, values)


EXIT_CODES = ((command_line.EXIT_SUCCESS, "the installer was written (and, when asked, signed); "
                                          "a summary that cannot be printed (stdout full or "
                                          "closed) is a warning on stderr, not a failure"),
              (command_line.EXIT_FAILED, "refused or failed, with the reason on stderr; OUT is "
                                         "untouched"),
              (command_line.EXIT_USAGE, "the command line is wrong"))


def parse_arguments(argv):
    parser = command_line.make_parser(
        __doc__.split("\n\n")[0], epilog=__doc__[__doc__.index("A full payload"):],
        usage="%(prog)s -o OUT.exe [payload options] [--resource TYPE NAME FILE]... [--kit DIR]\n"
              "            [--sign-cert CERT --sign-key KEY [--sign-pkcs11-module LIB]\n"
              "             | --sign-pkcs12 FILE | --sign-cert CHAIN --sign-command CMD]\n"
              "            [--sign-pass-file FILE] [--digest ALG] [--description TEXT]\n"
              "            [--url URL] [--timestamp-url URL]... [--timestamp-timeout SECONDS]\n"
              "            [--quiet]",
        exit_codes=EXIT_CODES)
    parser.add_argument("-o", "--output", required=True, metavar="OUT.exe",
                        help="the installer image to write")
    command_line.add_quiet_option(parser)
    parser.add_argument("--kit", default=os.environ.get("STUB_KIT", locations.default_kit()),
                        metavar="DIR", help="the stub kit directory (default: the installed kit, or "
                             "build/kit in a checkout)")
    options = parser.add_argument_group("payload options")
    archives = options.add_mutually_exclusive_group()
    archives.add_argument("--archive", action=_Once, metavar="FILE",
                          help='the product archive, a whole 7z archive (its start header, CRC '
                               'and index checked), as "B7" "TARVEL.PACKED.7Z"')
    archives.add_argument("--archive-from", action=_Once, metavar="DIR",
                          help="build the product archive from the folder DIR instead, "
                               "reproducibly: 7z at -mx9 with its filters for programs, "
                               "names in a fixed order, no times, fixed attributes "
                               "(symbolic links and special files are refused)")
    options.add_argument("--setup", action=_Once, metavar="FILE",
                         help='the setup program, a whole Windows program (not a DLL) for '
                              'x86, x64 or ARM64, compressed into a cabinet holding one file '
                              '"setup.exe" (made with tools/cab), as "BL" "SETUP.EX_"; its '
                              'date is SOURCE_DATE_EPOCH (decimal seconds, 1980-01-01 to '
                              '2107-12-31), else 1980-01-01')
    options.add_argument("--setup-method", action=_Once, metavar="METHOD",
                         help="how --setup compresses: lzx:15 to lzx:21 (LZX with a window of "
                              "2^N bytes), mszip or none; default lzx:18")
    options.add_argument("--setup-cab", action=_Once, metavar="FILE",
                         help="a ready cabinet instead of --setup; it must begin with MSCF, "
                              "hold exactly one file, a program as --setup takes, stand alone "
                              "and pass cabextract's test")
    options.add_argument("--setup-patch", action=_Once, metavar="FILE",
                         help='a patch for the installed setup program, as "B7" '
                              '"SETUP.PATCH" (differential payload)')
    options.add_argument("--previous-version", action=_Once, metavar="TEXT",
                         help="the version the patch was built against, digits and dots "
                              "(such as 1.2.3.4) short enough for the setup program's command "
                              "line, as RT_RCDATA 1 in UTF-16LE with its terminator")
    options.add_argument("--resource", nargs=3, action="append", default=[],
                         metavar=("TYPE", "NAME", "FILE"),
                         help="any other resource, FILE's bytes exactly (repeatable). TYPE is "
                              "a string type such as B7 or a number for a predefined type "
                              "(10 is RT_RCDATA); NAME is a string, or all digits for an "
                              "integer identifier. String types and names are stored in "
                              "upper case, as resource compilers store them.")
    add_signing_options(parser)
    arguments = parser.parse_args(argv)
    check_signing_usage(parser, arguments)
    if arguments.previous_version is not None:
        # Refused as the command line it is, before anything is read.
        problem = version_problem(arguments.previous_version, payload.ARCHIVE[1],
                                  differential=True)
        if problem:
            parser.error(f"--previous-version {problem}")
    return arguments


def payload_resources(arguments, scratch):
    """The resources that the payload options make, with the option that
    made each; what they build (the setup cabinet) lives until `scratch`
    closes."""
    made = []
    if arguments.archive is not None:
        made.append(("--archive", payload.ARCHIVE, payload.archive(arguments.archive)))
    if arguments.setup is not None:
        made.append(("--setup", payload.SETUP_CABINET,
                     payload.compress_setup(arguments.setup, payload.cab_writer.DEFAULT_SETUP_METHOD
                                            if arguments.setup_method is None
                                            else arguments.setup_method, scratch)))
    if arguments.setup_cab is not None:
        made.append(("--setup-cab", payload.SETUP_CABINET,
                     payload.ready_cabinet(arguments.setup_cab)))
    if arguments.setup_patch is not None:
        made.append(("--setup-patch", payload.SETUP_PATCH,
                     payload.setup_patch(arguments.setup_patch)))
    if arguments.previous_version is not None:
        made.append(("--previous-version", payload.PREVIOUS_VERSION,
                     payload.previous_version(arguments.previous_version)))
    return made


def _role(resource_type, name):
    """What the stub would take a resource for, by type and name prefix."""
    if isinstance(name, int):
        return None
    upper_type = resource_type.upper() if isinstance(resource_type, str) else resource_type
    if upper_type == "B7" and name.upper().startswith("TARVEL"):
        return "the archive"
    if upper_type == "B7" and name.upper().startswith("SETUP"):
        return "the setup patch"
    if upper_type == "BL" and name.upper().startswith("SETUP"):
        return "the setup cabinet"
    return None


def check_combination(arguments):
    given = [option for option, value in (("--setup", arguments.setup),
                                          ("--setup-cab", arguments.setup_cab),
                                          ("--setup-patch", arguments.setup_patch))
             if value is not None]
    if len(given) > 1:
        reason = ("a full payload carries the setup program, a differential one a patch "
                  "for it" if "--setup-patch" in given else
                  "both give the setup cabinet")
        raise PackError(f"{given[0]} and {given[1]} exclude each other: {reason}")


PAYLOAD_OPTIONS = ("archive", "setup", "setup_cab", "setup_patch", "previous_version")


def collect_resources(arguments, scratch):
    if not arguments.resource and all(getattr(arguments, option) is None
                                      for option in PAYLOAD_OPTIONS):
        raise PackError("nothing to pack: give the payload (--archive with --setup, "
                        "--setup-cab or --setup-patch) or --resource; the plain stub "
                        "without a payload is what the build makes (build/stub.exe)")
    check_combination(arguments)
    if arguments.setup_method is not None and arguments.setup is None:
        raise PackError("--setup-method says how --setup compresses the setup program; "
                        "give it with --setup")
    if arguments.previous_version is not None and (arguments.setup or arguments.setup_cab):
        raise PackError("--previous-version belongs to a differential payload "
                        "(--setup-patch); a full payload carries none")
    made = payload_resources(arguments, scratch)
    resources = []
    seen = {}
    roles = {}
    for option, (resource_type, name), data in made:
        key = (stored_id(resource_type), stored_id(name))
        seen[key] = option
        role = _role(resource_type, name)
        if role is not None:
            roles[role] = option
        resources.append(Resource(resource_type, name, data))
    for type_text, name_text, path in arguments.resource:
        try:
            resource_type = parse_id(type_text, "TYPE")
            name = parse_id(name_text, "NAME")
        except ResourceError as error:
            raise PackError(str(error)) from None
        key = (stored_id(resource_type), stored_id(name))
        if key in STUB_OWN_RESOURCES:
            raise PackError(f"resource {type_text} {name_text} would replace "
                            f"{STUB_OWN_RESOURCES[key]} of the stub")
        if key in seen:
            raise PackError(f"resource {type_text} {name_text} given twice "
                            f"(also as {seen[key]})")
        role = _role(resource_type, name)
        if role in roles:
            raise PackError(f"resource {type_text} {name_text} would be a second {role[4:]} "
                            f"beside {roles[role]}; the stub takes one")
        seen[key] = f"--resource {type_text} {name_text}"
        resources.append(Resource(resource_type, name, payload.file_data(path)))
    return resources


def load_kit(kit_dir):
    """The stub image the build linked, with the stub's own resources: its
    path and its bytes."""
    kit_file = os.path.join(kit_dir, "kit.json")
    if not os.path.exists(kit_file):
        raise PackError(f"no stub kit at {kit_dir}: build the project first "
                        "(./run-tests.sh or cmake --build build)")
    # Read as checked inputs: a FIFO or a device there is refused, not waited on.
    try:
        kit = json.loads(user_paths.read_input(kit_file, "the stub kit", limit=MAX_KIT_FILE,
                                               limit_reason="no kit file is that large"))
    except ValueError:
        raise PackError(f"the stub kit {kit_file} is not a kit file: "
                        "build the project again") from None
    # The image is named relative to the kit's own directory.
    if not isinstance(kit, dict) or not isinstance(kit.get("image"), str) or not kit["image"]:
        raise PackError(f"the stub kit {kit_file} names no stub image (its \"image\" is "
                        "missing or not a file name): build the project again")
    image = os.path.join(kit_dir, kit["image"])
    if not os.path.exists(image):
        raise PackError(f"the stub kit is incomplete ({image} is missing): "
                        "build the project again")
    stub = user_paths.read_input(image, "the stub image")
    runnable_installer(stub, f"the stub kit's image {image}")
    return image, stub


def image_resources(stub, resources):
    """The stub's own resources, then the payload's, as the image stores them."""
    return image_writer.stub_resources(stub) + [
        image_writer.ImageResource(stored_id(r.type), stored_id(r.name), r.language, r.data)
        for r in resources]


def inputs(arguments, kit_image):
    """Every file pack reads, as (what, path), for the check that OUT is
    none of them."""
    named = [("the archive", arguments.archive), ("the setup program", arguments.setup),
             ("the setup cabinet", arguments.setup_cab), ("the setup patch", arguments.setup_patch),
             ("the certificate", arguments.sign_cert), ("the key", arguments.sign_key),
             ("the PKCS#12 file", arguments.sign_pkcs12),
             ("the extra certificates file", arguments.sign_extra_certs),
             ("the passphrase file", arguments.sign_pass_file),
             ("the PKCS#11 module", arguments.sign_pkcs11_module)]
    named += [(f"the resource {kind} {name}", path) for kind, name, path in arguments.resource]
    named.append(("the stub kit's image", kit_image))
    return named


def check(arguments, scratch):
    """Refuses what pack cannot do before OUT is touched: the kit, OUT, the
    payload, the key and the image's size. What it builds on the way (an
    archive made with --archive-from, the setup cabinet) lives until
    `scratch`, an ExitStack, closes. What to write: (OUT, the stub image,
    the image's resources, the signing key or None)."""
    kit_image, stub = load_kit(arguments.kit)
    output = user_paths.output_path(arguments.output, inputs(arguments, kit_image),
                                    protected=[("the stub kit", arguments.kit)])
    if arguments.archive_from is not None:
        arguments.archive = scratch.enter_context(
            folder_archive.archive_of_folder(arguments.archive_from, output.path))
    resources = collect_resources(arguments, scratch)
    key = signing_key(arguments, "pack")
    contents = image_resources(stub, resources)
    image_writer.check_size(stub, contents)
    return output, stub, contents, key


def write_installer(arguments, plan, scratch):
    """Writes the installer, checks it, signs it when asked and puts it at
    OUT; the summary's lines (None with --quiet). `scratch` is closed once
    the image holds the payload."""
    output, stub, contents, key = plan
    # The image is written beside OUT under a temporary name and renamed into
    # place only when complete, so OUT is never left half-written.
    try:
        partial = temporaries.make_file(".pack-", ".exe", output.directory)
    except temporaries.TemporaryError as error:
        raise PackError(f"cannot write {arguments.output}: {error.reason}") from None
    try:
        with open(partial, "r+b", buffering=0) as out, \
                progress.Meter(f"writing {arguments.output}") as meter:
            image_writer.write_image(stub, contents, out.fileno(), meter)
        # The image holds the payload now: what it was built from (the
        # archive made from a folder, the setup cabinet) goes before the
        # checks and the signing, so a run stopped there leaves it nowhere.
        scratch.close()
        with open_image(partial) as written:
            runnable_installer(written, "the installer written")
        report = finishing.check_packed_image(partial, raw_layout=bool(arguments.resource))
        if key is not None:
            finishing.sign_in_place(partial, key)
        # Described before it becomes OUT, so that another run writing the
        # same OUT meanwhile cannot change what this one reports; and before
        # it gets OUT's mode, which a umask may leave unreadable.
        lines = None if arguments.quiet else \
            summary.output_lines(arguments.output, partial) + summary.payload_lines(report)
        os.chmod(partial, user_paths.new_file_mode(0o777))
        temporaries.commit(partial, output.path)
    except OSError as error:
        raise PackError(user_paths.write_failure(error, arguments.output, partial)) from None
    finally:
        temporaries.remove(partial)
    return lines


def summarise(lines):
    if lines is not None:
        summary.print_summary(lines, "pack")


def main(argv):
    arguments = parse_arguments(argv)
    try:
        with contextlib.ExitStack() as scratch:
            plan = check(arguments, scratch)
            lines = write_installer(arguments, plan, scratch)
    except SigningUsageError as error:
        terminal_text.say("pack", error)
        return command_line.EXIT_USAGE
    except (PackError, PayloadError, ImageError, ImageTooLarge, SigningError, ToolMissing,
            finishing.RefusedImage, user_paths.PathError) as error:
        terminal_text.say("pack", error)
        return 1
    except OSError as error:
        terminal_text.say("pack", user_paths.write_failure(error, arguments.output))
        return 1
    summarise(lines)
    return 0


if __name__ == "__main__":
    tool_main.run("pack", main)
