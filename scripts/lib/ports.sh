# Who listens on TCP port $1, as "name (pid N) on address" lines; empty when
# nobody. (Sourced by scripts/lib/sandbox.sh and scripts/hostile-machine.)
port_holders() {
  local port=$1 line addr procs
  if command -v ss >/dev/null 2>&1; then
    while read -r line; do
      addr=$(awk '{print $4}' <<<"$line")
      procs=$(grep -oE '"[^"]+",pid=[0-9]+' <<<"$line" | sed -E 's/"([^"]+)",pid=([0-9]+)/\1 (pid \2)/' | paste -sd, -)
      echo "${procs:-a process of another user} on $addr"
    done < <(ss -Htlnp "sport = :$port" 2>/dev/null)
  elif command -v lsof >/dev/null 2>&1; then
    lsof -nP -iTCP:"$port" -sTCP:LISTEN 2>/dev/null | awk 'NR > 1 {print $1 " (pid " $2 ") on " $9}'
  fi
}
