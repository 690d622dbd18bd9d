# Host changes shared by the maintainer scripts (copied into each one at build time, so that
# none depends on a file the package may already have removed).
KIV_DIR=@KIV_PACKAGE_DIR@
KIV_LOADER="$KIV_DIR/libkivws2.so"
KIV_DRIVER="$KIV_DIR/KivDriver.so"
KIV_REGISTER="$KIV_DIR/KivDriverRegister"
KIV_PRELOAD=/etc/ld.so.preload
KIV_SYSTEM_DIR=/etc/kiv
# Left by the package's removal (prerm), taken by the next configure.
KIV_REMOVED_MARK="$KIV_SYSTEM_DIR/package-removed"
KIV_UNIT=kivagent.service

kiv_say() {
    echo "kiv: $*" >&2
}

kiv_systemd_running() {
    [ -d /run/systemd/system ]
}

# deb-systemd-helper (init-system-helpers, essential on Debian) enables the unit and records
# that it did, so that an administrator's "systemctl disable" survives upgrades; it works
# without a running systemd too (it only links the unit).
kiv_unit_helper() {
    deb-systemd-helper "$@" "$KIV_UNIT" >/dev/null || true
}

# Whether the library loads into a program: a regular file that the dynamic loader maps into a
# trivial program, which then ends normally without a word about it. A preload entry naming a
# library that does not load would put an error into, or break, every program on the host.
kiv_library_loads() {
    [ -f "$1" ] && [ ! -L "$1" ] || return 1
    kiv_err=$(mktemp) || return 1
    kiv_maps=$(LD_PRELOAD="$1" /bin/cat /proc/self/maps 2>"$kiv_err")
    kiv_rc=$?
    kiv_said=$(cat "$kiv_err")
    rm -f "$kiv_err"
    [ "$kiv_rc" -eq 0 ] || return 1
    case "$kiv_said" in *"$1"*) return 1 ;; esac
    printf '%s\n' "$kiv_maps" | grep -qF " $1" || return 1
}

# Whether the preload file names $1 (entries are separated by blanks, tabs, colons or lines).
kiv_preload_has() {
    [ -f "$KIV_PRELOAD" ] || return 1
    awk -v lib="$1" '{ n = split($0, w, /[ \t:]+/); for (i = 1; i <= n; i++) if (w[i] == lib) found = 1 }
                     END { exit !found }' "$KIV_PRELOAD"
}

# Puts the file $1 in place of the preload file in one rename (readers see the old or the new
# list, never a part); a list without entries removes the preload file instead.
kiv_preload_replace() {
    if ! grep -q '[^[:space:]]' "$1"; then
        rm -f "$KIV_PRELOAD" "$1"
        return 0
    fi
    chmod 0644 "$1" && chown 0:0 "$1" && sync "$1" && mv -f "$1" "$KIV_PRELOAD" && return 0
    rm -f "$1"
    return 1
}

# Adds the loader to the preload file once (nothing changes when it is there already), only
# after the loader proved that it loads.
kiv_preload_add() {
    if ! kiv_library_loads "$KIV_LOADER"; then
        kiv_say "$KIV_LOADER is missing or does not load; $KIV_PRELOAD left unchanged."
        return 1
    fi
    kiv_preload_has "$KIV_LOADER" && return 0
    kiv_new=$(mktemp "$KIV_PRELOAD.kiv.XXXXXX") || return 1
    if [ -f "$KIV_PRELOAD" ]; then
        cat "$KIV_PRELOAD" >"$kiv_new" || { rm -f "$kiv_new"; return 1; }
        # The previous last entry keeps its own line.
        [ ! -s "$KIV_PRELOAD" ] || [ -z "$(tail -c 1 "$KIV_PRELOAD")" ] || echo >>"$kiv_new"
    fi
    echo "$KIV_LOADER" >>"$kiv_new"
    kiv_preload_replace "$kiv_new"
}

# Takes every entry of the loader out of the preload file; other entries stay as they were.
kiv_preload_remove() {
    kiv_preload_has "$KIV_LOADER" || return 0
    kiv_new=$(mktemp "$KIV_PRELOAD.kiv.XXXXXX") || return 1
    awk -v lib="$KIV_LOADER" '
        { n = split($0, w, /[ \t:]+/); hit = 0; rest = ""
          for (i = 1; i <= n; i++) {
              if (w[i] == lib) hit = 1
              else if (w[i] != "") rest = rest (rest == "" ? "" : " ") w[i]
          }
          if (!hit) print $0
          else if (rest != "") print rest }' "$KIV_PRELOAD" >"$kiv_new" &&
        kiv_preload_replace "$kiv_new" && return 0
    rm -f "$kiv_new"
    return 1
}

# Either form of the provider is registered (kernel form, or catalog entries).
kiv_registered() {
    "$KIV_REGISTER" q 2>/dev/null | grep -q "Protocol: ZQ LSP"
}

kiv_kernel_form_registered() {
    "$KIV_REGISTER" q 2>/dev/null | grep -q "Protocol: ZQ LSP kernel form"
}

# Registers the provider once: the kernel form where the kernel supports it (nothing is then
# preloaded into programs), else KivDriver in the catalog. KIV_PROVIDER_FORM=library in the
# environment of the installation picks the library form. An earlier install that stopped
# half-way is removed first.
kiv_register() {
    kiv_registered && return 0
    "$KIV_REGISTER" u >/dev/null 2>&1 || true
    if [ "${KIV_PROVIDER_FORM:-}" != library ]; then
        kiv_out=$("$KIV_REGISTER" i kernel 2>&1)
        case "$kiv_out" in *"Install successully"*) return 0 ;; esac
        kiv_say "the kernel form of the provider cannot be used here; KivDriver is preloaded instead:$kiv_out"
    fi
    if ! kiv_library_loads "$KIV_DRIVER"; then
        kiv_say "$KIV_DRIVER is missing or does not load; not registered."
        return 1
    fi
    kiv_out=$("$KIV_REGISTER" i 2>&1)
    case "$kiv_out" in *"Install successully"*) return 0 ;; esac
    kiv_say "registering KivDriver failed:$kiv_out"
    return 1
}

kiv_unregister() {
    if [ -x "$KIV_REGISTER" ]; then
        "$KIV_REGISTER" u >/dev/null 2>&1 || true
    fi
}

kiv_running() {
    kiv_state=$(sed 's/.*) //' "$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$kiv_state" ] && [ "$kiv_state" != Z ]
}

# The agent without systemd: the process running the installed program, found through /proc.
kiv_stop_unsupervised_agent() {
    for kiv_proc in /proc/[0-9]*; do
        case "$(readlink "$kiv_proc/exe" 2>/dev/null)" in
        "$KIV_DIR/KivAgent" | "$KIV_DIR/KivAgent (deleted)") ;;
        *) continue ;;
        esac
        kill -TERM "${kiv_proc#/proc/}" 2>/dev/null || continue
        # It waits up to 7 s for its threads; an ended process may stay a zombie for a while.
        kiv_wait=0
        while [ "$kiv_wait" -lt 200 ] && kiv_running "$kiv_proc"; do
            sleep 0.1
            kiv_wait=$((kiv_wait + 1))
        done
    done
}
