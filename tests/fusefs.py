#!/usr/bin/python3
"""A FUSE file system that passes every call through to a directory, for the tests: it has no
unnamed files, no fallocate and no rename flags, like most FUSE file systems, and it can refuse
what others refuse or hold a call until the test lets it go.

Usage: fusefs.py ROOT MOUNTPOINT [--no-links] [--no-unlink] [--no-writes] [--short-writes] [--fail-flush]
                 [--hold OP --marker PATH] [--default-permissions]

  --no-links    link() fails with EPERM, as on some cloud and network mounts
  --no-unlink   unlink() fails with EPERM, as where names can be added but not removed
  --no-writes   creating files and access(W_OK) fail with EACCES, decided by the file system
                itself (without --default-permissions the kernel asks it)
  --short-writes  a write takes at most 1000 bytes, as a slow or network file system may
  --fail-flush  closing a file fails with EIO, as a network file system reports a failed write-back
  --hold OP     the first call OP (write, create, link, rename) makes the file MARKER and waits
                until the test removes it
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

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _hold(self, op):
        if self.options.get("hold") != op or self.held:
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

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {key: getattr(st, key) for key in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
            "st_ctime", "st_blocks")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        return os.readlink(self._path(path))

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
            "f_flag", "f_frsize", "f_namemax")}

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
        fi.fh = os.open(self._path(path), fi.flags | os.O_CREAT, mode)
        return 0

    def open(self, path, fi):
        fi.fh = os.open(self._path(path), fi.flags)
        return 0

    def read(self, path, size, offset, fi):
        return os.pread(fi.fh, size, offset)

    def write(self, path, data, offset, fi):
        self._hold("write")
        if self.options.get("short-writes"):
            data = data[:1000]
        return os.pwrite(fi.fh, data, offset)

    def truncate(self, path, length, fi=None):
        if fi is None:
            os.truncate(self._path(path), length)
        else:
            os.ftruncate(fi.fh, length)

    def flush(self, path, fi):
        self._refuse("fail-flush", errno.EIO)
        return 0

    def fsync(self, path, datasync, fi):
        os.fsync(fi.fh)

    def release(self, path, fi):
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
        if word in ("--hold", "--marker"):
            options[word[2:]] = rest.pop(0)
        elif word.startswith("--"):
            options[word[2:]] = True
        else:
            sys.exit(__doc__)
    FUSE(Passthrough(root, options), mountpoint, foreground=True, nothreads=True, raw_fi=True,
         allow_other=True, default_permissions=bool(options.get("default-permissions")))


if __name__ == "__main__":
    main()
