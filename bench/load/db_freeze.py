#!/usr/bin/env python3
"""A PostgreSQL freeze under steady load, through the server binary.

    python3 bench/load/db_freeze.py BUILD_DIR [FREEZE_SECONDS] [LOOPS]

Starts a PostgreSQL cluster of its own (scripts/pg-test-server), the npm
registry of the install benchmark on loopback (npm_install.py: packuments
negotiated by Accept, with entity tags and 304, gzip for clients that ask,
tarballs with their sha512 integrity) and BUILD_DIR/proxy on PostgreSQL with
the default database settings. LOOPS client loops (20) each send one request
per connection, in turn a stored tarball, a packument (metadata TTL 1 ms, so
every one reads the database) and the tarball of a package not yet stored. After 5 s the
PostgreSQL server and its backends are stopped with SIGSTOP for FREEZE_SECONDS
(20), and /health is asked once a second on a thread of its own; after SIGCONT
the loops go on for 10 s.

Prints, for the time before the freeze, the freeze, the first 5 s after it and
the rest: requests, answers by status, the slowest answer, the 99th percentile,
answers whose body was wrong, and 5xx answers other than 503 with
Retry-After; then the slowest /health, the CPU the client and the server used
(the registry runs in a process of its own).
Exits 1 if an answer took 10 s or more, a 200 had a wrong body, a 5xx was
not 503 with Retry-After, a /health took 5 s or more, or a request sent 5 s
after the thaw failed.
"""

import http.client
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import npm_install

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PACKAGES = 1500


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


PACKUMENT = "/npm/bench-pkg-0"


def tarball(i):
    return "/npm/bench-pkg-%d/-/bench-pkg-%d-1.0.0.tgz" % (i, i)


def wait_port(port):
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listening on port %d" % port)


