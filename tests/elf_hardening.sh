#!/bin/sh
# Checks each program's ELF: a position-independent executable, a
# read-only relocation table bound at start, the stack protector,
# fortified calls and endbr64 at function entries; then the flags that
# leave no trace in the ELF, in the compile commands of the programs'
# sources. Prints what it found.
# Usage: elf_hardening.sh COMPILE_COMMANDS_JSON PROGRAM...
set -u
status=0
commands=$1; shift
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
    # The first instruction of each global function of the text (the
    # start files' aside): any may be reached through a pointer. A static
    # function called only directly, the compiler's clones and cold parts
    # need none.
    globals=$(mktemp)
    nm --defined-only "$program" | awk '$2 == "T" { print "<" $3 ">:" }' |
        grep -Ev '^<(_start|_init|_fini)>:$' >"$globals"
    entries=$(objdump -d -j .text --no-show-raw-insn "$program" | awk '
        /^[0-9a-f]+ <.*>:$/ { name = $2; first = 1; next }
        first && NF > 1 { print name, $2; first = 0 }' |
        grep -F -f "$globals" || true)
    rm -f "$globals"
    total=$(echo "$entries" | grep -c . || true)
    marked=$(echo "$entries" | grep -c ' endbr64$' || true)
    [ "$total" -gt 20 ] || fail "only $total functions of our own found"
    [ "$marked" -eq "$total" ] ||
        fail "$((total - marked)) of $total functions start without endbr64:
$(echo "$entries" | grep -v ' endbr64$' | head -5)"
    [ $failed = 1 ] ||
        echo "$program: PIE, BIND_NOW, RELRO, __stack_chk_fail, endbr64 at $total entries, fortified: $fortified"
done
# Every compile command of core/, staff/ and user/ carries the rest.
sources=$(grep -Ec '"file": ".*/(core|staff|user)/[^/"]*\.cpp"' "$commands" || true)
[ "$sources" -gt 20 ] || { echo "FAIL: only $sources program sources in $commands"; status=1; }
for flag in -fstack-clash-protection -fcf-protection -D_GLIBCXX_ASSERTIONS -Wformat \
    -Werror=format-security -D_FORTIFY_SOURCE=2 -fstack-protector-strong; do
    with=$(grep -E '"command": ' "$commands" | grep -E '/(core|staff|user)/[^/ ]*\.cpp"' |
        grep -c -- " $flag " || true)
    if [ "$with" -ne "$sources" ]; then
        echo "FAIL: $flag in $with of $sources compile commands"
        status=1
    else
        echo "$flag: in all $sources compile commands"
    fi
done
exit $status
