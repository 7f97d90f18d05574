#!/usr/bin/env python3
"""Times the staff program's lists and the user program's start page on
generated account databases, beside the floors measured in the same run.

Run through scripts/bench, which builds the programs and starts this in a
private mount namespace: there the generated passwd and group are bound
over /etc/passwd and /etc/group, so the machine's own NSS files module
reads them while the real files stay untouched. Without a namespace the
programs read the database through nss_wrapper instead.

No timing is asserted; the table shows the ratios against the targets.
Each page is also compared, by its SHA-256, with the page kept in
bench/pages.sha256 for the same database (--write-checksums rewrites it).
"""
import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GROUPS = 1000
MEASURE = None  # bench/measure.cpp, built by scripts/bench


def generate(directory, users):
    rng = random.Random(users)
    uids = list(range(10000, 10000 + users))
    rng.shuffle(uids)  # database order differs from both sort orders
    names = ["u%07d" % rng.randrange(10**7) + "x%d" % i for i in range(users)]
    with open(os.path.join(directory, "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/bash\n")
        for name, uid in zip(names, uids):
            gid = 20000 + uid % GROUPS
            f.write("%s:x:%d:%d:User %s:/home/%s:/bin/sh\n" % (name, uid, gid, name, name))
    with open(os.path.join(directory, "group"), "w") as f:
        f.write("root:x:0:\n")
        for g in range(GROUPS):
            f.write("g%04d:x:%d:\n" % (g, 20000 + g))
    with open(os.path.join(directory, "shadow"), "w") as f:
        f.write("root:*:19000:0:99999:7:::\n")


def make_www(base, name, config):
    www = os.path.join(base, name)
    os.mkdir(www)
    path = os.path.join(www, "cfg_file.cfg")
    with open(path, "w") as f:
        f.write(config)
    os.chmod(path, 0o644)
    return www


def run_once(argv, env, cwd):
    """(wall seconds, peak resident KiB) of one run."""
    out = subprocess.run([MEASURE, "1", cwd] + argv, env=env,
                         capture_output=True, check=True, text=True).stdout
    wall, rss = out.split()
    return float(wall), float(rss)


def measure(argv, env, cwd, repeats, floor):
    """Median wall seconds and peak KiB of the case and of its floor, the
    runs alternating so that both see the same state of the machine."""
    runs, floors = [], []
    for _ in range(repeats):
        floors.append(run_once(floor[0], floor[1], cwd))
        runs.append(run_once(argv, env, cwd))
    median = lambda rs: (statistics.median(r[0] for r in rs), max(r[1] for r in rs))
    return median(runs), median(floors)


def page_digest(argv, env, cwd):
    out = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, check=True).stdout
    return hashlib.sha256(out).hexdigest()


CHECKSUMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages.sha256")


def read_checksums():
    sums = {}
    if os.path.exists(CHECKSUMS):
        with open(CHECKSUMS) as f:
            for line in f:
                digest, key = line.rstrip("\n").split(" ", 1)
                sums[key] = digest
    return sums


def bind_database(directory):
    """Binds the generated files over /etc; False when that is impossible."""
    for name in ("passwd", "group"):
        if subprocess.call(["mount", "--bind", os.path.join(directory, name),
                            "/etc/" + name], stderr=subprocess.DEVNULL) != 0:
            return False
    return True


def unbind_database():
    for name in ("passwd", "group"):
        subprocess.call(["umount", "/etc/" + name], stderr=subprocess.DEVNULL)


def count_getent(env):
    out = subprocess.run(["getent", "passwd"], env=env, capture_output=True, check=True)
    return out.stdout.count(b"\n")


