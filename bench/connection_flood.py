"""Connections from 40 loopback addresses (127.0.0.2-41) held against a local
server, as bench/connection_flood.sh runs them: `slow` ones ask /app.js with a
2 KiB receive buffer and never read it; `idle` ones keep their connection
alive, asking GET /api/auth every 4 s and reading each answer. Prints the
server's open descriptors and RSS every 5 s, then its peak RSS.
  python3 bench/connection_flood.py PORT SERVER_PID slow|idle CONNECTIONS SECONDS
"""
import asyncio
import os
import socket
import sys
import time

ADDRESSES = [f"127.0.0.{i}" for i in range(2, 42)]


async def connect(port, address, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((address, 0))
    s.setblocking(False)
    await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", port))
    return s


async def slow(port, address, until):
    s = await connect(port, address, 2048)
    await asyncio.get_running_loop().sock_sendall(s, b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    await asyncio.sleep(until - time.monotonic())
    s.close()


async def idle(port, address, until):
    loop = asyncio.get_running_loop()
    while time.monotonic() < until:
        s = await connect(port, address)
        try:
            while time.monotonic() < until:
                await loop.sock_sendall(s, b"GET /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                if not await asyncio.wait_for(loop.sock_recv(s, 65536), 10):
                    break  # closed by the server: open another
                await asyncio.sleep(4)
        finally:
            s.close()


async def held(work, *args):
    while True:
        try:
            return await work(*args)
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(1)  # refused or reset: try again


def server_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))
    return fds, rss


async def main(port, pid, mode, count, seconds):
    start = time.monotonic()
    until = start + seconds
    work = slow if mode == "slow" else idle
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(held(work, port, ADDRESSES[i % len(ADDRESSES)], until)))
        if i % 500 == 499:
            await asyncio.sleep(0.1)
    peak = 0
    while time.monotonic() < until:
        fds, rss = server_figures(pid)
        peak = max(peak, rss)
        print(f"{time.monotonic() - start:5.1f} s: {fds} descriptors open, RSS {rss} kB", flush=True)
        await asyncio.sleep(5)
    print(f"peak RSS {peak} kB")
    for t in tasks:
        t.cancel()


if __name__ == "__main__":
    port, pid, mode, count, seconds = sys.argv[1:6]
    if mode not in ("slow", "idle"):
        sys.exit("the mode is slow or idle")
    asyncio.run(main(int(port), int(pid), mode, int(count), float(seconds)))
