#!/usr/bin/env python3
"""Sets the send and receive buffers of every Unix datagram socket of a running
process (vde_switch, wirefilter) from outside: each socket is taken with
pidfd_getfd and changed with setsockopt; the process keeps its own descriptor,
which names the same socket. Needs root (the FORCE options pass rmem_max).

Usage: sockbuf.py BYTES PID...
"""
import ctypes
import os
import socket
import sys

SYS_PIDFD_OPEN = 434
SYS_PIDFD_GETFD = 438
SO_SNDBUFFORCE = 32
SO_RCVBUFFORCE = 33

libc = ctypes.CDLL(None, use_errno=True)


def syscall(number, *args):
    result = libc.syscall(number, *[ctypes.c_long(a) for a in args])
    if result < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return result


def main():
    size = int(sys.argv[1])
    changed = 0
    for pid in map(int, sys.argv[2:]):
        pidfd = syscall(SYS_PIDFD_OPEN, pid, 0)
        try:
            for name in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{name}")
                except OSError:
                    continue
                if not target.startswith("socket:"):
                    continue
                fd = syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
                sock = socket.socket(fileno=fd)
                try:
                    if sock.family == socket.AF_UNIX and sock.type == socket.SOCK_DGRAM:
                        sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, size)
                        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, size)
                        changed += 1
                finally:
                    sock.close()
        finally:
            os.close(pidfd)
    if changed == 0:
        sys.exit("no Unix datagram socket found")
    print(changed)


if __name__ == "__main__":
    main()
