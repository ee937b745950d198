#!/bin/sh
# Runs a program with the working folder's ZelkoraLog on a tiny file system of its own, mounted in
# a mount namespace of the program's own (so nothing outside sees it, and it goes with the
# program). Needs root and unshare.
#
#   small_disk.sh MODE PROGRAM [ARG...]
#
# MODE: full       no room left at all: a file can be made, but nothing written to it
#       one-page   room for one file of up to 4 KiB, then full
#       no-files   no room for another file
#       read-only  a read-only file system
#       probe      nothing mounted: says whether the namespace and the mount work
set -eu
if [ "${1:-}" != --inside ]; then exec unshare --mount "$0" --inside "$@"; fi
shift
mode=$1
shift
mkdir -p ZelkoraLog
case $mode in
  full)
    mount -t tmpfs -o size=4k tmpfs ZelkoraLog
    head -c 4096 /dev/zero >ZelkoraLog/.filler ;;
  one-page) mount -t tmpfs -o size=4k tmpfs ZelkoraLog ;;
  no-files) mount -t tmpfs -o size=64k,nr_inodes=1 tmpfs ZelkoraLog ;;
  read-only) mount -t tmpfs -o ro,size=64k tmpfs ZelkoraLog ;;
  probe) mount -t tmpfs -o size=4k tmpfs ZelkoraLog && umount ZelkoraLog && rmdir ZelkoraLog ;;
  *) echo "small_disk.sh: unknown mode $mode" >&2; exit 2 ;;
esac
exec "$@"
