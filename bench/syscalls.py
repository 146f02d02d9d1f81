"""Counts the system calls in strace -f -qq -o logs by name, after each log's first execve.

usage: syscalls.py table NAME=LOG...   one Markdown table: a row per call, a column per log
       syscalls.py total LOG           the number of calls in the log
"""
import collections
import re
import sys

CALL = re.compile(r"^(?:\d+\s+)?([a-z_][a-z0-9_]*)\(")


def calls(log):
    """The names of the calls in the log after its first execve, in order."""
    names, started = [], False
    for line in open(log):
        match = CALL.match(line)
        if not match:
            continue
        if started:
            names.append(match.group(1))
        elif match.group(1) == "execve":
            started = True
    return names


def main():
    if sys.argv[1] == "total":
        print(len(calls(sys.argv[2])))
        return
    names, logs = [], []
    for named_log in sys.argv[2:]:
        name, log = named_log.split("=", 1)
        names.append(name)
        logs.append(calls(log))
    # A row per call, in the order the calls first appear, reading the longest run first.
    rows = list(dict.fromkeys(call for log in sorted(logs, key=len, reverse=True) for call in log))
    counts = [collections.Counter(log) for log in logs]
    print(f"| system call | {' | '.join(names)} |")
    print(f"|---|{'---:|' * len(names)}")
    for call in rows:
        print(f"| {call} | {' | '.join(str(column[call] or '–') for column in counts)} |")
    print(f"| **total** | {' | '.join(str(sum(column.values())) for column in counts)} |")


main()