def postgres_pids(cluster):
    with open(os.path.join(cluster, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == postmaster:
            pids.append(int(entry))
    return pids


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ask(port, target):
    sent = time.monotonic()
    status, body, head = 0, b"", {}
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", target)
        r = c.getresponse()
        status, body, head = r.status, r.read(), dict(r.getheaders())
        c.close()
    except OSError as e:
        body = str(e).encode()
    return sent, time.monotonic(), target, status, body, head


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    freeze_s = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    loops = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    stored = 10
    tmp = tempfile.mkdtemp(prefix="db_freeze.")
    pg_dir = os.path.join(tmp, "pg")
    os.makedirs(pg_dir)
    proxy = registry = None
    frozen = []
    try:
        url = subprocess.check_output(["bash", os.path.join(ROOT, "scripts/pg-test-server"), "start", pg_dir],
                                      text=True).strip().splitlines()[-1]
        # A process of its own, so that the client's CPU is the client's.
        registry_port = free_port()
        registry = subprocess.Popen([sys.executable, os.path.join(HERE, "npm_install.py"), "serve",
                                     str(registry_port), "127.0.0.1", str(PACKAGES), "0"],
                                    stdout=subprocess.DEVNULL)
        wait_port(registry_port)
        registry_url = "http://127.0.0.1:%d" % registry_port
        port = free_port()
        cfg = os.path.join(tmp, "proxy.yaml")
        with open(cfg, "w") as f:
            f.write('listen: "127.0.0.1:%d"\ncache_metadata: true\nmetadata_ttl: 1ms\n'
                    'database:\n  driver: postgres\n  url: "%s"\n'
                    'upstream:\n  allow_loopback: true\n  npm: %s\n' % (port, url, registry_url))
        log = open(os.path.join(tmp, "proxy.log"), "w")
        proxy = subprocess.Popen([os.path.join(build, "proxy"), "serve", "-config", cfg], cwd=tmp,
                                 stdout=log, stderr=subprocess.STDOUT)
        wait_port(port)
        for i in range(stored):
            assert ask(port, tarball(i))[3] == 200
        assert ask(port, PACKUMENT)[3] == 200

        answers, health = [], []
        lock = threading.Lock()
        stop = threading.Event()
        next_miss = [stored]

        def loop(l):
            n = 0
            while not stop.is_set():
                kind = (l + n) % 3
                if kind == 0:
                    target = tarball((l * 7 + n) % stored)
                elif kind == 1:
                    target = PACKUMENT
                else:
                    with lock:
                        i = next_miss[0]
                        next_miss[0] += 1
                    target = tarball(i if i < PACKAGES else i % stored)
                a = ask(port, target)
                with lock:
                    answers.append(a)
                n += 1

        cpu0 = resource.getrusage(resource.RUSAGE_SELF)
        server_cpu0 = cpu_seconds(proxy.pid)
        threads = [threading.Thread(target=loop, args=(l,)) for l in range(loops)]
        for t in threads:
            t.start()
        time.sleep(5)
        frozen = postgres_pids(os.path.join(pg_dir, "cluster"))
        for p in frozen:
            os.kill(p, signal.SIGSTOP)
        t_freeze = time.monotonic()

        def probe(i):
            time.sleep(max(0, t_freeze + i - time.monotonic()))
            a = ask(port, "/health")
            with lock:
                health.append(a)

        probes = [threading.Thread(target=probe, args=(i,)) for i in range(int(freeze_s))]
        for t in probes:
            t.start()
        time.sleep(max(0, t_freeze + freeze_s - time.monotonic()))
        for p in frozen:
            os.kill(p, signal.SIGCONT)
        frozen = []
        t_thaw = time.monotonic()
        time.sleep(10)
        stop.set()
        for t in threads + probes:
            t.join()
        cpu1 = resource.getrusage(resource.RUSAGE_SELF)
        server_cpu = cpu_seconds(proxy.pid) - server_cpu0

        phases = [("before", None, t_freeze), ("frozen", t_freeze, t_thaw),
                  ("thaw+0-5s", t_thaw, t_thaw + 5), ("thaw+5s-", t_thaw + 5, None)]
        failed = []
        print("loops: %d, freeze: %gs, database settings: defaults" % (loops, freeze_s))
        print("%-10s %8s %-34s %9s %9s %6s %s" % ("sent", "requests", "statuses", "max ms", "p99 ms", "wrong", "bad 5xx"))
        for name, lo, hi in phases:
            sel = [a for a in answers if (lo is None or a[0] >= lo) and (hi is None or a[0] < hi)]
            if not sel:
                continue
            took = sorted((a[1] - a[0]) * 1000 for a in sel)
            statuses = {}
            wrong = bad5xx = 0
            for sent, done, target, status, body, head in sel:
                statuses[status] = statuses.get(status, 0) + 1
                if done - sent >= 10:
                    failed.append("%s took %.1f s" % (target, done - sent))
                if status == 200:
                    if target == PACKUMENT:
                        ok = json.loads(body).get("name") == "bench-pkg-0"
                    else:
                        ok = body == npm_install.tarball(int(target.rsplit("-", 2)[1]))
                    if not ok:
                        wrong += 1
                        failed.append("%s: wrong body" % target)
                elif status == 503 and "Retry-After" in head:
                    if name == "thaw+5s-":
                        failed.append("%s: 503 sent 5 s after the thaw" % target)
                else:
                    bad5xx += 1
                    failed.append("%s: %d %s" % (target, status, body[:120]))
            print("%-10s %8d %-34s %9.0f %9.0f %6d %d" % (
                name, len(sel), " ".join("%d:%d" % kv for kv in sorted(statuses.items())),
                took[-1], took[min(len(took) - 1, int(len(took) * 0.99))], wrong, bad5xx))
        slowest = max((a[1] - a[0]) for a in health)
        print("/health during the freeze: %d probes, statuses %s, slowest %.0f ms" % (
            len(health), sorted({a[3] for a in health}), slowest * 1000))
        if slowest >= 5:
            failed.append("/health took %.1f s" % slowest)
        client = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
        wall = time.monotonic() - t_freeze + 5
        print("CPU over %.0f s: client %.1f s (%.0f%% of one core), server %.1f s" % (
            wall, client, client / wall * 100, server_cpu))
        for f in failed[:20]:
            print("FAIL", f)
        return 1 if failed else 0
    finally:
        for p in frozen:
            os.kill(p, signal.SIGCONT)
        for p in (proxy, registry):
            if p is not None:
                p.terminate()
                p.wait()
        subprocess.call(["bash", os.path.join(ROOT, "scripts/pg-test-server"), "stop", pg_dir])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
