# The sandbox scripts/test runs its suites in (sourced; run from the checkout's root).
#
# Everything after the set-up (which needs the network) runs in namespaces of
# its own: a network with only loopback up, so that nothing listening on the
# machine (the user's own copy of the program on 8787, say) is in the way;
# its own process ids, so that whatever the suite leaves running is found and
# ended; and its own /tmp, in which a checkout that lives under /tmp stays
# where it is. As root that is `unshare -n`, otherwise `unshare -rn` (mapped
# root in a user namespace; no test compares user ids). Where neither is
# allowed (or LS_TEST_NO_NAMESPACE=1), the suite runs on the machine as it is,
# after checking that the default ports are free, with TMPDIR a directory of
# its own (what a test writes into /tmp by name is then not seen: the
# machine's /tmp is shared with every other program).
#
# Either way the suite has a HOME of its own (a fresh directory in its /tmp),
# and the user's XDG_*_HOME and XDG_RUNTIME_DIR are unset, so that nothing
# reaches the user's files or session; npm and ccache keep their caches where
# the user has them, Chromium its own files in the suite's /tmp. At the end,
# processes the suite left running and whatever it added to its HOME and its
# /tmp are named and counted as failures. The user's own HOME is never
# looked at.

. scripts/lib/ports.sh

# sandbox_prepare: namespaces or the machine; the suite's /tmp and HOME.
sandbox_prepare() {
  local try port held taken=0
  SANDBOX_CHECKOUT=$(pwd -P)
  SANDBOX_NS=()
  if [ "${LS_TEST_NO_NAMESPACE:-}" != 1 ]; then
    for try in -n -rn; do
      [ "$try" = -n ] && [ "$(id -u)" -ne 0 ] && continue
      if unshare "$try" -p -f --kill-child --mount-proc -m true 2>/dev/null; then
        SANDBOX_NS=(unshare "$try" -p -f --kill-child --mount-proc -m)
        break
      fi
    done
  fi
  if [ ${#SANDBOX_NS[@]} -gt 0 ]; then
    SANDBOX_MODE=namespace
    echo "== The suite runs in namespaces of its own (${SANDBOX_NS[*]})"
  else
    SANDBOX_MODE=machine
    echo "== No network namespace can be made: the suite runs on the machine as it is"
    for port in 8787 17870 18787; do
      held=$(port_holders "$port")
      [ -z "$held" ] || { echo "port $port is taken by $held; the suite needs it free"; taken=1; }
    done
    [ "$taken" = 0 ] || return 1
  fi
  SANDBOX_TMP=$(mktemp -d /tmp/ls-suite-tmp.XXXXXX) || return 1
  # An interrupted run takes its /tmp along (the EXIT trap of the caller still runs).
  trap 'rm -rf "$SANDBOX_TMP"; exit 130' INT TERM
  chmod 1777 "$SANDBOX_TMP"
  mkdir -m 0700 "$SANDBOX_TMP/home" "$SANDBOX_TMP/chromium"
  if [ "$SANDBOX_MODE" = namespace ]; then
    SANDBOX_INNER_TMP=/tmp
    # As a machine with a display has it: the X servers of the window tests put their sockets there.
    mkdir -m 1777 "$SANDBOX_TMP/.X11-unix"
    # Where a checkout under /tmp is mounted again in the suite's /tmp.
    case "$SANDBOX_CHECKOUT" in /tmp/*) mkdir -p "$SANDBOX_TMP${SANDBOX_CHECKOUT#/tmp}" ;; esac
  else
    SANDBOX_INNER_TMP=$SANDBOX_TMP
  fi
  # dconf (under Chromium's GTK) keeps a file in the runtime directory, or
  # without one in HOME: there before, it is not counted.
  mkdir -p -m 0700 "$SANDBOX_TMP/home/.cache/dconf" && : > "$SANDBOX_TMP/home/.cache/dconf/user"
  SANDBOX_HOME_BEFORE=$(sandbox_listing "$SANDBOX_TMP/home")
  SANDBOX_TMP_BEFORE=$(sandbox_listing "$SANDBOX_TMP" home chromium)
}

# sandbox_run <command...>: runs the command in the sandbox.
sandbox_run() {
  local env=(HOME="$SANDBOX_INNER_TMP/home" CHROME_CONFIG_HOME="$SANDBOX_INNER_TMP/chromium"
    TMPDIR="$SANDBOX_INNER_TMP" LS_SUITE_MODE="$SANDBOX_MODE" LS_SUITE_TMP="$SANDBOX_TMP"
    LS_SUITE_CHECKOUT="$SANDBOX_CHECKOUT" npm_config_update_notifier=false)
  local cache conf f
  # The tools' own caches stay the user's: they are not the suite's leftovers.
  cache=$(npm config get cache 2>/dev/null) && [ -n "$cache" ] && env+=(npm_config_cache="$cache")
  if command -v ccache >/dev/null 2>&1; then
    conf=${CCACHE_CONFIGPATH:-}
    if [ -z "$conf" ] && [ -z "${CCACHE_DIR:-}" ]; then
      for f in "$HOME/.ccache/ccache.conf" "${XDG_CONFIG_HOME:-$HOME/.config}/ccache/ccache.conf"; do
        [ -f "$f" ] && { conf=$f; break; }
      done
    fi
    [ -z "$conf" ] || env+=(CCACHE_CONFIGPATH="$conf")
    cache=$(CCACHE_CONFIGPATH=$conf ccache -k cache_dir 2>/dev/null) && [ -n "$cache" ] && env+=(CCACHE_DIR="$cache")
  fi
  local unset=(-u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_RUNTIME_DIR)
  if [ "$SANDBOX_MODE" = namespace ]; then
    env "${unset[@]}" "${env[@]}" "${SANDBOX_NS[@]}" "$@"
  else
    setsid -w env "${unset[@]}" "${env[@]}" "$@"
  fi
}

# sandbox_enter: the first step inside; the suite's /tmp (with the checkout
# in it when it lives under /tmp) and loopback.
sandbox_enter() {
  [ "$LS_SUITE_MODE" = namespace ] || return 0
  case "$LS_SUITE_CHECKOUT" in
    /tmp/*) mount --bind "$LS_SUITE_CHECKOUT" "$LS_SUITE_TMP${LS_SUITE_CHECKOUT#/tmp}" ||
              { echo "cannot mount the checkout in the suite's own /tmp"; return 1; } ;;
  esac
  mount --rbind "$LS_SUITE_TMP" /tmp || { echo "cannot give the suite its own /tmp"; return 1; }
  cd "$LS_SUITE_CHECKOUT" || return 1
  ip link set lo up || { echo "cannot bring up loopback"; return 1; }
  trap 'exit 130' INT TERM  # process 1 of the namespace has no default handlers
}

# sandbox_processes_left: names and ends what the suite left running (in its
# own process ids everything but this shell, otherwise whatever is still in
# this shell's session); adds them to $failed.
sandbox_processes_left() {
  local stat sid d pid rest state session args leftovers=()
  echo "== Processes left running"
  read -r stat < "/proc/$$/stat"
  read -r _ _ _ sid _ <<<"${stat##*) }"
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [ "$pid" = "$$" ] && continue
    { read -r stat < "$d/stat"; } 2>/dev/null || continue
    rest=${stat##*) }
    read -r state _ _ session _ <<<"$rest"
    [ "$state" = Z ] && continue
    if [ "$LS_SUITE_MODE" != namespace ] && [ "$session" != "$sid" ]; then continue; fi
    leftovers+=("$pid")
  done
  for pid in "${leftovers[@]+"${leftovers[@]}"}"; do
    args=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)
    [ -n "$args" ] || continue  # ended meanwhile (the reads above among them)
    echo "left running by the suite: pid $pid: $args"
    failed=$((failed + 1))
    kill -KILL "$pid" 2>/dev/null
  done
}

# sandbox_listing <dir> [name...]: every path under the directory, but
# under the named entries of its top.
sandbox_listing() {
  local dir=$1 name prune=()
  shift
  for name in "$@"; do prune+=(-path "$dir/$name" -prune -o); done
  find "$dir" -mindepth 1 "${prune[@]}" -printf '%P\n' 2>/dev/null | sort
}

# sandbox_new <dir> <listing before> [name...]: what is new in the directory,
# outermost first: a new directory once, with how many files it holds and one of them.
sandbox_new() {
  local dir=$1 before=$2 e n first
  shift 2
  comm -13 <(echo "$before") <(sandbox_listing "$dir" "$@") |
    awk '{ new[$0] = 1; order[NR] = $0 }
         END { for (i = 1; i <= NR; i++) { p = order[i]; parent = p; sub(/\/[^\/]*$/, "", parent)
                                           if (parent == p || !(parent in new)) print p } }' |
    while read -r e; do
      if [ -d "$dir/$e" ] && [ ! -L "$dir/$e" ]; then
        n=$(find "$dir/$e" ! -type d | wc -l)
        first=$(find "$dir/$e" ! -type d -printf '%P\n' | sort | head -1)
        [ "$n" = 1 ] && n="1 file" || n="$n files"
        echo "$e/ ($n${first:+, $e/$first among them})"
      else
        echo "$e"
      fi
    done
}

# sandbox_files_left: names what the suite left in its HOME and its /tmp,
# sets SANDBOX_LEFT to how many, and removes the suite's /tmp.
sandbox_files_left() {
  local entry
  SANDBOX_LEFT=0
  echo "== Files left behind"
  while read -r entry; do
    [ -n "$entry" ] || continue
    echo "left by the suite: $entry"
    SANDBOX_LEFT=$((SANDBOX_LEFT + 1))
  done < <(
    sandbox_new "$SANDBOX_TMP/home" "$SANDBOX_HOME_BEFORE" | sed 's|^|in its HOME: |'
    sandbox_new "$SANDBOX_TMP" "$SANDBOX_TMP_BEFORE" home chromium | sed 's|^|in its /tmp: |')
  rm -rf "$SANDBOX_TMP"
}
