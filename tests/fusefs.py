#!/usr/bin/python3
"""A FUSE file system that passes every call through to a directory, for the tests: it has no
unnamed files, no fallocate and no rename flags, like most FUSE file systems, and it can refuse
what others refuse or hold a call until the test lets it go.

Usage: fusefs.py ROOT MOUNTPOINT [--no-links] [--no-unlink] [--no-writes] [--short-writes] [--fail-flush]
                 [--fail-flush-after N] [--room N]
                 [--interrupted-reads] [--interrupted-writes] [--private-name-taken N]
                 [--private-name-made N] [--private-name-refused KIND]
                 [--unlink-log PATH] [--zero-writes] [--blocks FRSIZE,BSIZE,FREE[,TOTAL]]
                 [--statfs-unanswered] [--file-blocks N] [--short-reads] [--end N]
                 [--nonseekable] [--empty-links]
                 [--hold OP --marker PATH [--hold-path PATH]] [--default-permissions]

  --no-links    link() fails with EPERM, as on some cloud and network mounts
  --no-unlink   unlink() fails with EPERM, as where names can be added but not removed
  --no-writes   creating files and access(W_OK) fail with EACCES, decided by the file system
                itself (without --default-permissions the kernel asks it)
  --short-writes  a write takes at most 1000 bytes, as a slow or network file system may
  --fail-flush  closing a file fails with EIO, as a network file system reports a failed write-back
  --fail-flush-after N  the same once N closes have succeeded, as when its server goes away
  --room N      writes put N bytes in all, as on a disk that fills and never gives room back: the
                write that reaches N is short, and later ones fail with ENOSPC
  --interrupted-reads   the first read of each open file fails with EINTR, as a network file
                system's may when its wait is interrupted; the file is read past the page cache
  --interrupted-writes  the first write of each open file fails with EINTR likewise
  --private-name-taken N  the first N creates of a name beginning with ".fuseor-" fail with
                EEXIST, as if another process had that name, which then looks there to lookups
  --private-name-made N  the first N lookups of a missing name beginning with ".fuseor-" find a
                file there holding "theirs", as if another process had just made it
  --private-name-refused KIND  a create of a name beginning with ".fuseor-" makes the file and
                fails with EACCES, as a sandbox that lets files be made but not opened for writing;
                with a KIND other than "own", another process's file took the name meanwhile:
                "bytes" holding "theirs", "link" empty with a second link, "owner" empty and
                nobody's (65534), "fifo" a FIFO, "symlink" a symbolic link to an empty file of
                the run's, NAME-theirs
  --unlink-log PATH  every unlink asked of the file system is appended to PATH, a name a line
  --zero-writes every write takes no byte and says so; files are written past the page cache
  --nonseekable files are opened as streams: a descriptor on one cannot tell its position
  --empty-links every symlink reads as an empty target, as a server that answers readlink with
                nothing
  --blocks FRSIZE,BSIZE,FREE[,TOTAL]  statfs reports blocks of FRSIZE bytes, a preferred size
                of BSIZE and FREE blocks free, for everyone alike, and TOTAL blocks in all
  --statfs-unanswered  statfs answers as libfuse does for a server without it: blocks of 512
                bytes, and none of them counted
  --file-blocks N  every file shows N blocks of 512 bytes, as where small files keep their bytes
                (0) or some of them in the inode
  --short-reads a read gives at most 1000 bytes, past the page cache
  --end N       a write stops N bytes into a file, as on a disk that has room for no more: the
                write that reaches N is short, and one that begins there fails with ENOSPC
  --hold OP     the first call OP (write, create, link, rename, open, getattr) makes the file
                MARKER and waits until the test removes it
  --hold-path PATH  only a call OP on PATH (as the mount sees it, "/dir/name") is held
Runs in the foreground until unmounted.
"""
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class Passthrough(Operations):
    def __init__(self, root, options):
        self.root = os.path.realpath(root)
        self.options = options
        self.held = False
        self.interrupted = set()  # (operation, handle) of open files already interrupted once
        self.taken = set()  # private names refused as another process's
        self.made = set()  # private names made as another process's
        self.flushes = 0
        self.written = 0

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _hold(self, op, path=None):
        if self.options.get("hold") != op or self.held:
            return
        if self.options.get("hold-path", path) != path:
            return
        self.held = True
        marker = self.options["marker"]
        open(marker, "w").close()
        while os.path.exists(marker):
            time.sleep(0.01)

    def _refuse(self, option, error):
        if self.options.get(option):
            raise FuseOSError(error)

    def access(self, path, mode):
        if mode & os.W_OK:
            self._refuse("no-writes", errno.EACCES)
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def _interrupt(self, op, fh):
        if self.options.get("interrupted-" + op) and (op, fh) not in self.interrupted:
            self.interrupted.add((op, fh))
            raise FuseOSError(errno.EINTR)

    def getattr(self, path, fh=None):
        self._hold("getattr", path)
        if path in self.taken:
            now = time.time()
            return {"st_mode": 0o100600, "st_nlink": 1, "st_uid": 0, "st_gid": 0, "st_size": 0,
                    "st_atime": now, "st_mtime": now, "st_ctime": now, "st_blocks": 0}
        made = int(self.options.get("private-name-made", 0))
        if (os.path.basename(path).startswith(".fuseor-") and len(self.made) < made
                and not os.path.lexists(self._path(path))):
            self.made.add(path)
            with open(self._path(path), "w") as theirs:
                theirs.write("theirs")
        st = os.lstat(self._path(path))
        reported = {key: getattr(st, key) for key in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
            "st_ctime", "st_blocks")}
        if "file-blocks" in self.options and not os.path.isdir(self._path(path)):
            reported["st_blocks"] = int(self.options["file-blocks"])
        return reported

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        if self.options.get("empty-links"):
            return ""
        return os.readlink(self._path(path))

    def statfs(self, path):
        if self.options.get("statfs-unanswered"):
            return {"f_bsize": 512, "f_namemax": 255}
        st = os.statvfs(self._path(path))
        reported = {key: getattr(st, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
            "f_flag", "f_frsize", "f_namemax")}
        if self.options.get("blocks"):
            counts = [int(n) for n in self.options["blocks"].split(",")]
            frsize, bsize, free = counts[:3]
            reported.update(f_frsize=frsize, f_bsize=bsize, f_bavail=free, f_bfree=free)
            if len(counts) > 3:
                reported.update(f_blocks=counts[3])
        return reported

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))

    def unlink(self, path):
        if self.options.get("unlink-log"):
            with open(self.options["unlink-log"], "a") as log:
                log.write(os.path.basename(path) + "\n")
        self._refuse("no-unlink", errno.EPERM)
        os.unlink(self._path(path))

    def link(self, target, source):
        self._hold("link")
        self._refuse("no-links", errno.EPERM)
        os.link(self._path(source), self._path(target))

    def rename(self, old, new):
        self._hold("rename")
        os.rename(self._path(old), self._path(new))

    # The file's own flags are honoured (raw_fi), O_EXCL among them, as a real file system does.
    def create(self, path, mode, fi):
        self._hold("create")
        self._refuse("no-writes", errno.EACCES)
        taken = int(self.options.get("private-name-taken", 0))
        if os.path.basename(path).startswith(".fuseor-") and len(self.taken) < taken:
            self.taken.add(path)
            raise FuseOSError(errno.EEXIST)
        refused = self.options.get("private-name-refused")
        if refused and os.path.basename(path).startswith(".fuseor-"):
            self._make_refused(self._path(path), mode, refused)
            raise FuseOSError(errno.EACCES)
        fi.fh = os.open(self._path(path), fi.flags | os.O_CREAT, mode)
        self._read_directly(fi)
        return 0

    @staticmethod
    def _make_refused(real, mode, kind):
        os.close(os.open(real, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode))
        if kind == "bytes":
            with open(real, "w") as theirs:
                theirs.write("theirs")
        elif kind == "link":
            os.link(real, real + "-theirs")
        elif kind == "owner":
            os.chown(real, 65534, 65534)
        elif kind == "fifo":
            os.unlink(real)
            os.mkfifo(real, mode & 0o7777)
        elif kind == "symlink":
            os.rename(real, real + "-theirs")
            os.symlink(os.path.basename(real) + "-theirs", real)

    def open(self, path, fi):
        self._hold("open", path)
        fi.fh = os.open(self._path(path), fi.flags)
        self._read_directly(fi)
        return 0

    # The page cache would retry a read that failed, and the caller would never see it fail.
    def _read_directly(self, fi):
        if (self.options.get("interrupted-reads") or self.options.get("zero-writes")
                or self.options.get("short-reads")):
            fi.direct_io = 1
        if self.options.get("nonseekable"):
            fi.nonseekable = 1

    def read(self, path, size, offset, fi):
        self._interrupt("reads", fi.fh)
        if self.options.get("short-reads"):
            size = min(size, 1000)
        return os.pread(fi.fh, size, offset)

    def write(self, path, data, offset, fi):
        self._hold("write")
        self._interrupt("writes", fi.fh)
        if self.options.get("short-writes"):
            data = data[:1000]
        if self.options.get("zero-writes"):
            return 0
        if "end" in self.options:
            room = int(self.options["end"]) - offset
            if room <= 0:
                raise FuseOSError(errno.ENOSPC)
            data = data[:room]
        if "room" in self.options:
            room = int(self.options["room"]) - self.written
            if room <= 0:
                raise FuseOSError(errno.ENOSPC)
            data = data[:room]
        put = os.pwrite(fi.fh, data, offset)
        self.written += put
        return put

    def truncate(self, path, length, fi=None):
        if fi is None:
            os.truncate(self._path(path), length)
        else:
            os.ftruncate(fi.fh, length)

    def flush(self, path, fi):
        self._refuse("fail-flush", errno.EIO)
        self.flushes += 1
        if self.flushes > int(self.options.get("fail-flush-after", self.flushes)):
            raise FuseOSError(errno.EIO)
        return 0

    def fsync(self, path, datasync, fi):
        os.fsync(fi.fh)

    def release(self, path, fi):
        self.interrupted.discard(("reads", fi.fh))
        self.interrupted.discard(("writes", fi.fh))
        os.close(fi.fh)
        return 0


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    root, mountpoint, rest = args[0], args[1], args[2:]
    options = {}
    while rest:
        word = rest.pop(0)
        if word in ("--hold", "--marker", "--hold-path", "--private-name-taken", "--unlink-log",
                    "--fail-flush-after", "--room", "--blocks", "--private-name-made",
                    "--private-name-refused", "--end", "--file-blocks"):
            options[word[2:]] = rest.pop(0)
        elif word.startswith("--"):
            options[word[2:]] = True
        else:
            sys.exit(__doc__)
    FUSE(Passthrough(root, options), mountpoint, foreground=True, nothreads=True, raw_fi=True,
         allow_other=True, default_permissions=bool(options.get("default-permissions")))


if __name__ == "__main__":
    main()
