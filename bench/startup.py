"""Times programs side by side, in paired rounds, and counts their page faults.

usage: startup.py ROUNDS DIRECTORY NAME=COMMAND...

COMMAND is split at blanks, and a word with a * in it is expanded to the sorted names it matches
in DIRECTORY. Each round starts every command once, in a fresh random order, from DIRECTORY, and
waits for it; the first command is the reference. Prints one tab-separated line per command: its
name, the median over the rounds of its wall time divided by the reference's in the same round,
its median wall time in microseconds, its median minor page faults (the figure that GNU time's %R
shows) and the size of its executable in KiB.
"""
import glob
import os
import random
import statistics
import sys
import time


def main():
    rounds, directory = int(sys.argv[1]), sys.argv[2]
    names, commands = [], []
    for named_command in sys.argv[3:]:
        name, command = named_command.split("=", 1)
        names.append(name)
        commands.append(command.split())
    os.chdir(directory)
    commands = [[arg for word in argv for arg in (sorted(glob.glob(word)) if "*" in word else [word])]
                for argv in commands]
    walls = [[] for _ in commands]
    faults = [[] for _ in commands]
    order = list(range(len(commands)))
    for _ in range(rounds):
        random.shuffle(order)
        for index in order:
            argv = commands[index]
            start = time.perf_counter_ns()
            pid = os.posix_spawn(argv[0], argv, os.environ)
            _, status, usage = os.wait4(pid, 0)
            walls[index].append(time.perf_counter_ns() - start)
            faults[index].append(usage.ru_minflt)
            if status != 0:
                sys.exit(f"startup.py: {' '.join(argv)} exited with status {status}")
    for index, name in enumerate(names):
        ratio = statistics.median(w / r for w, r in zip(walls[index], walls[0]))
        wall = statistics.median(walls[index]) / 1e3
        print(f"{name}\t{ratio:.2f}\t{wall:.0f}\t{statistics.median(faults[index]):.0f}\t"
              f"{os.path.getsize(commands[index][0]) // 1024}")


main()
