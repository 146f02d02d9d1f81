"""Fails every system call of a run, one at a time, and checks each outcome against the promises
of the man page (THE OUTPUT FILE).

usage: every_call.py FUSEOR KIND...      (KIND: one of KINDS below, or "all")

For each kind of run, a run without faults lists the run's system calls (strace). Then each call
in turn, by its index among the calls of its name, is answered with each errno it can plausibly
return (`strace -e inject=NAME:error=E:when=K`), a read or a write also with nothing taken
(`retval=0`), and separately has SIGTERM, SIGPIPE and SIGKILL delivered at it
(`inject=NAME:signal=SIG:when=K`). The C library's start gets the signals alone, and a dynamic
loader's or a sanitizer's start nothing. Every run is checked as a user sees it:

- status 0 only with the whole image at the output, and nothing printed; a new output with the
  mode the umask gives;
- otherwise one line, `err OUT` (or the input's own message where the fault hit the input), and
  status 255, or death by the signal that was delivered; SIGTERM always ends the run;
- the output exactly as it was (bytes, size, mode, owner, inode, modification time; the access
  and change times may move), except where the man page lets a failure or SIGKILL once the
  commit has begun leave the new image or part of it; a new output is never there in part, and
  a signal that comes during an existing output's rewrite or a private file's life ends the run
  only once the whole image is there;
- no name left in the case's directory that was not there (the private file only where the man
  page allows it), and nothing else changed;
- a call the tool retries (EINTR on reads, writes and the wait for the lock) retried; at each
  rung of a ladder, the errnos that move it on end in a run that succeeded, and every other in
  a run that failed; and a failure the man page says is reported (a failed close of the output,
  a refused cut, a private name that cannot be removed, a full file system, a directory that may
  not be written, a closed descriptor) is reported.

Prints a table of the runs and their outcomes, with the strace command that repeats each broken
row, then the table's size and time. Exits 0 when every outcome keeps the promises, 1 otherwise,
and 77 (skipped) where strace is missing or cannot trace here, or where the seccomp filter a kind
needs cannot be installed.
"""

import ctypes
import errno
import fcntl
import os
import platform
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

IMAGE_SIZE = 4096
# Not the usual 022, so that a new output's mode shows that it came from the umask.
UMASK = 0o002
SKIP = 77
TIMEOUT = 10

SIGNALS = ("SIGTERM", "SIGPIPE", "SIGKILL")
# A read or a write that returns 0 without an error: the end of an input, or a file system that
# takes no byte (`inject=NAME:retval=0`).
NOTHING = "took 0"
# An existing output's bytes as they were at another modification time. The man page allows it
# once the rewrite has begun (a write or a cut that fails, SIGKILL): the reservation before the
# first byte may have moved the time, as copy-on-write file systems move it.
TIME_MOVED = "old, but its time moved"
TAKES_NOTHING = {"read", "write", "pwrite64"}

