#!/bin/sh
# Makes a package that cpack has just written the same bytes wherever, whenever and by whomever
# it is built: usage: reproducible.sh PACKAGE EPOCH
#
# cpack leaves things to the machine: the order of a .tar.gz follows the file system's directory
# order, the directories it makes and the .deb's ar members get modes that follow the umask, and
# the .deb's Installed-Size counts the sizes of directories (4096 bytes each on one file system,
# almost nothing on another). The files, their contents and their times are kept as they are.
set -eu
package=$1
epoch=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes a tar archive of the files named after the first argument, sorted by name, owned by
# root, with modes that no umask changes and no time after the epoch.
pack() {
    directory=$1
    shift
    tar -C "$directory" --sort=name --mtime="@$epoch" --clamp-mtime --owner=root:0 --group=root:0 \
        --mode='u+rwX,go+rX,go-w' -cf - "$@" | gzip -9n
}

case $package in
*.tar.gz)
    mkdir "$work/tree"
    tar -C "$work/tree" -xzf "$package"
    top=$(ls "$work/tree")
    pack "$work/tree" "$top" >"$work/package"
    ;;
*.deb)
    (cd "$work" && ar x "$package" debian-binary control.tar.gz data.tar.gz)
    mkdir "$work/control" "$work/data"
    tar -C "$work/control" -xzf "$work/control.tar.gz"
    tar -C "$work/data" -xzf "$work/data.tar.gz"
    pack "$work/data" ./usr >"$work/data.tar.gz"
    # As dpkg-gencontrol counts it: each file's size in KiB, rounded up, and 1 for anything else.
    size=$(tar -tvzf "$work/data.tar.gz" |
        awk '{ total += substr($1, 1, 1) == "-" ? int(($3 + 1023) / 1024) : 1 } END { print total }')
    sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$work/control/control"
    pack "$work/control" ./control ./md5sums >"$work/control.tar.gz"
    {
        printf '!<arch>\n'
        for member in debian-binary control.tar.gz data.tar.gz; do
            length=$(wc -c <"$work/$member")
            printf '%-16s%-12s%-6s%-6s%-8s%-10s`\n' "$member" "$epoch" 0 0 100644 "$length"
            cat "$work/$member"
            [ $((length % 2)) -eq 0 ] || printf '\n'
        done
    } >"$work/package"
    ;;
*)
    exit 0
    ;;
esac
cat "$work/package" >"$package"
