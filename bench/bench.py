#!/usr/bin/env python3
"""Times the staff program's lists and the user program's start page on
generated account databases, beside the floors measured in the same run.

Run through scripts/bench, which builds the programs and starts this in a
private mount namespace: there the generated passwd and group are bound
over /etc/passwd and /etc/group, so that glibc's own files module reads
them while the real files stay untouched. Beside that, the same pages run
through nss_wrapper (which makes getent slower, and so flatters a ratio).
Each case runs with transparent huge pages allowed and with them disabled
for the program alone (measure --no-thp). Without a namespace only the
nss_wrapper mode runs. Beside these, databases whose names share their
first 8 bytes (user0000001, ...) and one of 1,000,000 accounts give the
user list and its two sorts, through glibc's files module only, with
huge pages allowed, the large one in fewer runs.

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


def generate(directory, users, shared_prefix=False):
    """passwd, group and shadow of users accounts. With shared_prefix the
    names are user0000001, user0000002, ...: all share their first 8
    bytes, so that a sort by name can't tell them apart by those."""
    rng = random.Random(users)
    uids = list(range(10000, 10000 + users))
    rng.shuffle(uids)  # database order differs from both sort orders
    if shared_prefix:
        names = ["user%07d" % (i + 1) for i in range(users)]
        rng.shuffle(names)
    else:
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


def make_www(base, name, config, programs):
    """A working directory with its configuration and a copy of each
    program: the programs run only from their own directory."""
    www = os.path.join(base, name)
    os.mkdir(www)
    path = os.path.join(www, "cfg_file.cfg")
    with open(path, "w") as f:
        f.write(config)
    os.chmod(path, 0o644)
    for program in programs:
        shutil.copy(program, os.path.join(www, os.path.basename(program)))
    return www


def placed(program, www):
    return [os.path.join(www, os.path.basename(program))]


def run_once(argv, env, cwd, huge_pages):
    """(wall seconds, peak resident KiB) of one run."""
    flags = [] if huge_pages else ["--no-thp"]
    out = subprocess.run([MEASURE] + flags + ["1", cwd] + argv, env=env,
                         capture_output=True, check=True, text=True).stdout
    wall, rss = out.split()[:2]
    return float(wall), float(rss)


def measure(argv, env, cwd, repeats, floor, huge_pages):
    """Median wall seconds and peak KiB of the case and of its floor, the
    runs alternating so that both see the same state of the machine."""
    runs, floors = [], []
    for _ in range(repeats):
        floors.append(run_once(floor[0], floor[1], cwd, huge_pages))
        runs.append(run_once(argv, env, cwd, huge_pages))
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


FILES = "files"  # glibc's files module over bind mounts
WRAPPER = "nss_wrapper"
MODE_NAMES = {FILES: "glibc files module (bind mounts in a private mount namespace)",
              WRAPPER: "nss_wrapper"}


def database_env(mode, db, base_env):
    """The environment of a mode, or None when the mode is not available."""
    env = dict(base_env)
    if mode == FILES:
        return env if bind_database(db) else None
    wrapper = find_nss_wrapper()
    if wrapper is None:
        return None
    env.update({"LD_PRELOAD": wrapper,
                "NSS_WRAPPER_PASSWD": os.path.join(db, "passwd"),
                "NSS_WRAPPER_GROUP": os.path.join(db, "group"),
                "NSS_WRAPPER_SHADOW": os.path.join(db, "shadow")})
    return env