E = errno
# The errnos each call can plausibly return, as a file system, a filter or the kernel gives them.
ERRNOS = {
    "open": (E.ENOENT, E.EACCES, E.EPERM, E.EIO, E.EMFILE, E.EINTR, E.ENOSPC),
    "openat": (E.ENOENT, E.EACCES, E.EPERM, E.EIO, E.EMFILE, E.EINTR, E.ENOSPC, E.EOPNOTSUPP,
               E.ENOSYS, E.EROFS, E.EISDIR, E.EEXIST),
    "statx": (E.ENOENT, E.EACCES, E.EIO, E.ENOMEM, E.EPERM, E.ENOSYS, E.EINTR),
    "newfstatat": (E.ENOENT, E.EACCES, E.EIO, E.EPERM, E.ENOSYS, E.EOVERFLOW),
    "fstat": (E.EIO, E.EBADF, E.EPERM, E.EOVERFLOW),
    "read": (E.EIO, E.EINTR, E.EISDIR, E.EAGAIN),
    "write": (E.EIO, E.ENOSPC, E.EDQUOT, E.EFBIG, E.EINTR, E.EAGAIN, E.EPERM),
    "pwrite64": (E.EIO, E.ENOSPC, E.EDQUOT, E.EFBIG, E.EINTR, E.EAGAIN, E.EPERM),
    "writev": (E.EIO, E.ENOSPC, E.EPIPE),
    "close": (E.EIO, E.EINTR, E.ENOSPC, E.EDQUOT),
    "fcntl": (E.EAGAIN, E.EACCES, E.EINVAL, E.ENOLCK, E.EOPNOTSUPP, E.ENOSYS, E.EPERM, E.EINTR,
              E.EDEADLK, E.EIO, E.EBADF),
    "linkat": (E.ENOENT, E.EEXIST, E.EOPNOTSUPP, E.EPERM, E.ENOSYS, E.EACCES, E.ENOSPC, E.EMLINK,
               E.EIO, E.EXDEV, E.EINTR),
    "renameat2": (E.EINVAL, E.EEXIST, E.EOPNOTSUPP, E.EPERM, E.ENOSYS, E.EACCES, E.ENOSPC, E.EIO,
                  E.EXDEV),
    "unlinkat": (E.EIO, E.EBUSY, E.EPERM, E.EACCES, E.ENOENT, E.EINTR),
    "lseek": (E.EINVAL, E.ENXIO, E.EIO, E.EOVERFLOW),
    "fstatfs": (E.EIO, E.ENOSYS, E.EPERM, E.EACCES),
    "fallocate": (E.ENOSPC, E.EDQUOT, E.EOPNOTSUPP, E.ENOSYS, E.EPERM, E.EIO, E.EFBIG, E.EINTR),
    "ftruncate": (E.EIO, E.EPERM, E.EFBIG, E.EINTR, E.EINVAL),
    "prlimit64": (E.EPERM, E.ENOSYS),
    "getrlimit": (E.EPERM, E.ENOSYS),
    "faccessat": (E.EACCES, E.EROFS, E.EPERM, E.ENOSYS, E.EIO),
    "faccessat2": (E.EACCES, E.EROFS, E.EPERM, E.ENOSYS, E.EIO),
    "utimensat": (E.EPERM, E.EIO),
    "poll": (E.EINTR, E.ENOMEM),
    "ppoll": (E.EINTR, E.ENOMEM),
    "readlinkat": (E.EIO, E.EACCES, E.EINVAL, E.ENOENT, E.ENOMEM),
    "openat2": (E.ELOOP, E.ENOSYS, E.EPERM, E.EACCES, E.EIO, E.EAGAIN, E.EINVAL, E.E2BIG,
                E.EXDEV),
}
# Calls that cannot fail, or whose failure is the C library's start or end rather than the run's:
# they get the signals only.
NO_ERRNO = {"arch_prctl", "set_tid_address", "getpid", "gettid", "geteuid", "getuid",
            "rt_sigprocmask", "exit_group", "exit", "brk", "mmap", "mprotect", "set_robust_list",
            "rseq", "prctl", "clock_gettime", "uname", "getrandom"}
DEFAULT_ERRNOS = (E.EIO, E.EPERM, E.ENOSYS)

# Where a rung of a ladder moves on (the man page, "File systems without unnamed files" and
# "Full disks and errors", and the ladders of ARCHITECTURE.md): these errnos at that call must
# end in a run that succeeded.
MOVES_ON = {
    "look": {E.ENOSYS, E.EPERM},
    "unnamed": {E.EOPNOTSUPP, E.EPERM, E.ENOSYS},
    "link-by-descriptor": {E.ENOENT, E.EOPNOTSUPP, E.EPERM, E.ENOSYS},
    "link-through-proc": {E.EOPNOTSUPP, E.EPERM, E.ENOSYS},
    "rename": {E.EINVAL, E.EOPNOTSUPP, E.EPERM, E.ENOSYS},
    "link-private": {E.EOPNOTSUPP, E.EPERM, E.ENOSYS},
    "lock": {E.ENOLCK, E.EOPNOTSUPP, E.EINVAL, E.ENOSYS, E.EPERM, E.EAGAIN, E.EACCES},
    # The way to the output's directory in one call: where it meets a link, or is missing or
    # refused, the walk a directory at a time.
    "way": {E.ELOOP, E.ENOSYS, E.EPERM},
    # Whether a link met on the way lies in /proc, where a filter refuses fstatfs: its device
    # tells.
    "link where": {E.EPERM, E.ENOSYS},
    "seals": {E.EINVAL, E.EPERM, E.ENOSYS},
    "reserve": {E.EOPNOTSUPP, E.ENOSYS},
    # A read, a write or the wait for the lock that a signal interrupted is made again, and a
    # write to a descriptor left non-blocking waits until it drains.
    "read": {E.EINTR},
    "write": {E.EINTR, E.EAGAIN},
    "wait": {E.EINTR},
    # A private name that another process has taken meanwhile: the run takes another.
    "private name": {E.EEXIST},
}
# The rungs of the ladders: any errno but those that move a rung on fails the run with err OUT
# (a missing name at the look makes a new output, which then finds the name taken).
LADDERS = {"look", "unnamed", "link-by-descriptor", "link-through-proc", "rename",
           "link-private", "lock", "wait", "seals", "reserve", "private name", "way",
           "link where"}
