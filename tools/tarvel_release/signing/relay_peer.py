"""Which process is at the other end of a connection to the relay.

The relay's address and path show in osslsigncode's command line, which
every user can read (`ps`), so a secret in the URL cannot keep others out.
The kernel can: the connecting socket (found in /proc/net/tcp by the two
ends' addresses) is held open by some process, and the relay serves only a
connection whose socket the tool itself or a process it started holds
(osslsigncode, or a program it runs). A same-user process that is not
ours, and every other user's, is refused. Asking the kernel is sound where a one-request rule
would not be: another program that reads the path first could still be
served in osslsigncode's place.
"""
import os
import socket
import struct

TCP_TABLE = "/proc/net/tcp"


def _hex_address(host, port):
    # /proc/net/tcp writes an IPv4 address as the 32-bit number in the
    # machine's byte order, then the port, both in upper-case hex.
    number, = struct.unpack("=I", socket.inet_aton(host))
    return f"{number:08X}:{port:04X}"


def _socket_inode(peer, local):
    """The inode of the socket whose own end is peer and whose other end
    is local, or None."""
    own, other = _hex_address(*peer), _hex_address(*local)
    with open(TCP_TABLE) as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) > 9 and fields[1] == own and fields[2] == other:
                return fields[9]
    return None


def _parents():
    """{pid: parent pid} of every process /proc shows."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as source:
                stat = source.read()
        except OSError:
            continue
        # The command name, in parentheses, may hold spaces and ")".
        parents[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return parents


def _descendants(ancestor):
    parents = _parents()
    found = set()
    for pid in parents:
        chain, at = [], pid
        while at in parents and at not in found and at != ancestor and at > 1:
            chain.append(at)
            at = parents[at]
        if at == ancestor or at in found:
            found.update(chain)
    return found


def _holds(pid, target):
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def is_ours(peer, local):
    """Whether the TCP connection from peer (host, port) to local is held by
    this process (the tool asking for a time-stamp itself, for a signature
    it built) or one that descends from it."""
    try:
        inode = _socket_inode(peer, local)
    except (OSError, ValueError):
        return False
    if inode is None or inode == "0":
        return False
    target = f"socket:[{inode}]"
    ours = {os.getpid()} | _descendants(os.getpid())
    return any(_holds(pid, target) for pid in ours)
