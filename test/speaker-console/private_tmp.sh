#!/bin/sh
# Runs a command with a private, empty /tmp: in a new mount namespace with a
# tmpfs on /tmp, so that fixed paths there (the controller socket, the
# daemon's debug FIFO) belong to this command alone. A directory under /tmp
# that the command needs (a build there) is bound back in at its own path.
#
#   private_tmp.sh <directory to keep> <command> [argument ...]
#
# The command sees PRIVATE_TMP=1. Where mount namespaces are refused it runs
# unchanged, without that variable.
set -e
keep=$1
shift
if [ "${PRIVATE_TMP_INSIDE:-}" != 1 ]; then
    if unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /tmp' 2>/dev/null; then
        PRIVATE_TMP_INSIDE=1 exec unshare -m --propagation private sh "$0" "$keep" "$@"
    fi
    unset PRIVATE_TMP
    exec "$@"
fi
unset PRIVATE_TMP_INSIDE
# The old /tmp stays reachable through this descriptor once the tmpfs hides it.
exec 8</tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp
case "$keep" in
    /tmp/*)
        mkdir -p "$keep"
        # Not canonicalised: the descriptor's path would name the new /tmp.
        mount --no-canonicalize --bind "/proc/self/fd/8/${keep#/tmp/}" "$keep"
        ;;
esac
exec 8<&-
PRIVATE_TMP=1 exec "$@"