# Where the man page says a failure is reported, these errnos at that call must end in status
# 255: a directory that the file system says may not be written, before any input ("File
# systems without unnamed files"; a filter's refusal of the question may leave it unanswered);
# a file system without the room ("Full disks and errors"); a descriptor that is closed
# ("Descriptors, pipes and devices").
REPORTED = {
    "access": {E.EACCES, E.EROFS, E.EIO},
    "reserve": {E.ENOSPC, E.EDQUOT},
    "descriptor": {E.EBADF},
    # A link met on the way that cannot be looked at or read cannot be judged, and is refused
    # (musl takes EBADF from fstat of a descriptor open on a link for a kernel that could not,
    # and asks fstatat).
    "link look": {E.EIO, E.EPERM, E.EOVERFLOW},
    "link target": {E.EIO, E.EACCES, E.EINVAL, E.ENOENT, E.ENOMEM},
}


def rung(name, line, links):
    """The rung of a ladder, or the retried call, that the traced call `line` is; or None.
    `links` holds the descriptors open on links met on the way, as the trace opens them."""
    first = re.match(r"\w+\((\d+)[,)]", line)
    fd = first.group(1) if first else None
    # Not the questions asked of /proc, about the run's user namespace, which tell nothing when
    # they fail.
    if name == "statx" and "AT_STATX_FORCE_SYNC" in line and '"/proc/' not in line:
        return "look"
    if name == "openat2":
        return "way"
    if name in ("fstat", "newfstatat") and "S_IFLNK" in line and \
            (name == "fstat" or '""' in line):
        links.add(fd)
        return "link look"
    if name == "readlinkat":
        return "link target"
    if name == "fstatfs" and fd in links:
        return "link where"
    if name == "close":
        links.discard(fd)
    if name in ("open", "openat") and "O_TMPFILE" in line:
        return "unnamed"
    if name in ("open", "openat") and '".fuseor-' in line and "O_EXCL" in line:
        return "private name"
    if name == "linkat":
        if "AT_EMPTY_PATH" in line:
            return "link-by-descriptor"
        if "/proc/self/fd/" in line:
            return "link-through-proc"
        if ".fuseor-" in line:
            return "link-private"
    if name == "renameat2" and "RENAME_NOREPLACE" in line:
        return "rename"
    if name == "fcntl":
        if "F_OFD_SETLKW" in line:
            return "wait"
        if "F_OFD_SETLK" in line:
            return "lock"
        if "F_GET_SEALS" in line:
            return "seals"
    if name == "fallocate":
        return "reserve"
    if name in ("faccessat", "faccessat2"):
        return "access"
    if name == "fcntl" and "F_GETFL" in line:
        return "descriptor"
    if name == "read":
        return "read"
    if name in ("write", "pwrite64"):
        return "write"
    return None


# ---- seccomp: the file systems and filters that refuse a way of making the output ----------

ARCHES = {
    # machine: (AUDIT_ARCH, {name: number})
    "x86_64": (0xC000003E, {"open": 2, "openat": 257, "linkat": 265, "renameat2": 316}),
    "aarch64": (0xC00000B7, {"openat": 56, "linkat": 37, "renameat2": 276}),
}
O_TMPFILE_BIT = 0o20000000
AT_EMPTY_PATH = 0x1000


def filter_program(refusals):
    """A classic BPF program that answers each refusal (name, argument, bit or None, errno) with
    its errno and allows everything else."""
    audit_arch, numbers = ARCHES[platform.machine()]
    code = []

    def op(c, jt, jf, k):
        code.append(struct.pack("HBBI", c, jt, jf, k))

    ld_w_abs, jeq_k, jset_k, ret_k = 0x20, 0x15, 0x45, 0x06
    op(ld_w_abs, 0, 0, 4)
    op(jeq_k, 1, 0, audit_arch)
    op(ret_k, 0, 0, 0x7FFF0000)
    for name, argument, bit, error in refusals:
        if name not in numbers:
            continue
        op(ld_w_abs, 0, 0, 0)
        if bit is None:
            op(jeq_k, 0, 1, numbers[name])
        else:
            op(jeq_k, 0, 3, numbers[name])
            op(ld_w_abs, 0, 0, 16 + 8 * argument)
            op(jset_k, 0, 1, bit)
        op(ret_k, 0, 0, 0x00050000 | error)
    op(ret_k, 0, 0, 0x7FFF0000)
    return b"".join(code)


def install_filter(program):
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(program)

    class Fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = Fprog(len(program) // 8, ctypes.cast(buffer, ctypes.c_void_p))
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        return False
    return libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) == 0  # PR_SET_SECCOMP, FILTER


TMPFILE_REFUSED = [("openat", 2, O_TMPFILE_BIT, E.EOPNOTSUPP), ("open", 1, O_TMPFILE_BIT,
                                                                   E.EOPNOTSUPP)]

# ---- the kinds of run ---------------------------------------------------------------------

