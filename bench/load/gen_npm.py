#!/usr/bin/env python3
"""Writes the fake npm registry the proxy load script serves with nginx.

    gen_npm.py ROOT UPSTREAM_URL

ROOT/files is the web root: packuments at meta/NAME.json, tarballs at
NAME/-/NAME-VERSION.tgz, and shared/bench-big.tgz, the one tarball behind
every version of bench-big (nginx maps them all to it). Every packument
carries the right integrity and shasum of the bytes nginx serves, so cache
hits are verified as they would be against a real registry.

bench-big is a full packument of 3,000 versions, about 20 MB, published an
hour apart up to now: a cooldown of a few days hides the newest versions,
"latest" among them.
"""
import base64
import datetime
import hashlib
import json
import os
import random
import sys

root, upstream = sys.argv[1], sys.argv[2].rstrip("/")
files = os.path.join(root, "files")
rng = random.Random(20261215)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def integrity(data):
    return ("sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode(),
            hashlib.sha1(data).hexdigest())


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def words(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


WORDS = ("cache proxy stream buffer parse token format vector index module "
         "bundle loader graph render plugin worker signal client server").split()


def version_doc(name, version, tarball, sri, sha1, rich):
    doc = {"name": name, "version": version, "description": words(12),
           "main": "index.js", "license": "MIT",
           "dist": {"integrity": sri, "shasum": sha1, "tarball": tarball}}
    if rich:
        # What a busy package's versions carry, so the document has the
        # size and shape of a real one rather than 3,000 stubs.
        deps = {f"dep-{rng.randrange(5000)}": f"^{rng.randrange(9)}.{rng.randrange(20)}.0" for _ in range(110)}
        dev = {f"dev-{rng.randrange(5000)}": f"~{rng.randrange(9)}.{rng.randrange(20)}.{rng.randrange(9)}"
               for _ in range(135)}
        doc.update({
            "keywords": [rng.choice(WORDS) for _ in range(8)],
            "homepage": f"https://example.org/{name}#readme",
            "bugs": {"url": f"https://example.org/{name}/issues"},
            "repository": {"type": "git", "url": f"git+https://example.org/{name}.git"},
            "author": {"name": "Bench Author", "email": "author@example.org"},
            "maintainers": [{"name": f"maintainer{i}", "email": f"m{i}@example.org"} for i in range(4)],
            "scripts": {k: words(6) for k in ("build", "test", "lint", "prepare", "bench")},
            "dependencies": deps, "devDependencies": dev,
            "engines": {"node": ">=18"}, "gitHead": hashlib.sha1(version.encode()).hexdigest(),
            "_id": f"{name}@{version}", "_nodeVersion": "20.11.0", "_npmVersion": "10.2.4",
            "_npmUser": {"name": "publisher", "email": "publisher@example.org"},
            "directories": {}, "_hasShrinkwrap": False,
        })
        doc["dist"].update({"fileCount": rng.randrange(10, 400), "unpackedSize": rng.randrange(10**4, 10**7),
                            "signatures": [{"keyid": "SHA256:" + "k" * 43,
                                            "sig": base64.b64encode(rng.randbytes(72)).decode()}]})
    return doc


def packument(name, versions, times, latest):
    doc = {"_id": name, "name": name, "dist-tags": {"latest": latest},
           "versions": versions, "time": times, "license": "MIT", "readme": words(200)}
    write(os.path.join(files, "meta", name + ".json"), json.dumps(doc, separators=(",", ":")).encode())


now = datetime.datetime.now(datetime.timezone.utc)
old = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)

# One version each: the tarballs of the hit and first-fetch cases.
for name, size in (("bench-1m", 1 << 20), ("bench-4k", 4 << 10), ("bench-50m", 50 << 20)):
    data = rng.randbytes(size)
    rel = f"{name}/-/{name}-1.0.0.tgz"
    write(os.path.join(files, rel), data)
    sri, sha1 = integrity(data)
    v = version_doc(name, "1.0.0", f"{upstream}/{rel}", sri, sha1, False)
    packument(name, {"1.0.0": v}, {"created": iso(old), "modified": iso(old), "1.0.0": iso(old)}, "1.0.0")

data = rng.randbytes(8 << 10)
write(os.path.join(files, "shared", "bench-big.tgz"), data)
sri, sha1 = integrity(data)
versions, times = {}, {"created": iso(now - datetime.timedelta(hours=3000)), "modified": iso(now)}
for i in range(3000):
    ver = f"{i // 100}.{i % 100 // 10}.{i % 10}"
    versions[ver] = version_doc("bench-big", ver, f"{upstream}/bench-big/-/bench-big-{ver}.tgz", sri, sha1, True)
    times[ver] = iso(now - datetime.timedelta(hours=2999 - i))
packument("bench-big", versions, times, ver)
