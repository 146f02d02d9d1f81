"""Times programs side by side in paired rounds, and counts their page faults.

usage: startup.py [--fresh NAME]... ROUNDS DIRECTORY NAME=COMMAND...

COMMAND is split at blanks, and a word with a * in it is expanded to the sorted names it matches
in DIRECTORY; the program is named by its full path. Each round starts every command once, from
DIRECTORY, in a fresh random order, and waits for it. The time of one run is from just before
posix_spawn (called through ctypes, with arrays made once) to just after wait4, so every program pays the same start and reaping, and a ratio
of two commands is taken within each round: a load that comes and goes over the rounds moves
both sides of it alike. The argument of a command named by --fresh (its output) is removed
before each of its runs, outside the time, so that every run makes a new output; the other
commands write to whatever their previous run left.

After the rounds, each command runs 9 more times for its page faults: the median of the minor
faults that wait4 reports (GNU time's %R), which never vary by more than a page or two.

Prints JSON: for each command, its median wall time in microseconds, its page faults and the
size of its executable in KiB; and for every ordered pair "A/B" of commands, the first quartile,
the median and the third quartile over the rounds of A's time divided by B's in the same round.
"""
import argparse
import ctypes
import glob
import json
import os
import random
import statistics
import sys
import time

FAULT_RUNS = 9
LIBC = ctypes.CDLL(None, use_errno=True)


def c_strings(strings):
    return (ctypes.c_char_p * (len(strings) + 1))(*(os.fsencode(s) for s in strings), None)


class Command:
    """A command's argument and environment arrays, made once: os.posix_spawn would convert
    them on every call, inside the time, and for ten thousand inputs that is a millisecond."""

    def __init__(self, argv, environment, fresh):
        self.argv, self.fresh = argv, fresh
        self.c_argv = c_strings(argv)
        self.c_environment = environment

    def run(self):
        if self.fresh:
            try:
                os.unlink(self.argv[1])
            except FileNotFoundError:
                pass
        pid = ctypes.c_int()
        start = time.perf_counter_ns()
        error = LIBC.posix_spawn(ctypes.byref(pid), self.c_argv[0], None, None, self.c_argv,
                                 self.c_environment)
        if error:
            sys.exit(f"startup.py: cannot start {self.argv[0]}: {os.strerror(error)}")
        _, status, usage = os.wait4(pid.value, 0)
        wall = time.perf_counter_ns() - start
        if status != 0:
            sys.exit(f"startup.py: {' '.join(self.argv[:4])}... exited with status {status}")
        return wall, usage.ru_minflt


def quartiles(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return [q1, median, q3]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fresh", action="append", default=[])
    parser.add_argument("rounds", type=int)
    parser.add_argument("directory")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    if args.rounds < 2:
        parser.error("ROUNDS must be 2 or more: the quartiles need two rounds")
    names, commands = [], []
    for named_command in args.commands:
        name, command = named_command.split("=", 1)
        names.append(name)
        commands.append(command.split())
    os.chdir(args.directory)
    commands = [[arg for word in argv for arg in (sorted(glob.glob(word)) if "*" in word else [word])]
                for argv in commands]
    environment = c_strings([f"{key}={value}" for key, value in os.environ.items()])
    commands = [Command(argv, environment, name in args.fresh) for argv, name in zip(commands, names)]
    walls = [[] for _ in commands]
    order = list(range(len(commands)))
    for _ in range(args.rounds):
        random.shuffle(order)
        for index in order:
            walls[index].append(commands[index].run()[0])
    faults = [[] for _ in commands]
    for _ in range(FAULT_RUNS):
        for index in order:
            faults[index].append(commands[index].run()[1])
    result = {"commands": {}, "ratios": {}}
    for index, name in enumerate(names):
        result["commands"][name] = {
            "wall_us": statistics.median(walls[index]) / 1e3,
            "faults": statistics.median(faults[index]),
            "size_kib": os.path.getsize(commands[index].argv[0]) // 1024,
        }
        for other, other_name in enumerate(names):
            if other != index:
                ratios = [a / b for a, b in zip(walls[index], walls[other])]
                result["ratios"][f"{name}/{other_name}"] = quartiles(ratios)
    json.dump(result, sys.stdout, indent=1)
    print()


main()