# name: (output argument, where the output lies, what is there before, refusals)
#   before: None (nothing), ("file", size), ("log", header) for a descriptor output
KINDS = {
    "new_in_directory": ("sub/out.bin", "sub/out.bin", None, []),
    "new_in_working_directory": ("out.bin", "out.bin", None, []),
    "new_linked_through_proc": ("sub/out.bin", "sub/out.bin", None,
                                [("linkat", 4, AT_EMPTY_PATH, E.ENOENT)]),
    "new_links_refused": ("sub/out.bin", "sub/out.bin", None, [("linkat", 0, None, E.EPERM)]),
    "existing_shorter": ("sub/out.bin", "sub/out.bin", ("file", 100), []),
    "existing_image_long": ("out.bin", "out.bin", ("file", IMAGE_SIZE), []),
    "existing_longer": ("sub/out.bin", "sub/out.bin", ("file", 6000), []),
    "existing_with_hole": ("sub/out.bin", "sub/out.bin", ("sparse", 6000), []),
    "existing_waiting_for_lock": ("out.bin", "out.bin", ("file", 100), []),
    "no_unnamed_files": ("sub/out.bin", "sub/out.bin", None, TMPFILE_REFUSED),
    "private_by_link": ("sub/out.bin", "sub/out.bin", None,
                        TMPFILE_REFUSED + [("renameat2", 0, None, E.EINVAL)]),
    "private_in_place": ("sub/out.bin", "sub/out.bin", None,
                         TMPFILE_REFUSED + [("renameat2", 0, None, E.EINVAL),
                                            ("linkat", 0, None, E.EPERM)]),
    "descriptor": ("/dev/fd/3", "log", ("log", b"HDR\n"), []),
    "existing_through_links": ("way/link.bin", "out.bin", ("file", 100), []),
}
# The links a kind's run follows, each (where, target), made before its output; the directories
# they lie in are sticky and may be written by all, as /tmp, so that every link is judged whole.
LINKS = {
    "existing_through_links": [("way", "real"), ("real/link.bin", "hop"),
                               ("real/hop", "../out.bin")],
}
# What the case sets up, for whoever repeats a broken row by hand.
SETUPS = {
    "new_in_directory": "a directory sub/ without out.bin",
    "new_in_working_directory": "no out.bin",
    "new_linked_through_proc": "a seccomp filter refuses linkat with AT_EMPTY_PATH (ENOENT)",
    "new_links_refused": "a seccomp filter refuses every linkat (EPERM), so the unnamed file "
                         "gives way to a private one",
    "existing_shorter": "sub/out.bin of 100 bytes, mode 0640",
    "existing_image_long": "out.bin of 4096 bytes, mode 0640",
    "existing_longer": "sub/out.bin of 6000 bytes, mode 0640",
    "existing_with_hole": "sub/out.bin of 6000 bytes whose first 4096 are a hole, mode 0640",
    "existing_waiting_for_lock": "out.bin of 100 bytes, held by an OFD write lock that is let go "
                                 "once the run waits, after its holder makes it %d bytes long "
                                 "with a hole where the image goes",
    "no_unnamed_files": "a seccomp filter refuses O_TMPFILE (EOPNOTSUPP)",
    "private_by_link": "a seccomp filter refuses O_TMPFILE (EOPNOTSUPP) and renameat2 (EINVAL)",
    "private_in_place": "a seccomp filter refuses O_TMPFILE (EOPNOTSUPP), renameat2 (EINVAL) "
                        "and linkat (EPERM)",
    "descriptor": "descriptor 3 open for reading and appending on log, which holds 4 bytes",
    "existing_through_links": "out.bin of 100 bytes, mode 0640, reached through the links way -> "
                              "real (a directory), real/link.bin -> hop, real/hop -> ../out.bin, "
                              "in directories of mode 1777",
}
# What another run leaves in the output it held while this one waited: longer than an image, so
# a run that kept the size of its first look would not cut it.
LEFT_BY_HOLDER = 6000
HOLDER_TIME_NS = 1_000_000_000 * 1_500_000_000 + 123


def image(seed):
    return bytes(((i * 7 + seed) ^ (i >> 3)) & 0xFF for i in range(IMAGE_SIZE))


INPUT_A = bytes(b & 0x5A for b in image(1))
INPUT_B = bytes(b & 0xA5 for b in image(2))
MERGED = bytes(a | b for a, b in zip(INPUT_A, INPUT_B))


def old_bytes(size, seed=0):
    # Every byte differs from the merged image, so any byte the run wrote shows.
    return bytes((~MERGED[i % IMAGE_SIZE] ^ (seed if i >= IMAGE_SIZE else 0)) & 0xFF
                 for i in range(size))


LEFT_BY_HOLDER_BYTES = bytes(IMAGE_SIZE) + old_bytes(LEFT_BY_HOLDER, 0x33)[IMAGE_SIZE:]