def find_nss_wrapper():
    for candidate in ("/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                      "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
                      "/usr/lib/libnss_wrapper.so"):
        if os.path.exists(candidate):
            return candidate
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--staff", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--namespace", action="store_true",
                        help="running in a private mount namespace")
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--write-checksums", action="store_true",
                        help="keep the pages of this build as the reference")
    args = parser.parse_args()

    global MEASURE
    MEASURE = args.measure
    sizes = [int(s) for s in args.sizes.split(",")]
    trivial = shutil.which("true") or "/bin/true"
    getent = shutil.which("getent") or "/usr/bin/getent"
    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    os.chmod(work, 0o755)
    rows = []
    kept = read_checksums()
    seen_pages = {}
    method = None
    try:
        www_plain = make_www(work, "www-plain", "SYSTEMUID=999\nSYSTEMGID=999\n")
        www_name = make_www(work, "www-name", "SYSTEMUID=999\nSYSTEMGID=999\nSORT=SORT_BY_NAME\n")
        www_uid = make_www(work, "www-uid", "SYSTEMUID=999\nSYSTEMGID=999\nSORT=SORT_BY_UID\n")
        base_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "REMOTE_ADDR": "127.0.0.1"}
        for users in sizes:
            db = os.path.join(work, "db%d" % users)
            os.mkdir(db)
            generate(db, users)
            env = dict(base_env)
            bound = args.namespace and bind_database(db)
            if bound:
                method = method or "NSS files module (bind mounts in a private namespace)"
            else:
                wrapper = find_nss_wrapper()
                if wrapper is None:
                    sys.exit("bench: no private namespace and no nss_wrapper")
                env.update({"LD_PRELOAD": wrapper,
                            "NSS_WRAPPER_PASSWD": os.path.join(db, "passwd"),
                            "NSS_WRAPPER_GROUP": os.path.join(db, "group"),
                            "NSS_WRAPPER_SHADOW": os.path.join(db, "shadow")})
                method = "nss_wrapper"
            try:
                seen = count_getent(env)
                if seen < users + 1:
                    sys.exit("bench: getent saw %d accounts, expected %d" % (seen, users + 1))
                repeats = max(3, args.repeats if users < 100000 else (args.repeats + 1) // 2)
                get = lambda query: dict(env, REQUEST_METHOD="GET", QUERY_STRING=query)
                getent_floor = ([getent, "passwd"], env, "getent passwd")
                start_floor = ([trivial], base_env, "trivial program")
                staff = [args.staff]
                # (label, argv, environment, directory, floor, target ratio)
                cases = [
                    ("VIEW", staff, get("COMMAND=VIEW"), www_plain, getent_floor, 2.0),
                    ("SORT_BY_NAME", staff, get("COMMAND=VIEW"), www_name, getent_floor, 2.0),
                    ("SORT_BY_UID", staff, get("COMMAND=VIEW"), www_uid, getent_floor, 2.0),
                    ("DEL", staff, get("COMMAND=DEL"), www_plain, getent_floor, None),
                    ("GVIEW", staff, get("COMMAND=GVIEW"), www_plain, getent_floor, None),
                    ("ADD form", staff, get("COMMAND=ADD"), www_plain, getent_floor, None),
                    ("user start page", [args.user], get(""), www_plain, start_floor, 3.0),
                ]
                for label, argv, case_env, cwd, floor, target in cases:
                    result, against = measure(argv, case_env, cwd, repeats, floor)
                    key = "%d %s" % (users, label)
                    seen_pages[key] = page_digest(argv, case_env, cwd)
                    same = "new" if key not in kept else (
                        "same" if kept[key] == seen_pages[key] else "DIFFERS")
                    rows.append((users, label, result, against, floor[2], target, same))
            finally:
                if bound:
                    unbind_database()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if args.write_checksums:
        kept.update(seen_pages)
        with open(CHECKSUMS, "w") as f:
            for key in sorted(kept, key=lambda k: (int(k.split(" ", 1)[0]), k)):
                f.write("%s %s\n" % (kept[key], key))

    print("account database: %s; %d groups; median of alternating runs" % (method, GROUPS))
    print("%8s  %-16s %9s %8s %9s %-16s %7s  %-12s %s" % (
        "users", "case", "median ms", "peak MiB", "floor ms", "floor", "ratio", "target", "page"))
    peaks = {}
    for users, label, (wall, rss), (floor_wall, _), floor_name, target, same in rows:
        mib = rss / 1024.0
        if label != "user start page":
            peaks.setdefault(users, {})[label] = mib
        ratio = wall / floor_wall
        verdict = ""
        if target is not None and (target == 3.0 or users >= 10000):
            verdict = "<= %.0fx %s" % (target, "ok" if ratio <= target else "MISSED")
        print("%8d  %-16s %9.1f %8.1f %9.1f %-16s %6.2fx  %-12s %s" % (
            users, label, wall * 1000, mib, floor_wall * 1000, floor_name, ratio, verdict, same))
    if peaks:
        print()
        ordered = sorted(peaks)
        for users in ordered:
            worst = max(peaks[users].values())
            print("peak memory of the staff pages at %d users: %.1f MiB (%.2f KiB per account)"
                  % (users, worst, worst * 1024 / users))
        largest = ordered[-1]
        if largest >= 100000:
            worst = max(peaks[largest].values())
            print("target: under 40 MiB at %d users: %s" % (largest, "ok" if worst < 40 else "MISSED"))
        if len(ordered) >= 2:
            a, b = ordered[-2], ordered[-1]
            slope = (max(peaks[b].values()) - max(peaks[a].values())) / (b - a) * 1024
            print("growth %d -> %d users: %.2f KiB per added account (linear when this"
                  " matches the per-account figures above)" % (a, b, slope))
    differing = [r for r in rows if r[6] == "DIFFERS"]
    if differing:
        print("pages that differ from the kept ones: %s" % ", ".join(
            "%d %s" % (r[0], r[1]) for r in differing))


if __name__ == "__main__":
    main()
