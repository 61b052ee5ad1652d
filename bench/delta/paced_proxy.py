#!/usr/bin/env python3
"""A TCP proxy that behaves like a home link and counts what crosses it.

Every byte in either direction waits for its turn on a shared link of --mbit megabits per
second (one queue per direction, shared by all connections, as one access line is) and then
for --rtt-ms / 2 of propagation delay. Bytes are counted as TCP payload per direction.

Connections cost their handshake: on loopback the client's connect() returns at once, but on the
modelled line it returns only after SYN and SYN-ACK, one round trip. So the client's bytes go on
the line no earlier than one round trip after the accept, and the server's no earlier than
half a round trip later, when the final ACK would reach it (a server that speaks first, as the
rsync daemon does, gets no head start). The first request on a new connection thus costs two
round trips, as on a real line; later ones on a kept-alive connection cost one.

    paced_proxy.py --listen 127.0.0.1:PORT --target 127.0.0.1:PORT --stats FILE

The counters are written to FILE as "down up" after every closed connection and on SIGUSR1;
SIGHUP resets them to zero. Only loopback addresses are accepted.
"""
import argparse
import asyncio
import ipaddress
import signal
import time

PIECE = 64 * 1024


class Link:
    """One direction of the line: serialisation at the link rate, then fixed delay."""

    def __init__(self, bytes_per_second, delay):
        self.rate = bytes_per_second
        self.delay = delay
        self.free_at = 0.0
        self.count = 0

    def schedule(self, size):
        now = time.monotonic()
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        self.count += size
        return self.free_at + self.delay


async def pump(reader, writer, link, opens_at):
    queue = asyncio.Queue()

    async def deliver():
        while True:
            item = await queue.get()
            if item is None:
                break
            at, data = item
            wait = at - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.ensure_future(deliver())
    try:
        # Until the handshake is done on the modelled line, this side has nothing to send: what
        # it wrote waits in the socket and takes no share of the line.
        wait = opens_at - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        while True:
            data = await reader.read(PIECE)
            if not data:
                break
            # Keep at most a few pieces in flight so that a slow link pushes back on the sender.
            while queue.qsize() > 16:
                await asyncio.sleep(0.001)
            queue.put_nowait((link.schedule(len(data)), data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait(None)
    try:
        await sender
    except (ConnectionError, OSError):
        pass


def write_stats(path, down, up):
    with open(path + ".part", "w") as out:
        out.write("%d %d\n" % (down.count, up.count))
    import os
    os.replace(path + ".part", path)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--stats", required=True)
    parser.add_argument("--mbit", type=float, default=100.0)
    parser.add_argument("--rtt-ms", type=float, default=30.0)
    args = parser.parse_args()
    lhost, lport = args.listen.rsplit(":", 1)
    thost, tport = args.target.rsplit(":", 1)
    for host in (lhost, thost):
        if not ipaddress.ip_address(host).is_loopback:
            raise SystemExit("only loopback addresses: " + host)
    rate = args.mbit * 1e6 / 8
    delay = args.rtt_ms / 2000.0
    down, up = Link(rate, delay), Link(rate, delay)

    async def handle(client_reader, client_writer):
        accepted = time.monotonic()
        try:
            server_reader, server_writer = await asyncio.open_connection(thost, int(tport))
        except OSError:
            client_writer.close()
            return
        # SYN out and SYN-ACK back before the client may send; its ACK reaches the server one
        # delay later.
        client_opens = accepted + up.delay + down.delay
        server_opens = client_opens + up.delay
        await asyncio.gather(pump(client_reader, server_writer, up, client_opens),
                             pump(server_reader, client_writer, down, server_opens))
        for w in (client_writer, server_writer):
            try:
                w.close()
            except OSError:
                pass
        write_stats(args.stats, down, up)

    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, lambda: write_stats(args.stats, down, up))

    def reset():
        down.count = up.count = 0
        write_stats(args.stats, down, up)

    loop.add_signal_handler(signal.SIGHUP, reset)
    server = await asyncio.start_server(handle, lhost, int(lport))
    write_stats(args.stats, down, up)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