def snapshot(top):
    """Every entry under `top`: what a user could tell changed (not access or change times)."""
    entries = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            entry = {"mode": st.st_mode, "uid": st.st_uid, "gid": st.st_gid, "ino": st.st_ino}
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry["bytes"] = f.read()
                entry.update(nlink=st.st_nlink, mtime=st.st_mtime_ns, size=st.st_size)
            elif stat.S_ISLNK(st.st_mode):
                entry["target"] = os.readlink(path)
            entries[rel] = entry
    return entries


class Case:
    """One kind of run in a fresh directory of its own."""

    def __init__(self, kind, fuseor, scratch):
        self.kind = kind
        self.fuseor = fuseor
        self.arg, self.out, self.before, self.refusals = KINDS[kind]
        self.scratch = scratch
        self.program = filter_program(self.refusals) if self.refusals else None

    def prepare(self):
        top = tempfile.mkdtemp(dir=self.scratch)
        os.mkdir(os.path.join(top, "sub"))
        for name, data in (("a.bin", INPUT_A), ("b.bin", INPUT_B)):
            with open(os.path.join(top, name), "wb") as f:
                f.write(data)
        for where, target in LINKS.get(self.kind, ()):
            os.makedirs(os.path.dirname(os.path.join(top, where)) or top, exist_ok=True)
            os.symlink(target, os.path.join(top, where))
        for where, _ in LINKS.get(self.kind, ()):
            os.chmod(os.path.dirname(os.path.join(top, where)), 0o1777)
        path = os.path.join(top, self.out)
        if self.before is not None:
            with open(path, "wb") as f:
                if self.before[0] == "log":
                    f.write(self.before[1])
                elif self.before[0] == "sparse":
                    f.seek(IMAGE_SIZE)
                    f.write(old_bytes(self.before[1])[IMAGE_SIZE:])
                else:
                    f.write(old_bytes(self.before[1]))
            os.chmod(path, 0o640)
            os.utime(path, ns=(1_000_000_000 * 1_400_000_000 + 1, 1_000_000_000 * 1_400_000_000 +
                               7))
        return top

    def new_bytes(self):
        return self.before[1] + MERGED if self.kind == "descriptor" else MERGED

    def run(self, top, trace, inject):
        """Runs the tool under strace in `top`; returns (status, stdout, stderr, held), status
        1000 + N for death by signal N, held whether another run's lock was let go meanwhile."""
        command = ["strace", "-qq", "-o", trace]
        if inject:
            command += ["-e", "trace=" + inject[0], "-e", "inject=" + ":".join(inject)]
        command += [self.fuseor, self.arg, "a.bin", "b.bin"]
        log = None
        if self.kind == "descriptor":
            log = os.open(os.path.join(top, self.out), os.O_RDWR | os.O_APPEND)
        program = self.program

        def child():
            os.umask(UMASK)
            if log is not None:
                os.dup2(log, 3)
            if program is not None and not install_filter(program):
                os._exit(SKIP)

        holder = None
        if self.kind == "existing_waiting_for_lock":
            holder = os.open(os.path.join(top, self.out), os.O_RDWR)
            flock = struct.pack("@hhqqi4x", 1, 0, 0, 0, 0)  # F_WRLCK over the whole file
            fcntl.fcntl(holder, 37, flock)  # F_OFD_SETLK
        # LeakSanitizer stops the process with ptrace at its exit, which a traced process cannot.
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = ":".join(
            filter(None, (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0")))
        process = subprocess.Popen(command, cwd=top, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=child, pass_fds=() if log is None else (3,),
                                   start_new_session=True)
        if log is not None:
            os.close(log)
        held = False
        if holder is not None:
            held = self.hold_until_waited_for(process, holder, os.path.join(top, self.out))
        try:
            stdout, stderr = process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            # The traced run too: killed alone, strace would let it go on running untraced.
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            return "hung", stdout, stderr, held
        status = process.returncode
        return (1000 - status if status < 0 else status), stdout.decode(errors="replace"), \
            stderr.decode(errors="replace"), held

    def hold_until_waited_for(self, process, holder, path):
        """Holds the output's lock until the run waits for it, then leaves it longer than an image
        and lets it go, as another run would; or until the run ends without waiting."""
        # By device and inode: runs of other cases, in other file systems, may wait on files
        # with the same inode number.
        held = os.fstat(holder)
        waiter = re.compile(r"->\s+OFDLCK\s+\S+\s+WRITE\s+\S+\s+0*%x:0*%x:%d\s" %
                            (os.major(held.st_dev), os.minor(held.st_dev), held.st_ino))
        deadline = time.monotonic() + TIMEOUT
        waited = False
        while process.poll() is None and time.monotonic() < deadline:
            with open("/proc/locks") as f:
                if waiter.search(f.read()):
                    waited = True
                    break
            time.sleep(0.0005)
        if waited:
            # With a hole where the image goes, so that the rewrite needs room, and a failed
            # reservation puts back the time the holder left.
            os.ftruncate(holder, 0)
            os.pwrite(holder, LEFT_BY_HOLDER_BYTES[IMAGE_SIZE:], IMAGE_SIZE)
            os.utime(path, ns=(HOLDER_TIME_NS, HOLDER_TIME_NS))
        os.close(holder)
        return waited


def parse_trace(path):
    """The traced calls in order: (name, index among calls of that name, line)."""
    calls, counts = [], {}
    with open(path) as f:
        for line in f:
            m = re.match(r"(?:\d+\s+)?([a-z_0-9]+)\(", line)
            if not m:
                continue
            name = m.group(1)
            counts[name] = counts.get(name, 0) + 1
            calls.append((name, counts[name], line.rstrip("\n")))
    return calls


def output_close(calls):
    """The position of the close of the file that became the output: the first close of the
    descriptor last written, after that write (an unnamed file that could not be linked is
    written too, and then dropped)."""
    last = max(i for i, c in enumerate(calls) if c[0] in ("write", "pwrite64"))
    fd = re.match(r"\w+\((\d+),", calls[last][2]).group(1)
    return next((i for i in range(last, len(calls))
                 if re.match(r"close\(%s\)" % fd, calls[i][2])), None)


def input_of(name, line, fds):
    """The input a traced call is about (its open, or a read of it), or None."""
    m = re.match(r"(?:open|openat)\((?:AT_FDCWD, )?\"([ab]\.bin)\".*= (\d+)$", line)
    if m:
        fds[m.group(2)] = m.group(1)
        return m.group(1)
    m = re.match(r"read\((\d+),", line)
    if m and m.group(1) in fds:
        return fds[m.group(1)]
    return None


class Verdict:
    def __init__(self):
        self.faults = []

    def require(self, condition, why):
        if not condition:
            self.faults.append(why)


def classify(case, before, after):
    """What is at the output now: 'old', 'new', 'empty', 'partial', 'other', or old bytes at
    another modification time."""
    was, now = before.get(case.out), after.get(case.out)
    if now == was:
        return "old"
    if now is None or not stat.S_ISREG(now["mode"]):
        return "other"
    content = now["bytes"]
    same_file = was is not None and all(now[k] == was[k] for k in ("ino", "mode", "uid", "gid",
                                                                      "nlink"))
    if was is None:
        # A private name that could not be removed after the hard link is a second link to it.
        links = 1 + sum(1 for rel, entry in after.items() if entry["ino"] == now["ino"] and
                        os.path.basename(rel).startswith(".fuseor-"))
        mode = stat.S_IMODE(now["mode"])
        if content == MERGED and mode == 0o666 & ~UMASK and now["nlink"] == links:
            return "new"
        return "empty" if content == b"" else "other"
    if not same_file:
        return "other"
    new = case.new_bytes()
    if content == new:
        return "new"
    old = was["bytes"]
    if content == old:
        return TIME_MOVED
    if case.kind == "descriptor":
        return "partial" if content.startswith(old) and new.startswith(content) else "other"
    if not min(len(old), IMAGE_SIZE) <= len(content) <= max(len(old), IMAGE_SIZE):
        return "other"
    for i, byte in enumerate(content):
        if i < IMAGE_SIZE and byte == new[i]:
            continue
        if i < len(old) and byte == old[i]:
            continue
        return "other"
    return "partial"


def judge(case, call, injected, position, commit_at, change_at, outcome, before, after):
    """The broken promises of one run, as a list of reasons (empty when it kept them all)."""
    name, index, line, the_input, what = call
    status, stdout, stderr, _ = outcome
    verdict = Verdict()
    if status == "hung":
        verdict.require(False, "the run did not end within %d s" % TIMEOUT)
        return verdict.faults
    signal_name = injected if injected in SIGNALS else None
    error = None if signal_name or injected == NOTHING else getattr(errno, injected)
    in_commit = position >= commit_at
    one_step = case.kind.startswith(("existing", "private", "no_unnamed"))
    stray = [line for line in stderr.splitlines() if not line.startswith("strace: ")]
    verdict.require(not stray, "wrote to standard error: %r" % stray[:2])

    state = classify(case, before, after)
    directory = os.path.dirname(case.out)
    private = sorted(rel for rel in after if rel not in before and
                     os.path.dirname(rel) == directory and
                     os.path.basename(rel).startswith(".fuseor-"))
    others = sorted((set(before) ^ set(after)) - {case.out} - set(private))
    verdict.require(not others, "names appeared or went: %s" % others)
    changed = sorted(rel for rel in set(before) & set(after)
                     if rel != case.out and before[rel] != after[rel])
    verdict.require(not changed, "changed beside the output: %s" % changed)

    if status == 0:
        verdict.require(stdout == "", "status 0 printed %r" % stdout)
        verdict.require(state == "new", "status 0 without the whole image at the output (%s)" %
                        state)
    elif status == 255:
        if the_input and not in_commit:
            expected = re.compile(r"err %s( read \d+)?\n\Z" % re.escape(the_input))
        else:
            expected = re.compile(r"err %s\n\Z" % re.escape(case.arg))
        verdict.require(expected.match(stdout) is not None,
                        "status 255 printed %r" % stdout)
        if in_commit:
            allowed = {"old", "new"}
            if case.kind == "descriptor":
                allowed.add("partial")
            if case.kind.startswith("existing"):
                # A rewrite that fails is put back as it was, times included; only a close that
                # fails once the image is written has let the output go with the new image.
                closing = name == "close" and position == case.output_close
                allowed = {"new"} if closing else {"old"}
            if case.kind == "private_in_place":
                allowed.add("empty")
        else:
            allowed = {"old"}
        verdict.require(state in allowed, "failed and left the output %s" % state)
    elif isinstance(status, int) and status > 1000:
        died_by = signal.Signals(status - 1000).name
        verdict.require(died_by == signal_name, "died by %s" % died_by)
        verdict.require(stdout == "", "died after printing %r" % stdout)
        allowed = {"old", "new"}
        # SIGKILL cannot be held back nor followed by putting anything back: from the first call
        # that changes the output (a reservation that moves its time, say) it may leave the
        # output as a failure once the rewrite has begun may.
        if signal_name == "SIGKILL" and position >= change_at:
            if case.kind == "descriptor" or case.kind.startswith("existing"):
                allowed.add("partial")
            if case.kind.startswith("existing"):
                allowed.add(TIME_MOVED)
            if case.kind == "private_in_place":
                allowed.add("empty")
        if one_step and in_commit and signal_name != "SIGKILL" and case.kind != "descriptor":
            allowed = {"new"}
        verdict.require(state in allowed, "died and left the output %s" % state)
    else:
        verdict.require(False, "status %s" % status)

    if signal_name == "SIGTERM" and name != "exit_group":
        # Nothing holds a termination back for good: it ends the run, at once or once the
        # commit is done (only a process that is already exiting outlives it).
        verdict.require(status == 1000 + signal.SIGTERM, "outlived SIGTERM (status %s)" % status)
    if private:
        may_stay = signal_name == "SIGKILL" or (status == 255 and name == "unlinkat")
        verdict.require(may_stay, "left the private file %s" % private)
    if error is not None and what is not None and error in MOVES_ON.get(what, ()):
        if not (what == "reserve" and case.before and case.before[1] >= IMAGE_SIZE):
            verdict.require(status == 0, "%s at the %s did not move on" % (injected, what))
    if error is not None and what is not None and error in REPORTED.get(what, ()):
        verdict.require(status == 255, "%s at the %s was not reported" % (injected, what))
    if error is not None and what in LADDERS and error not in MOVES_ON[what] and \
            not (what == "look" and error == E.ENOENT):
        verdict.require(status == 255, "%s at the %s did not fail the run" % (injected, what))
    if error is not None and status == 0:
        # What the man page says is reported: a failed close of the output, a refused cut, a
        # private name that cannot be removed.
        if name == "close" and error in (E.EIO, E.ENOSPC, E.EDQUOT) and \
                position == case.output_close:
            verdict.require(False, "a failed close of the output was not reported")
        if name == "ftruncate" and error != E.EINTR:
            verdict.require(False, "a refused cut was not reported")
        if name == "unlinkat" and error not in (E.EINTR, E.ENOENT):
            verdict.require(False, "a private name that could not be removed was not reported")
    return verdict.faults


def describe(status, state):
    if status == "hung":
        return "hung"
    if isinstance(status, int) and status > 1000:
        return "%s, %s" % (signal.Signals(status - 1000).name, state)
    return "%s, %s" % (status, state)


def run_kind(kind, fuseor, scratch):
    case = Case(kind, fuseor, scratch)
    started = time.monotonic()
    top = case.prepare()
    trace = os.path.join(scratch, kind + ".trace")
    before = snapshot(top)
    outcome = case.run(top, trace, None)
    if outcome[0] == SKIP:
        print("%s: the seccomp filter it needs cannot be installed here; skipped" % kind)
        return None
    after = snapshot(top)
    if outcome[0] != 0 or classify(case, before, after) != "new":
        print("%s: the run without faults did not make the image: %s %r %r" %
              (kind, outcome[0], outcome[1], outcome[2][-500:]))
        if "ptrace" in outcome[2] or "PTRACE" in outcome[2]:
            return None
        return False
    if kind == "existing_waiting_for_lock" and not outcome[3]:
        print("%s: the run without faults did not wait for the lock" % kind)
        return False
    calls = parse_trace(trace)
    calls = [c for c in calls if c[0] != "execve"]
    case.output_close = output_close(calls)
    commit_at = next(i for i, c in enumerate(calls) if c[0] in ("write", "pwrite64"))
    change_at = next(i for i, c in enumerate(calls) if c[0] in ("write", "pwrite64", "fallocate",
                                                                   "ftruncate"))
    fds = {}
    links = set()
    described = [(n, k, line, input_of(n, line, fds), rung(n, line, links))
                 for n, k, line in calls]
    shutil.rmtree(top)

    setup = SETUPS[kind] % LEFT_BY_HOLDER if "%d" in SETUPS[kind] else SETUPS[kind]
    print("== %s: fuseor %s a.bin b.bin, where %s (%d calls)" % (kind, case.arg, setup,
                                                                 len(calls)))
    # The C library's start, before the run's first call about its output, gets the signals
    # alone; a dynamic executable's loader and a sanitizer's start, hundreds of calls, are left
    # out.
    markers = ['"%s"' % part for part in (case.arg.split("/")[0], os.path.basename(case.arg))
               if part]
    own = next(i for i, c in enumerate(calls) if "F_GETFL" in c[2] or any(m in c[2] for m in
                                                                               markers))
    if own > 8:
        print("  (the %d calls of the start, before the run's own, left out)" % own)
    broken, runs, errnos_used = 0, 0, set()
    for position, call in enumerate(described):
        name, index, line = call[0], call[1], call[2]
        if position < own and own > 8:
            continue
        injections = [(s, "signal=" + s) for s in SIGNALS]
        if name not in NO_ERRNO and position >= own:
            injections = [(errno.errorcode[e], "error=%d" % e)
                          for e in ERRNOS.get(name, DEFAULT_ERRNOS)] + injections
        if name in TAKES_NOTHING and position >= own:
            injections.append((NOTHING, "retval=0"))
        shown = line if len(line) <= 90 else line[:87] + "..."
        print("  #%-2d %s" % (position, shown))
        if name.startswith("syscall_0x"):
            # A call newer than this strace (statmount, before strace 6.8), which it can neither
            # name nor inject; the seccomp filters of the suite's own cases refuse it.
            print("      (newer than this strace, which cannot inject it)")
            continue
        for label, action in injections:
            top = case.prepare()
            before = snapshot(top)
            outcome = case.run(top, os.devnull, (name, action, "when=%d" % index))
            after = snapshot(top)
            if outcome[3]:
                # The run waited, and the output is as the run it waited for left it.
                before[case.out] = dict(before[case.out], bytes=LEFT_BY_HOLDER_BYTES,
                                        size=LEFT_BY_HOLDER, mtime=HOLDER_TIME_NS)
            faults = judge(case, call, label, position, commit_at, change_at, outcome, before,
                           after)
            runs += 1
            if label not in SIGNALS and label != NOTHING:
                errnos_used.add(label)
            mark = "ok" if not faults else "BROKEN: " + "; ".join(faults)
            print("      %-10s -> %-16s %s" % (label, describe(outcome[0],
                                                               classify(case, before, after)),
                                             mark))
            if outcome[0] == "hung":
                # A run that hangs once hangs at every later call too: the kind ends here.
                print("== %s: a run hung; the rest of the table is not tried" % kind)
                shutil.rmtree(top)
                return False
            if faults:
                broken += 1
                print("         printed %r; again: strace -e inject=%s:%s:when=%d fuseor %s a.bin "
                      "b.bin" % (outcome[1], name, action, index, case.arg))
            shutil.rmtree(top)
    seconds = time.monotonic() - started
    print("== %s: %d runs over %d calls (%d errnos, reads and writes that take nothing, %d "
          "signals), %d broken, %.1f s" % (kind, runs, len(calls), len(errnos_used), len(SIGNALS),
                                           broken, seconds))
    return broken == 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    fuseor = os.path.abspath(sys.argv[1])
    kinds = list(KINDS) if sys.argv[2:] == ["all"] else sys.argv[2:]
    for kind in kinds:
        if kind not in KINDS:
            sys.exit("unknown kind %s; the kinds are %s" % (kind, ", ".join(KINDS)))
    if shutil.which("strace") is None:
        print("the table needs strace (apt-get install strace)")
        return SKIP
    if any(KINDS[k][3] for k in kinds) and platform.machine() not in ARCHES:
        print("no seccomp filter is written for %s; skipped" % platform.machine())
        return SKIP
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        print("strace cannot trace here: %s" % probe.stderr.strip())
        return SKIP
    scratch = tempfile.mkdtemp(prefix="fuseor-every-call-")
    try:
        results = [run_kind(kind, fuseor, scratch) for kind in kinds]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if any(r is False for r in results):
        return 1
    if all(r is None for r in results):
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
