"""Writes a cabinet: runs the cabinet writer that the build leaves beside the
tools (host/bin/tarvel-cab when installed, build/host/bin/tarvel-cab in a
checkout; $TARVEL_CAB names another).

    tools/cab -o OUT.cab [--method lzx:N | mszip | none] [--name NAME] [--quiet] FILE...

tools/cab --help lists every option.
"""
import os
import sys

from .cabinet.writer import CabWriterError, writer_path
from .cli import terminal_text, tool_main, user_paths

# The files and folders the writer must never write, as it reads them.
PROTECTED_VARIABLE = "TARVEL_CAB_PROTECTED"


def main(argv):
    try:
        binary = writer_path()
    except CabWriterError as error:
        terminal_text.say("cab", error)
        return 1
    # The writer refuses OUT among the tools' own files and the kit.
    os.environ[PROTECTED_VARIABLE] = os.pathsep.join(os.path.realpath(path)
                                                     for _, path in user_paths.own_files())
    # The writer gives its OUT the caller's umask.
    os.umask(user_paths.user_umask())
    # The writer's usage lines name the command as it was called.
    os.execv(binary, [sys.argv[0]] + argv)


if __name__ == "__main__":
    tool_main.run("cab", main)
