#!/usr/bin/env python3
"""Request bodies against a running service; prints each figure beside its
bound and exits 1 when one is missed. Loopback only, every loop bounded.

  body_memory.py memory PORT PID BUDGET_MIB [ROUNDS]
      ROUNDS (3) rounds of 10 concurrent 60 MB bodies of each kind
      (announced, chunked, multipart) to POST /Login: peak RSS (VmHWM) within
      the budget plus 96 MiB, RSS back within 32 MiB of where it started 10 s
      after the burst, at least one body completed in every round.
  body_memory.py latency PORT USER PASSWORD [SECONDS]
      A sign-in every 200 ms for SECONDS (12), alone, then beside 500 clients
      that announce 64 MiB and send nothing, then beside 500 that send their
      body at 10 bytes/s (each reconnects when cut): none fails, the slowest
      at most 1 s slower than alone.
"""
import asyncio
import os
import re
import socket
import sys
import threading
import time

MIB = 1 << 20
HOST = "127.0.0.1"


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


# The size of each field's value; VELMORA_BENCH_VALUE_BYTES changes it.
VALUE = int(os.environ.get("VELMORA_BENCH_VALUE_BYTES", "8192"))


def form_body(size):
    value = b"v" * VALUE
    parts = []
    n = 0
    i = 0
    while n < size:
        p = b"f%d=" % i + value
        parts.append(p)
        n += len(p) + 1
        i += 1
    return b"&".join(parts)


def multipart_body(size):
    value = b"v" * VALUE
    parts = []
    n = 0
    i = 0
    while n < size:
        p = b'--b\r\nContent-Disposition: form-data; name="f%d"\r\n\r\n' % i + value + b"\r\n"
        parts.append(p)
        n += len(p)
        i += 1
    return b"".join(parts) + b"--b--\r\n"


def chunked(body):
    out = []
    for i in range(0, len(body), 65536):
        piece = body[i:i + 65536]
        out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    return b"".join(out) + b"0\r\n\r\n"


def head(extra):
    return b"POST /Login HTTP/1.1\r\nHost: bench\r\n" + extra + b"\r\n"


def post(port, request, timeout=120):
    """Sends `request` from a thread of its own and returns the status of the
    answer (0 when none came): a refused body is not read to its end."""
    s = socket.create_connection((HOST, port))
    s.settimeout(timeout)

    def send():
        try:
            s.sendall(request)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    got = b""
    try:
        while b"\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sender.join()
    s.close()
    parts = got.split(b" ", 2)
    return int(parts[1]) if got.startswith(b"HTTP/") and len(parts) > 1 else 0


def verdict(ok):
    return "ok" if ok else "MISSED"


