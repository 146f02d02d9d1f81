"""Runs the examples of the README and the man page, and checks that they print what they show.

usage: examples.py FUSEOR README.md doc/fuseor.1

An example is marked in a page by a comment before each of its blocks, in the order they run:
in Markdown `<!-- example NAME KIND -->` before a fenced block, in roff `.\\" example NAME KIND`
before an `.EX` block. KIND is one of

    transcript   lines "$ COMMAND" (continued by lines "> MORE"), each followed by what the
                 command prints, standard output and error together
    script       commands to paste into a shell, run as a whole and stopped at the first that fails
    output       what the script before it prints
    file NAME    a file that the example's commands use, written as shown

Each example runs in a fresh directory of its own, in one bash, with the fuseor under test first
on PATH and these images at hand (every other byte of each is 0):

    a.bin        byte 0 is 0x0f (bits 0-3), as the README's Quick start makes it
    b.bin        byte 0 is 0xf0 (bits 4-7)
    acc.bin      an accumulation so far: byte 0 is 0x0f
    lot-41.bin   byte 0 is 0x05, bits that acc.bin has
    lot-42.bin   byte 0 is 0x30, bits that acc.bin lacks
    board.bin, calibration.bin, base.bin, secure-boot.bin, mac-address.bin
                 byte 1, 2, 3, 4 and 5 respectively is 0x01
    truncated.bin  100 bytes, too short to be an image

A command that fails must be followed by "echo $?", which shows its status. An example that both
pages carry must be the same in both, and the examples named in REQUIRED must be there. Exits 77
(skipped) where a program the examples use is missing.
"""

import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

IMAGE_SIZE = 4096

# The examples each page must carry: the ones a user runs first, and those that cost data or
# builds when they are wrong.
REQUIRED = {
    "quick-start": ("README.md",),
    "merge": ("README.md", "fuseor.1"),
    "accumulate": ("README.md", "fuseor.1"),
    "make-rule": ("README.md", "fuseor.1"),
    "inspect": ("README.md", "fuseor.1"),
    "adds-bits": ("README.md", "fuseor.1"),
    "added-bits": ("README.md", "fuseor.1"),
    "set-bits": ("README.md", "fuseor.1"),
    "short-input": ("README.md", "fuseor.1"),
    "usage": ("README.md", "fuseor.1"),
}

TOOLS = ("bash", "make", "xxd", "cmp", "head", "mkdir", "dd", "mktemp", "sh")

ROFF_ESCAPES = {
    "\\-": "-",
    "\\&": "",
    "\\e": "\\",
    "\\\\": "\\",
    "\\ ": " ",
    "\\(aq": "'",
    "\\(dq": '"',
    "\\(ti": "~",
    "\\(ha": "^",
    "\\(ga": "`",
}
ROFF_ESCAPE = re.compile(r"\\\([a-z]{2}|\\.")


class PageError(Exception):
    pass


def unroff(line, where):
    def replace(match):
        if match.group(0) not in ROFF_ESCAPES:
            raise PageError(f"{where}: the test does not know the roff escape {match.group(0)}")
        return ROFF_ESCAPES[match.group(0)]

    if line.startswith((".", "'")):
        raise PageError(f"{where}: a roff request inside an example: {line}")
    return ROFF_ESCAPE.sub(replace, line)


def marked_blocks(path, marker, skipped, opening, closing, text_of):
    """(name, kind, argument, text, where) for every block of a page that follows a line matching
    `marker`, past lines in `skipped`, from a line that starts with `opening` to one that is
    `closing`; `text_of(line, where)` gives a line of the block as it reads."""
    lines = open(path, encoding="utf-8").read().split("\n")
    page = os.path.basename(path)
    blocks = []
    for number, line in enumerate(lines):
        found = marker.match(line)
        if not found:
            continue
        where = f"{page}:{number + 1}"
        start = number + 1
        while start < len(lines) and lines[start] in skipped:
            start += 1
        if start == len(lines) or not lines[start].startswith(opening):
            raise PageError(f"{where}: no {opening} block after the example's marker")
        end = start + 1
        while end < len(lines) and lines[end] != closing:
            end += 1
        if end == len(lines):
            raise PageError(f"{where}: the example's {opening} block does not end")
        text = "".join(
            text_of(l, f"{page}:{i + 1}") + "\n" for i, l in enumerate(lines[start + 1 : end], start + 1)
        )
        blocks.append((*found.groups(), text, where))
    return blocks


def markdown_blocks(path):
    """(name, kind, argument, text, where) for every marked fenced block of a Markdown page."""
    marker = re.compile(r"^<!-- example (\S+) (\S+)(?: (\S+))? -->$")
    return marked_blocks(path, marker, ("",), "```", "```", lambda line, where: line)


def roff_blocks(path):
    """(name, kind, argument, text, where) for every marked .EX block of a man page."""
    marker = re.compile(r'^\.\\" example (\S+) (\S+)(?: (\S+))?$')
    return marked_blocks(path, marker, (".PP", ".RS", ".IP"), ".EX", ".EE", unroff)


def examples_of(blocks):
    """The examples of one page by name: each a list of (kind, argument, text, where)."""
    examples = {}
    for name, kind, argument, text, where in blocks:
        if kind not in ("transcript", "script", "output", "file"):
            raise PageError(f"{where}: unknown kind of block: {kind}")
        if (kind == "file") != (argument is not None):
            raise PageError(f"{where}: only a file block names a file, and it must")
        examples.setdefault(name, []).append((kind, argument, text, where))
    return examples


