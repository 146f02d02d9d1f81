"""Sets two outputs of bench/run.sh side by side, as the README quotes them.

usage: side_by_side.py FIRST SECOND

Prints the first output with every table cell that differs in the second as "first · second",
and every other line that differs as both lines, a paragraph each. The two must have the
same tables, that is, come from runs with the same MAX_N and the same builds.
"""
import sys


def cells(line):
    return line.strip().strip("|").split("|")


def main():
    first, second = (open(path).read().splitlines() for path in sys.argv[1:3])
    if len(first) != len(second):
        sys.exit("side_by_side.py: the two outputs have different tables")
    for a, b in zip(first, second):
        if a == b:
            print(a)
        elif a.startswith("|") and b.startswith("|") and len(cells(a)) == len(cells(b)):
            merged = (x if x == y else f"{x.strip()} · {y.strip()}" for x, y in zip(cells(a), cells(b)))
            print("| " + " | ".join(cell.strip() for cell in merged) + " |")
        else:
            print(a)
            print()
            print(b)


main()
