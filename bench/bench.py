#!/usr/bin/env python3
"""Times the staff program's lists and the user program's start page on
generated account databases, beside the floors measured in the same run.

Run through scripts/bench, which builds the programs and starts this in a
private mount namespace: there the generated passwd and group are bound
over /etc/passwd and /etc/group, so the machine's own NSS files module
reads them while the real files stay untouched. Without a namespace the
programs read the database through nss_wrapper instead.

No timing is asserted; the table shows the ratios against the targets.
"""
import argparse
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


def measure(argv, env, cwd, repeats):
    """Median wall seconds and peak resident KiB over repeated runs."""
    out = subprocess.run([MEASURE, str(repeats), cwd] + argv, env=env,
                         capture_output=True, check=True, text=True).stdout
    runs = [tuple(float(x) for x in line.split()) for line in out.splitlines()]
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs)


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
    args = parser.parse_args()

    global MEASURE
    MEASURE = args.measure
    sizes = [int(s) for s in args.sizes.split(",")]
    trivial = shutil.which("true") or "/bin/true"
    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    os.chmod(work, 0o755)
    rows = []
    notes = []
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
                floor = measure([shutil.which("getent") or "/usr/bin/getent", "passwd"], env, work, repeats)
                start_floor = measure([trivial], base_env, work, repeats)
                cases = [
                    ("VIEW", [args.staff], get("COMMAND=VIEW"), www_plain, floor, 2.0),
                    ("SORT_BY_NAME", [args.staff], get("COMMAND=VIEW"), www_name, floor, 2.0),
                    ("SORT_BY_UID", [args.staff], get("COMMAND=VIEW"), www_uid, floor, 2.0),
                    ("GVIEW", [args.staff], get("COMMAND=GVIEW"), www_plain, None, None),
                    ("user start page", [args.user], get(""), www_plain, start_floor, 3.0),
                ]
                rows.append((users, "getent passwd (floor)", floor, None, None, None))
                rows.append((users, "trivial program (floor)", start_floor, None, None, None))
                for label, argv, case_env, cwd, against, target in cases:
                    result = measure(argv, case_env, cwd, repeats)
                    rows.append((users, label, result, against, target, None))
            finally:
                if bound:
                    unbind_database()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("account database: %s; %d groups; median of repeated runs" % (method, GROUPS))
    print("%8s  %-24s %10s %10s %8s %8s  %s" % ("users", "case", "median ms", "peak MiB",
                                                 "floor ms", "ratio", "target"))
    peaks = {}
    for users, label, (wall, rss), against, target, _ in rows:
        mib = rss / 1024.0
        if label == "VIEW":
            peaks[users] = mib
        floor_ms = ratio = verdict = ""
        if against is not None:
            floor_ms = "%.1f" % (against[0] * 1000)
            ratio = "%.2fx" % (wall / against[0])
            applies = target == 3.0 or users >= 10000
            if applies:
                verdict = "<= %.0fx %s" % (target, "ok" if wall / against[0] <= target else "MISSED")
        print("%8d  %-24s %10.1f %10.1f %8s %8s  %s" % (users, label, wall * 1000, mib,
                                                         floor_ms, ratio, verdict))
    if peaks:
        print()
        ordered = sorted(peaks)
        for users in ordered:
            print("peak memory of VIEW at %d users: %.1f MiB (%.2f KiB per account)"
                  % (users, peaks[users], peaks[users] * 1024 / users))
        largest = ordered[-1]
        if largest >= 100000:
            ok = peaks[largest] < 100
            print("target: under 100 MiB at %d users: %s" % (largest, "ok" if ok else "MISSED"))
        if len(ordered) >= 2:
            a, b = ordered[-2], ordered[-1]
            slope = (peaks[b] - peaks[a]) / (b - a) * 1024
            print("growth %d -> %d users: %.2f KiB per added account (linear when this"
                  " matches the per-account figures above)" % (a, b, slope))


if __name__ == "__main__":
    main()
