#!/usr/bin/env python3
"""Listens on the loopback interface and totals the G.711 audio (RTP payload types 0 and 8) that reaches
UDP ports FIRST..LAST, per port: packets, samples and the sum of squares of the decoded 16-bit samples, and
the keys of the RFC 4733 events that end there (any other payload type of four-byte payloads).
Each line read on stdin is answered with one line of JSON: {"port": [packets, samples, sumsq, keys], ...}.
Ends when stdin closes. Needs root (a packet socket); the bridging rig runs it in its own namespace."""
import json
import select
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def ulaw(b):
    b = ~b & 0xFF
    t = ((b & 0x0F) << 3) + 0x84
    t <<= (b & 0x70) >> 4
    return (0x84 - t) if (b & 0x80) else (t - 0x84)


def alaw(b):
    b ^= 0x55
    t = (b & 0x0F) << 4
    seg = (b & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if (b & 0x80) else -t


SQUARES = {0: [ulaw(i) ** 2 for i in range(256)], 8: [alaw(i) ** 2 for i in range(256)]}
KEYS = "0123456789*#ABCD"


def main():
    first, last = int(sys.argv[1]), int(sys.argv[2])
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(ETH_P_ALL))
    # A stalled reader must not lose packets: loopback carries all the rig's traffic.
    sock.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE (root)
    sock.bind(("lo", 0))
    totals = {}
    ended = {}  # port -> RTP timestamp of the last event counted (its end packet is sent three times)
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in readable:
            if not sys.stdin.readline():
                return
            print(json.dumps(totals), flush=True)
        if sock not in readable:
            continue
        frame, addr = sock.recvfrom(65535)
        if addr[2] == PACKET_OUTGOING:  # loopback shows each packet twice
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        ihl = (ip[0] & 0x0F) * 4
        dport = struct.unpack("!H", ip[ihl + 2:ihl + 4])[0]
        if not first <= dport <= last:
            continue
        rtp = ip[ihl + 8:]
        if len(rtp) < 12 or rtp[0] >> 6 != 2:
            continue
        pt = rtp[1] & 0x7F
        start = 12 + 4 * (rtp[0] & 0x0F)
        if rtp[0] & 0x10 and len(rtp) >= start + 4:
            start += 4 + 4 * struct.unpack("!H", rtp[start + 2:start + 4])[0]
        payload = rtp[start:]
        t = totals.setdefault(str(dport), [0, 0, 0, ""])
        if pt not in SQUARES:
            timestamp = struct.unpack("!I", rtp[4:8])[0]
            if len(payload) == 4 and payload[1] & 0x80 and payload[0] < 16 and ended.get(dport) != timestamp:
                ended[dport] = timestamp
                t[3] += KEYS[payload[0]]
            continue
        squares = SQUARES[pt]
        t[0] += 1
        t[1] += len(payload)
        t[2] += sum(squares[b] for b in payload)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
