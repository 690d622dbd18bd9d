#!/usr/bin/env bash
# Runs a program under the main restrictions of a systemd unit, applied by hand, for hosts where
# systemd is not the first process (CI):
#   unit_sandbox.sh UNIT_FILE PROGRAM [ARG...]
# From the unit's [Service] settings, in a mount namespace of its own (the caller's mounts are
# not changed):
#   ExecStartPre=+COMMAND      run first, outside the sandbox (only the "+" form)
#   RuntimeDirectory=NAME      /run/NAME created (RuntimeDirectoryMode, 0755 by default)
#   PrivateTmp=yes             empty /tmp and /var/tmp
#   ProtectHome=yes            /home, /root and /run/user empty and unreadable
#   ProtectSystem=strict       every mount read-only but /proc, /sys, /dev and the paths below
#   ReadWritePaths=            bound in writable ("-" before a path: skipped when missing)
#   ReadOnlyPaths=             bound in read-only, also inside writable paths
#   NoNewPrivileges=yes        setpriv --no-new-privs
#   CapabilityBoundingSet=     setpriv --bounding-set (and no inheritable capabilities, so that
#                              root's execution of PROGRAM gets only these)
# Other settings (system-call filter, address families, private devices, ProtectKernel*, ...)
# need systemd itself. Needs root.
set -euo pipefail

unit=${1:?usage: unit_sandbox.sh UNIT_FILE PROGRAM [ARG...]}
shift
# The values of one setting of the unit, every occurrence, blank-separated.
setting() {
    sed -n "s/^$1=//p" "$unit" | tr '\n' ' ' | sed 's/ *$//'
}
has() {
    grep -qx "$1" "$unit"
}

if [ "${KIV_UNIT_SANDBOX_INSIDE:-}" != 1 ]; then
    sed -n 's/^ExecStartPre=+//p' "$unit" | while read -r command; do
        # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
        $command
    done
    for name in $(setting RuntimeDirectory); do
        mode=$(setting RuntimeDirectoryMode)
        install -d -m "${mode:-0755}" "/run/$name"
    done
    KIV_UNIT_SANDBOX_INSIDE=1 exec unshare --mount --propagation private "$0" "$unit" "$@"
fi
unset KIV_UNIT_SANDBOX_INSIDE

if has "PrivateTmp=yes"; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
fi
if has "ProtectHome=yes"; then
    for dir in /home /root /run/user; do
        if [ -d "$dir" ]; then mount -t tmpfs -o ro,mode=000 tmpfs "$dir"; fi
    done
fi

# The paths each kind names: optional ones ("-") only when they exist.
paths() {
    for path in $(setting "$1"); do
        case $path in
        -*) path=${path#-}; [ -e "$path" ] || continue ;;
        *) [ -e "$path" ] || { echo "unit_sandbox: $1 names $path, which is missing" >&2; exit 1; } ;;
        esac
        echo "$path"
    done
}
writable=$(paths ReadWritePaths)
for name in $(setting RuntimeDirectory); do writable="$writable /run/$name"; done
has "PrivateTmp=yes" && writable="$writable /tmp /var/tmp"

if has "ProtectSystem=strict"; then
    for path in $writable; do
        mount --bind "$path" "$path"
    done
    # Every mount point (mountinfo's fifth field) but the API file systems and the writable ones.
    awk '{ print $5 }' /proc/self/mountinfo | sort -u | while read -r point; do
        case $point in
        /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | *\\*) continue ;;
        esac
        for path in $writable; do
            [ "$point" != "$path" ] || continue 2
        done
        # (A mount point that is gone lies under a later mount, out of reach.)
        [ -e "$point" ] || continue
        mount -o remount,bind,ro "$point"
    done
fi
for path in $(paths ReadOnlyPaths); do
    mount --bind "$path" "$path"
    mount -o remount,bind,ro "$path"
done

privileges=()
has "NoNewPrivileges=yes" && privileges+=(--no-new-privs)
capabilities=$(setting CapabilityBoundingSet)
if [ -n "$capabilities" ]; then
    set -- --inh-caps=-all \
        --bounding-set="-all$(for c in $capabilities; do printf ',+%s' "$(echo "${c#CAP_}" | tr '[:upper:]' '[:lower:]')"; done)" \
        "$@"
fi
exec setpriv "${privileges[@]}" "$@"
