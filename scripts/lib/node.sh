# The Node that runs every npm, Vite, Vitest and Playwright step (sourced by
# the scripts; run from the checkout's root).
#
# The UI's build tools (vite 8, rolldown, @vitejs/plugin-vue) need Node
# ^20.19 || >=22.12. scripts/setup uses the machine's node when it is one of
# those, and otherwise brings Node $LS_NODE_VERSION from the npm registry
# (the node-linux-<arch> package carries the program) into build/tools/node.
# It writes the directory of the chosen node into build/tools/node-bin, which
# the scripts here and the CMake build of the UI read.

LS_NODE_VERSION=20.20.2
LS_NODE_NEED="^20.19 || >=22.12"
LS_NODE_BIN_FILE=build/tools/node-bin

# The registry's integrity of node-linux-<arch>@$LS_NODE_VERSION, checked
# before the program is unpacked.
ls_node_integrity() {
  case "$1" in
    x64) echo "sha512-PeHQM8wAdmHtZA1mBocygZxs5LiUWtsJezQTkBd0iY987KpGrD1O2tVEydvMZiuXceRanxt7rjTnDEBwOPujoQ==" ;;
    arm64) echo "sha512-LCXJnNTFiyGuYBw2gZSI5OBFMbkjAPt8sqD/NKrWoE2QmDgSubTqFng6GaNJ9EJ8HpxBMGcWWpbbcs4Vo+CnGg==" ;;
    *) return 1 ;;
  esac
}

# ls_node_fits <version>: whether the UI's build tools run on that Node (v20.19.0 or 20.19.0).
ls_node_fits() {
  local v=${1#v} major minor
  IFS=. read -r major minor _ <<<"$v"
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  (( (major == 20 && minor >= 19) || (major == 22 && minor >= 12) || major >= 23 ))
}

# The directory of the node scripts/setup chose (absolute), or nothing.
ls_node_dir() {
  local dir
  [ -f "$LS_NODE_BIN_FILE" ] || return 1
  read -r dir < "$LS_NODE_BIN_FILE" || return 1
  [[ "$dir" = /* ]] || dir="$PWD/$dir"
  [ -x "$dir/node" ] || return 1
  echo "$dir"
}

# Puts the chosen node first on PATH (unless it is first already).
# Fails when scripts/setup has not chosen one.
ls_use_node() {
  local dir
  dir=$(ls_node_dir) || return 1
  if [ "$(command -v node 2>/dev/null)" != "$dir/node" ]; then
    PATH="$dir:$PATH"
    export PATH
  fi
}
