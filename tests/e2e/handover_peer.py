"""A process that asks a running server to take over and speaks the exchange up to one point, then
does what the test says: dies, hangs, goes on slowly, or says something wrong. Run by
test_handover.py; not a test itself.

usage: handover_peer.py SOCKET POINT ACT [BYTES/SECONDS]
  POINT  connected, hello5 (5 bytes of the hello), hello, offer (its head read), fds, handoff,
         ok (its word sent), go (the go-ahead read)
  ACT    kill (SIGKILL itself), stall (sleep), slow (from there on, read BYTES and send 1 byte
         every SECONDS: 4096/0.1 unless given), wrong (its next word is not a handover's)

At POINT it prints "at POINT" and waits for a line on standard input before it acts, so that the
test can do something (send a command) at exactly that step."""

import os
import signal
import socket
import struct
import sys
import time

MAGIC = b"MAZEHAND"
VERSION = 3

path, point, act = sys.argv[1:4]
chunk, every = sys.argv[4].split("/") if len(sys.argv) > 4 else (4096, 0.1)
chunk, every = int(chunk), float(every)
slow = False


def reached(name):
    global slow
    if name != point:
        return
    print("at", name, flush=True)
    sys.stdin.readline()
    if act == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if act == "stall":
        time.sleep(3600)
    slow = act == "slow"


def recv_all(s, n):
    data = b""
    while len(data) < n:
        got = s.recv(min(n - len(data), chunk if slow else 1 << 20))
        if not got:
            sys.exit("closed after %d of %d bytes" % (len(data), n))
        data += got
        if slow:
            time.sleep(every)
    return data


def send(s, data):
    for k in range(len(data)) if slow else [None]:
        s.sendall(data if k is None else data[k:k + 1])
        if slow:
            time.sleep(every)


def word(w):
    return MAGIC + (b"NO" if act == "wrong" and point != "go" else w)


s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
reached("connected")
hello = MAGIC + struct.pack("<I", VERSION)
send(s, hello[:5])
reached("hello5")
send(s, hello[5:])
reached("hello")
head = recv_all(s, 28)
_, listeners, conns, size = struct.unpack("<IIIQ", head[8:])
reached("offer")
fds = []
while len(fds) < listeners + conns:
    _, got, _, _ = socket.recv_fds(s, 1, 253)
    if not got:
        sys.exit("closed amid the descriptors")
    fds += got
    if slow:
        time.sleep(every)
reached("fds")
recv_all(s, size)
reached("handoff")
send(s, word(b"OK"))
reached("ok")
if recv_all(s, 10) != MAGIC + b"GO":
    sys.exit("no go-ahead")
reached("go")
send(s, MAGIC + (b"NO" if act == "wrong" else b"UP"))
s.recv(1)  # until the old process leaves; the descriptors it gave are dropped with this process
