#!/bin/sh
# Checks each program's ELF: a position-independent executable, a
# read-only relocation table bound at start, the stack protector and
# fortified calls. Prints what it found for each.
set -u
status=0
for program in "$@"; do
    header=$(readelf -h "$program") || exit 1
    dynamic=$(readelf -d "$program")
    segments=$(readelf -l "$program")
    symbols=$(readelf --dyn-syms -W "$program")
    failed=0
    fail() { echo "FAIL $program: $1"; status=1; failed=1; }
    echo "$header" | grep -q 'Type: *DYN' || fail "not a position-independent executable"
    echo "$dynamic" | grep -q 'FLAGS_1.*PIE' || fail "no PIE flag"
    echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)|FLAGS_1.*NOW' ||
        fail "no BIND_NOW"
    echo "$segments" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment"
    echo "$symbols" | grep -q '__stack_chk_fail' || fail "no stack-protector reference"
    fortified=$(echo "$symbols" | grep -Eo '__[a-z]+_chk@' | tr -d @ | sort -u | tr '\n' ' ')
    [ -n "$fortified" ] || fail "no fortified calls"
    [ $failed = 1 ] || echo "$program: PIE, BIND_NOW, RELRO, __stack_chk_fail, fortified: $fortified"
done
exit $status