def huge_page_setting():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return f.read().strip()
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--staff", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--namespace", action="store_true",
                        help="running in a private mount namespace")
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--shared-prefix-sizes", default="10000,100000",
                        help="databases whose names share their first 8 bytes (glibc files only)")
    parser.add_argument("--large-sizes", default="1000000",
                        help="the user list and both sorts only, glibc files only")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--large-repeats", type=int, default=3)
    parser.add_argument("--write-checksums", action="store_true",
                        help="keep the pages of this build as the reference")
    args = parser.parse_args()

    global MEASURE
    MEASURE = args.measure
    as_sizes = lambda text: [int(s) for s in text.split(",") if s]
    # (users, names sharing their first 8 bytes, large)
    databases = ([(users, False, False) for users in as_sizes(args.sizes)] +
                 [(users, True, False) for users in as_sizes(args.shared_prefix_sizes)] +
                 [(users, False, True) for users in as_sizes(args.large_sizes)])
    all_modes = ([FILES] if args.namespace else []) + [WRAPPER]
    trivial = shutil.which("true") or "/bin/true"
    getent = shutil.which("getent") or "/usr/bin/getent"
    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    os.chmod(work, 0o755)
    rows = []
    kept = read_checksums()
    seen_pages = {}
    skipped = []
    try:
        programs = [args.staff, args.user]
        www_plain = make_www(work, "www-plain", "SYSTEMUID=999\nSYSTEMGID=999\n", programs)
        www_name = make_www(work, "www-name", "SYSTEMUID=999\nSYSTEMGID=999\nSORT=SORT_BY_NAME\n",
                            programs)
        www_uid = make_www(work, "www-uid", "SYSTEMUID=999\nSYSTEMGID=999\nSORT=SORT_BY_UID\n",
                           programs)
        base_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "REMOTE_ADDR": "127.0.0.1"}
        for users, shared_prefix, large in databases:
            db = os.path.join(work, "db%d%s" % (users, "s" if shared_prefix else ""))
            os.mkdir(db)
            generate(db, users, shared_prefix)
            # The databases beyond the plain ones: glibc files only.
            modes = all_modes if not (shared_prefix or large) else [FILES]
            if not args.namespace and (shared_prefix or large):
                skipped.append(FILES)
            repeats = args.large_repeats if large else args.repeats
            prefix = "shared " if shared_prefix else ""
            for mode in [m for m in modes if m in all_modes]:
                env = database_env(mode, db, base_env)
                if env is None:
                    skipped.append(mode)
                    continue
                try:
                    seen = count_getent(env)
                    if seen < users + 1:
                        sys.exit("bench: getent saw %d accounts, expected %d" % (seen, users + 1))
                    get = lambda query: dict(env, REQUEST_METHOD="GET", QUERY_STRING=query)
                    getent_floor = ([getent, "passwd"], env, "getent passwd")
                    start_floor = ([trivial], base_env, "trivial program")
                    staff = placed(args.staff, www_plain)
                    view = (prefix + "VIEW", staff, get("COMMAND=VIEW"), www_plain, getent_floor)
                    by_name = (prefix + "SORT_BY_NAME", placed(args.staff, www_name),
                               get("COMMAND=VIEW"), www_name, getent_floor)
                    by_uid = (prefix + "SORT_BY_UID", placed(args.staff, www_uid),
                              get("COMMAND=VIEW"), www_uid, getent_floor)
                    # (case, huge pages allowed)
                    cases = [(view, True), (by_name, True), (by_uid, True)]
                    if not (shared_prefix or large):
                        cases += [(view, False), (by_name, False), (by_uid, False)]
                    if mode == FILES and not (shared_prefix or large):
                        cases += [
                            (("DEL", staff, get("COMMAND=DEL"), www_plain, getent_floor), True),
                            (("GVIEW", staff, get("COMMAND=GVIEW"), www_plain, getent_floor), True),
                            (("ADD form", staff, get("COMMAND=ADD"), www_plain, getent_floor), True),
                            (("user start page", placed(args.user, www_plain), get(""), www_plain,
                              start_floor),
                             True),
                        ]
                    for (label, argv, case_env, cwd, floor), huge in cases:
                        result, against = measure(argv, case_env, cwd, repeats, floor, huge)
                        key = "%d %s" % (users, label)
                        digest = page_digest(argv, case_env, cwd)
                        if seen_pages.setdefault(key, digest) != digest:
                            seen_pages[key] = "modes differ"
                        same = "new" if key not in kept else (
                            "same" if kept[key] == digest else "DIFFERS")
                        rows.append((mode, users, label, huge, result, against, floor[2], same,
                                     repeats))
                finally:
                    if mode == FILES:
                        unbind_database()
            shutil.rmtree(db, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if args.write_checksums:
        kept.update(seen_pages)
        with open(CHECKSUMS, "w") as f:
            for key in sorted(kept, key=lambda k: (int(k.split(" ", 1)[0]), k)):
                f.write("%s %s\n" % (kept[key], key))

    print("median of %d alternating runs of each page and its floor (%d at %s accounts); %d groups;"
          " transparent huge pages: %s" % (args.repeats, args.large_repeats,
                                            args.large_sizes or "no", GROUPS, huge_page_setting()))
    print("\"shared\": names user0000001, user0000002, ..., which share their first 8 bytes")
    for mode in sorted(set(skipped)):
        print("not measured: %s (%s)" % (MODE_NAMES[mode], "not root or no namespace"
                                         if mode == FILES else "no libnss_wrapper.so"))
    figures = {}
    for mode in all_modes:
        mode_rows = [r for r in rows if r[0] == mode]
        if not mode_rows:
            continue
        print()
        print("account database: %s" % MODE_NAMES[mode])
        print("%8s  %-20s %-11s %5s %9s %8s %9s %-16s %7s  %s" % (
            "users", "case", "huge pages", "runs", "median ms", "peak MiB", "floor ms", "floor",
            "ratio", "page"))
        for (_, users, label, huge, (wall, rss), (floor_wall, _), floor_name, same,
             repeats) in mode_rows:
            ratio = wall / floor_wall
            figures[(mode, users, label, huge)] = (ratio, rss / 1024.0)
            print("%8d  %-20s %-11s %5d %9.1f %8.1f %9.1f %-16s %6.2fx  %s" % (
                users, label, "allowed" if huge else "disabled", repeats, wall * 1000,
                rss / 1024.0, floor_wall * 1000, floor_name, ratio, same))

    # The targets, in glibc files mode.
    def ratio(users, label, huge=True):
        return figures.get((FILES, users, label, huge), (None, None))[0]

    def peak(users):
        found = [v[1] for k, v in figures.items()
                 if k[0] == FILES and k[1] == users and k[2] != "user start page"]
        return max(found) if found else None

    targets = [
        ("user list (VIEW) at 10,000 / getent", ratio(10000, "VIEW"), 1.3, "x"),
        ("user list (VIEW) at 100,000 / getent", ratio(100000, "VIEW"), 1.0, "x"),
        ("user list (VIEW) at 1,000,000 / getent", ratio(1000000, "VIEW"), 1.1, "x"),
        ("SORT_BY_NAME at 100,000 / getent", ratio(100000, "SORT_BY_NAME"), 1.6, "x"),
        ("SORT_BY_UID at 100,000 / getent", ratio(100000, "SORT_BY_UID"), 1.6, "x"),
        ("SORT_BY_NAME at 100,000, shared names / getent",
         ratio(100000, "shared SORT_BY_NAME"), 1.6, "x"),
        ("SORT_BY_UID at 100,000, shared names / getent",
         ratio(100000, "shared SORT_BY_UID"), 1.6, "x"),
        ("peak RSS of the staff pages at 100,000", peak(100000), 20.0, " MiB"),
        ("peak RSS of the staff pages at 1,000,000", peak(1000000), 120.0, " MiB"),
        ("user list at 100,000 without huge pages", ratio(100000, "VIEW", False), 2.3, "x"),
    ]
    print()
    print("targets (glibc files mode, huge pages allowed unless said otherwise)")
    print("| measure | measured | target | |")
    print("|---|---|---|---|")
    for name, value, limit, unit in targets:
        if value is None:
            print("| %s | not measured | <= %g%s | |" % (name, limit, unit))
        else:
            print("| %s | %.2f%s | <= %g%s | %s |" % (
                name, value, unit, limit, unit, "met" if value <= limit else
                "MISSED by %.0f%%" % ((value / limit - 1) * 100)))
    differing = sorted({"%d %s" % (r[1], r[2]) for r in rows if r[7] == "DIFFERS"})
    mixed = sorted(k for k, v in seen_pages.items() if v == "modes differ")
    fresh = sum(1 for key in seen_pages if key not in kept)
    print("| pages | %s | byte-identical to bench/pages.sha256 | %s |" % (
        "differ: " + ", ".join(differing + mixed) if differing or mixed else
        "%d pages same%s" % (len(seen_pages) - fresh, ", %d new" % fresh if fresh else ""),
        "MISSED" if differing or mixed else "met"))


if __name__ == "__main__":
    main()