def steps_of(blocks):
    """What an example does, in order: ("file", name, text) and ("run", commands, expected)."""
    steps = []
    for kind, argument, text, where in blocks:
        if kind == "file":
            steps.append(("file", argument, text))
        elif kind == "script":
            steps.append(("script", text, ""))
        elif kind == "output":
            if not steps or steps[-1][0] != "script" or steps[-1][2]:
                raise PageError(f"{where}: an output block must follow a script block")
            steps[-1] = ("script", steps[-1][1], text)
        else:
            for line in text.splitlines():
                if line.startswith("$ "):
                    steps.append(("command", line[2:] + "\n", ""))
                elif line.startswith("> ") and steps and steps[-1][0] == "command":
                    if steps[-1][2]:
                        raise PageError(f"{where}: a continuation after a command's output")
                    steps[-1] = ("command", steps[-1][1] + line[2:] + "\n", "")
                elif steps and steps[-1][0] == "command":
                    steps[-1] = ("command", steps[-1][1], steps[-1][2] + line + "\n")
                else:
                    raise PageError(f"{where}: a transcript must begin with a command: {line}")
    return steps


def image(byte_offset, value):
    data = bytearray(IMAGE_SIZE)
    data[byte_offset] = value
    return bytes(data)


FIXTURES = {
    "a.bin": image(0, 0x0F),
    "b.bin": image(0, 0xF0),
    "acc.bin": image(0, 0x0F),
    "lot-41.bin": image(0, 0x05),
    "lot-42.bin": image(0, 0x30),
    "board.bin": image(1, 0x01),
    "calibration.bin": image(2, 0x01),
    "base.bin": image(3, 0x01),
    "secure-boot.bin": image(4, 0x01),
    "mac-address.bin": image(5, 0x01),
    "truncated.bin": bytes(100),
}


def run(name, steps, path_dir):
    """Runs an example's steps in a fresh directory; a list of what differs from the page."""
    work = tempfile.mkdtemp(prefix=f"fuseor-example-{name}.")
    try:
        for fixture, data in FIXTURES.items():
            with open(os.path.join(work, fixture), "wb") as f:
                f.write(data)
        separator = "fuseor-example-" + secrets.token_hex(8)
        script = ["exec 2>&1"]
        runs = []
        for step in steps:
            if step[0] == "file":
                with open(os.path.join(work, step[1]), "w", encoding="utf-8") as f:
                    f.write(step[2])
                continue
            runs.append(step)
            body = step[1] if step[0] == "command" else f"(\nset -e\n{step[1]})\n"
            # The status is shown, then given back to the next command, which may echo it.
            script.append(
                f'{body}__status=$?; printf "%s %d\\n" {separator} "$__status"; (exit "$__status")'
            )
        environment = {
            key: value
            for key, value in os.environ.items()
            if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "IMAGES")
            and not key.startswith("BASH_FUNC_")
        }
        environment.update(
            PATH=path_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            LC_ALL="C",
            HOME=work,
        )
        environment.pop("CDPATH", None)
        done = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c", "\n".join(script) + "\n"],
            cwd=work,
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            timeout=60,
        )
        printed = done.stdout.decode("utf-8", "replace")
        pieces = re.split(re.escape(separator) + r" (\d+)\n", printed)
        problems = []
        if len(pieces) != 2 * len(runs) + 1 or pieces[-1]:
            return [f"the example's shell ended early (status {done.returncode}):\n{printed}"]
        for index, (kind, commands, expected) in enumerate(runs):
            got, status = pieces[2 * index], int(pieces[2 * index + 1])
            shown = commands.rstrip("\n").replace("\n", "\n> ")
            if got != expected:
                problems.append(f"$ {shown}\nprints:\n{got}but the page shows:\n{expected}")
            following = runs[index + 1][1] if index + 1 < len(runs) else ""
            if status != 0 and not following.startswith("echo $?"):
                problems.append(f"$ {shown}\nfails with status {status}, and no echo $? shows it")
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    fuseor, readme, manual = argv[1:]
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print("the examples need " + ", ".join(missing))
        return 77
    try:
        pages = {
            "README.md": examples_of(markdown_blocks(readme)),
            "fuseor.1": examples_of(roff_blocks(manual)),
        }
        failures = []
        for name, carriers in REQUIRED.items():
            for page in carriers:
                if name not in pages[page]:
                    failures.append(f"{page} has no example {name}")
        examples = {}
        for page, found in pages.items():
            for name, blocks in found.items():
                steps = steps_of(blocks)
                if name in examples and examples[name][1] != steps:
                    failures.append(
                        f"the example {name} differs between {examples[name][0]} and {page}"
                    )
                examples.setdefault(name, (page, steps))
    except PageError as error:
        print(error)
        return 1

    with tempfile.TemporaryDirectory(prefix="fuseor-examples-path.") as path_dir:
        os.symlink(os.path.abspath(fuseor), os.path.join(path_dir, "fuseor"))
        for name, (page, steps) in examples.items():
            for problem in run(name, steps, path_dir):
                failures.append(f"{page}, example {name}:\n{problem}")
    for failure in failures:
        print(failure, end="\n\n")
    print(f"{len(examples)} examples, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
