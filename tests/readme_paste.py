"""Checks that every shell block of the README runs whole when pasted into a terminal.

usage: readme_paste.py FUSEOR README.md

A user pastes a block whole into an interactive shell once the one before it has finished. A
command that reads the terminal takes the lines pasted after it as its own input, and they never
run: apt-get does when it installs or removes (apt and debconf ask there), so in a sh block no line
may follow such an apt-get. Then the Quick start's merge example is pasted, as a person pastes it,
into an interactive bash in a terminal of tmux's, at the root of a tree whose build/fuseor is the
fuseor under test. It must print what the README shows, and the shell must be left at the root,
running that fuseor. Exits 77 (skipped), once the blocks are checked, where tmux is missing or
no terminal can be made.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
from examples import PageError, markdown_blocks

SHELL_FENCES = ("```sh", "```bash", "```shell")
APT = ("apt-get", "apt")
# The apt-get commands that install or remove packages.
CHANGES = {
    "install",
    "reinstall",
    "remove",
    "purge",
    "autoremove",
    "upgrade",
    "dist-upgrade",
    "full-upgrade",
    "build-dep",
    "satisfy",
}
SEPARATORS = {";", "&", "&&", "|", "||", "(", ")", "{", "}"}

PROMPT = "paste-test$ "
# Typed once the block is done; the command line as echoed holds no "finished:", its output does.
PROBE = "printf 'finished%s %s|%s|%s\\n' : \"$-\" \"$PWD\" \"$(command -v fuseor)\""
FINISHED = re.compile(r"^finished: (\S*)\|(.*)\|(.*)$", re.M)
DEADLINE = 120


def commands(path):
    """(where, logical line, lines after it) for each line of each sh block of a Markdown page,
    a line continued by a trailing backslash counted as one."""
    lines = open(path, encoding="utf-8").read().split("\n")
    page = os.path.basename(path)
    found = []
    number = 0
    while number < len(lines):
        if lines[number].strip() not in SHELL_FENCES:
            if lines[number].startswith("```"):
                # Skip a block of another kind whole, so that its closing fence opens nothing.
                number += 1
                while number < len(lines) and lines[number] != "```":
                    number += 1
            number += 1
            continue
        start = number + 1
        end = start
        while end < len(lines) and lines[end] != "```":
            end += 1
        if end == len(lines):
            raise PageError(f"{page}:{number + 1}: the block does not end")
        index = start
        while index < end:
            first = index
            text = lines[index]
            while text.endswith("\\") and index + 1 < end:
                index += 1
                text = text[:-1] + " " + lines[index]
            index += 1
            rest = [(i + 1, l) for i, l in enumerate(lines[index:end], index) if l.strip()]
            found.append((f"{page}:{first + 1}", text, rest))
        number = end + 1
    return found


def changes_packages(line):
    """Whether a shell line runs an apt-get that installs or removes packages."""
    try:
        lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        lexer.commenters = "#"
        words = list(lexer)
    except ValueError:
        words = line.split()
    for index, word in enumerate(words):
        if os.path.basename(word) not in APT:
            continue
        for argument in words[index + 1 :]:
            if argument in SEPARATORS:
                break
            if argument in CHANGES:
                return True
    return False


def lines_after_apt(readme):
    problems = []
    for where, text, rest in commands(readme):
        if changes_packages(text) and rest:
            command = " ".join(text.split())
            after = "".join(f"  {number}: {line}\n" for number, line in rest)
            problems.append(
                f"{where}: this apt-get reads the terminal, so pasted with its block it takes the "
                f"lines after it, which never run; end the block there:\n  {command}\n{after}"
            )
    return problems


def example(readme, name):
    """The script of a README example and the output it shows."""
    blocks = {kind: text for block, kind, _, text, _ in markdown_blocks(readme) if block == name}
    if set(blocks) != {"script", "output"}:
        raise PageError(f"README.md has no example {name} with a script and its output")
    return blocks["script"], blocks["output"]


class Terminal:
    """An interactive bash in a tmux pane of a private tmux server."""

    def __init__(self, directory, home, socket):
        self.socket = socket
        environment = {
            "HOME": home,
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "LC_ALL": "C",
            "PS1": PROMPT,
            # No history to write into the directory while it is removed.
            "HISTFILE": "",
            # Should this test be killed, the shell logs out once left idle, and its server ends.
            "TMOUT": "900",
        }
        self.environment = environment
        size = ("-x", "200", "-y", "50")
        self.tmux("new-session", "-d", *size, "-c", directory, "bash", "--norc", "--noprofile")

    def tmux(self, *arguments, data=None):
        return subprocess.run(
            ["tmux", "-S", self.socket, "-f", "/dev/null", *arguments],
            env=self.environment,
            input=data,
            stdin=None if data is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            check=True,
            timeout=60,
        ).stdout

    def screen(self):
        """Everything the pane has shown, wrapped lines joined."""
        text = self.tmux("capture-pane", "-p", "-J", "-S", "-").decode("utf-8", "replace")
        return "\n".join(line.rstrip() for line in text.split("\n")).rstrip("\n") + "\n"

    def wait_for(self, done):
        """The screen once done(screen) holds, or None at the deadline."""
        deadline = time.monotonic() + DEADLINE
        while True:
            screen = self.screen()
            if done(screen):
                return screen
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)

    def paste(self, text):
        """Pastes text as a terminal does without bracketed paste: every newline a carriage
        return, which the shell reads as Enter."""
        self.tmux("load-buffer", "-b", "readme", "-", data=text.encode("utf-8"))
        self.tmux("paste-buffer", "-d", "-b", "readme")

    def close(self):
        subprocess.run(
            ["tmux", "-S", self.socket, "kill-server"],
            env=self.environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=60,
        )


def paste_quick_start(fuseor, readme):
    script, output = example(readme, "quick-start")
    work = tempfile.mkdtemp(prefix="fuseor-paste.")
    # A socket's path has at most 107 bytes.
    sockets = work if len(work) < 80 else tempfile.mkdtemp(prefix="fuseor-paste.", dir="/tmp")
    terminal = None
    try:
        tree = os.path.join(work, "fuseor")
        os.makedirs(os.path.join(tree, "build"))
        os.symlink(os.path.abspath(fuseor), os.path.join(tree, "build", "fuseor"))
        terminal = Terminal(tree, work, os.path.join(sockets, "tmux"))

        def prompt_last(screen):
            return screen.rstrip("\n").split("\n")[-1] == PROMPT.rstrip()

        if terminal.wait_for(prompt_last) is None:
            return [f"the shell in tmux showed no prompt within {DEADLINE} s:\n{terminal.screen()}"]
        terminal.paste(script)
        # Done once all the example shows is there and the prompt is back.
        expected = [line.rstrip() for line in output.rstrip("\n").split("\n")]

        def printed(screen):
            lines = screen.split("\n")
            return prompt_last(screen) and all(line in lines for line in expected)

        if terminal.wait_for(printed) is None:
            return [
                f"pasted into an interactive bash, the Quick start's merge did not print\n"
                f"{output}within {DEADLINE} s and come back to the prompt; the terminal shows:\n"
                f"{terminal.screen()}"
            ]
        terminal.paste(PROBE + "\n")
        screen = terminal.wait_for(FINISHED.search)
        if screen is None:
            screen = terminal.screen()
            return [f"the shell took no command after the paste; the terminal shows:\n{screen}"]
        flags, directory, runs = FINISHED.search(screen).groups()
        lines = screen.split("\n")
        problems = [f"the shell reported: {line}" for line in lines if line.startswith("bash: ")]
        if "i" not in flags:
            problems.append(f"the shell in tmux is not interactive: its flags are {flags}")
        if os.path.realpath(directory) != os.path.realpath(tree):
            problems.append(f"after the paste the shell is in {directory}, not at the root {tree}")
        built = os.path.join(tree, "build")
        if os.path.realpath(os.path.dirname(runs)) != os.path.realpath(built):
            problems.append(f"after the paste the shell runs fuseor from {runs or 'nowhere'}")
        if problems:
            problems = ["\n".join(problems) + f"\nthe terminal shows:\n{screen}"]
        return problems
    finally:
        if terminal is not None:
            terminal.close()
        shutil.rmtree(work, ignore_errors=True)
        if sockets != work:
            shutil.rmtree(sockets, ignore_errors=True)


def terminals_here():
    """Whether a pseudo-terminal can be made, as tmux makes one for its shell."""
    try:
        ours, theirs = os.openpty()
    except OSError:
        return False
    os.close(ours)
    os.close(theirs)
    return True


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    fuseor, readme = argv[1:]
    try:
        failures = lines_after_apt(readme)
        if not failures and shutil.which("tmux") is None:
            print("the README's blocks are checked, but tmux is missing to paste one into a shell")
            return 77
        if not failures and not terminals_here():
            print("the README's blocks are checked, but no terminal can be made here (no /dev/ptmx"
                  " or /dev/pts) to paste one into a shell")
            return 77
        if not failures:
            failures = paste_quick_start(fuseor, readme)
    except PageError as error:
        failures = [str(error)]
    except subprocess.CalledProcessError as error:
        said = error.stderr.decode("utf-8", "replace")
        failures = [f"{' '.join(error.cmd)} failed with status {error.returncode}: {said}"]
    for failure in failures:
        print(failure, end="\n\n")
    print(f"{len(failures)} failures" if failures else "the README's blocks run whole when pasted")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
