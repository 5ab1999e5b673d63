#!/usr/bin/python3
"""The floors of src/ link only downward: no object of a floor's library refers to a symbol that
only a higher floor's library defines. Run by CTest after the build:

    KytLinkCheck.py <nm> <floor>=<archive> ...      (lowest floor first)

Prints every object, symbol and the floor that defines it when one climbs, and exits 1; exits 0
otherwise. A lower floor that must call up does so through a function the higher floor registers
at start, which this check does not see."""
import subprocess
import sys


def symbols(nm, archive, *flags):
    """(object, symbol) pairs that `nm <flags>` prints for the archive's members."""
    out = subprocess.run([nm, *flags, archive], capture_output=True, text=True, check=True).stdout
    member = None
    for line in out.splitlines():
        if not line.strip():
            continue
        if line.endswith(':') and ' ' not in line.strip():
            member = line[:-1]
            continue
        parts = line.split()
        yield member, parts[-1], parts[-2] if len(parts) >= 2 else ''


def main():
    nm = sys.argv[1]
    floors = [arg.split('=', 1) for arg in sys.argv[2:]]
    level = {}  # symbol -> the lowest floor that defines it
    for n, (_, archive) in enumerate(floors):
        for _, sym, kind in symbols(nm, archive, '-g', '--defined-only'):
            if kind in 'TDBRVWGSiu' and sym not in level:
                level[sym] = n
    found = []
    for n, (name, archive) in enumerate(floors):
        for member, sym, _ in symbols(nm, archive, '-u'):
            where = level.get(sym)
            if where is not None and where > n:
                found.append((name, member, sym, floors[where][0]))
    if not found:
        print(f'{len(floors)} floor libraries link only downward')
        return 0
    names = subprocess.run(['c++filt'], input='\n'.join(f[2] for f in found), capture_output=True,
                           text=True).stdout.splitlines()
    print('a floor refers to a symbol of a higher floor:')
    for (floor, member, _, above), shown in zip(found, names):
        print(f'  {floor}/{member}: {shown} (defined by {above})')
    return 1


sys.exit(main())
