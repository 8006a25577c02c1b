"""Running a command with its stderr on a pseudo-terminal, as a user at a
terminal runs it, and reading what it wrote there."""
import os
import pty
import subprocess
import threading


def run_with_terminal_stderr(command, **kwargs):
    """(exit status, stdout text, what reached the terminal as text)."""
    master, slave = pty.openpty()
    chunks = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO once the last writer has closed
                return
            if not chunk:
                return
            chunks.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=slave, text=True,
                                **kwargs)
    finally:
        os.close(slave)
        reader.join()
        os.close(master)
    return result.returncode, result.stdout, b"".join(chunks).decode(errors="replace")