def memory(port, pid, budget_mib, rounds):
    size = 60_000_000
    form = form_body(size)
    parts = multipart_body(size)
    kinds = [
        ("announced", head(b"Content-Type: application/x-www-form-urlencoded\r\n"
                           b"Content-Length: %d\r\n" % len(form)) + form),
        ("chunked", head(b"Content-Type: application/x-www-form-urlencoded\r\n"
                         b"Transfer-Encoding: chunked\r\n") + chunked(form)),
        ("multipart", head(b"Content-Type: multipart/form-data; boundary=b\r\n"
                           b"Content-Length: %d\r\n" % len(parts)) + parts),
    ]
    # Where it started: after a first small form, so the figures are the bodies'.
    post(port, head(b"Content-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: 3\r\n") + b"a=1")
    time.sleep(1)
    start_kib = status_kib(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM, the peak
    ok = True
    print(f"10 concurrent bodies of {size} bytes, HTTPBodyMemoryMiB = {budget_mib}")
    print(f"{'round':>5} {'kind':>10} {'completed':>10} {'refused':>8} {'other':>6} {'seconds':>8}")
    for r in range(rounds):
        for name, request in kinds:
            results = [0] * 10
            t0 = time.monotonic()

            def one(i, request=request):
                results[i] = post(port, request)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(10)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            done = results.count(200)
            refused = results.count(503)
            other = 10 - done - refused
            ok &= done >= 1 and other == 0
            print(f"{r + 1:>5} {name:>10} {done:>10} {refused:>8} {other:>6} "
                  f"{time.monotonic() - t0:>8.2f}")
    peak_kib = status_kib(pid, "VmHWM")
    time.sleep(10)
    after_kib = status_kib(pid, "VmRSS")
    peak_bound = budget_mib + 96
    peak = peak_kib / 1024
    back = (after_kib - start_kib) / 1024
    print(f"RSS before: {start_kib / 1024:.1f} MiB")
    print(f"peak RSS: {peak:.1f} MiB (bound {peak_bound} MiB) {verdict(peak <= peak_bound)}")
    print(f"RSS 10 s after, above where it started: {back:.1f} MiB (bound 32 MiB) "
          f"{verdict(back <= 32)}")
    print(f"at least one body completed in every round, no answer but 200 or 503: {verdict(ok)}")
    return ok and peak <= peak_bound and back <= 32


def sign_in(port, body):
    """Seconds a sign-in took, or None when it failed."""
    request = (b"POST /Login_verification HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body
    t0 = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=30) as s:
            s.sendall(request)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        return None
    took = time.monotonic() - t0
    return took if got.startswith(b"HTTP/1.1 200") and re.search(rb'"Code":\s*200\b', got) else None


async def hostile(port, kind, stop):
    """One client that keeps announcing a body it does not send (or sends at
    10 bytes/s), reconnecting each time it is cut."""
    if kind == "bodyless":
        request = head(b"Content-Type: application/x-www-form-urlencoded\r\n"
                       b"Content-Length: 67108864\r\n")
    else:
        request = head(b"Content-Type: application/x-www-form-urlencoded\r\n"
                       b"Content-Length: 1000000\r\n")
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            await asyncio.sleep(0.1)
            continue
        try:
            writer.write(request)
            await writer.drain()
            answered = asyncio.ensure_future(reader.read(1))
            for _ in range(600):  # a minute at most
                if kind == "slow":
                    writer.write(b"a")
                    await writer.drain()
                done, _ = await asyncio.wait([answered], timeout=0.1)
                if done or stop.is_set():
                    break
            answered.cancel()
        except OSError:
            pass
        finally:
            writer.close()


def with_hostile(port, kind, n, measure):
    stop = threading.Event()
    loop = asyncio.new_event_loop()

    async def crowd():
        await asyncio.gather(*(hostile(port, kind, stop) for _ in range(n)),
                             return_exceptions=True)

    runner = threading.Thread(target=lambda: loop.run_until_complete(crowd()))
    runner.start()
    time.sleep(2)  # the crowd is in
    try:
        return measure()
    finally:
        stop.set()
        runner.join()
        loop.close()


def latency(port, user, password, seconds):
    body = b"vorn_username=%s&vorn_password=%s" % (user.encode(), password.encode())

    def measure():
        times, failed = [], 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            t = sign_in(port, body)
            if t is None:
                failed += 1
            else:
                times.append(t)
            time.sleep(0.2)
        return times, failed

    alone, alone_failed = measure()
    if alone_failed or not alone:
        print(f"sign-in alone failed {alone_failed} times: the set-up is broken")
        return False
    slowest_alone = max(alone)
    median = sorted(alone)[len(alone) // 2]
    print(f"sign-in alone: {len(alone)} tries, median {median * 1000:.1f} ms, "
          f"slowest {slowest_alone * 1000:.1f} ms")
    ok = True
    for kind, label in (("bodyless", "heads announcing 64 MiB, no body"),
                        ("slow", "bodies at 10 bytes/s")):
        times, failed = with_hostile(port, kind, 500, measure)
        slowest = max(times) if times else float("inf")
        extra = slowest - slowest_alone
        good = failed == 0 and extra <= 1.0
        ok &= good
        print(f"beside 500 clients sending {label}: {len(times)} tries, {failed} failed (bound 0), "
              f"slowest {slowest * 1000:.1f} ms, {extra * 1000:+.1f} ms against alone "
              f"(bound +1000 ms) {verdict(good)}")
    return ok


def main(argv):
    if len(argv) >= 4 and argv[1] == "memory":
        rounds = int(argv[5]) if len(argv) > 5 else 3
        return 0 if memory(int(argv[2]), int(argv[3]), int(argv[4]), rounds) else 1
    if len(argv) >= 5 and argv[1] == "latency":
        seconds = float(argv[5]) if len(argv) > 5 else 12
        return 0 if latency(int(argv[2]), argv[3], argv[4], seconds) else 1
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
