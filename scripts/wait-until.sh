# Sourced by the scripts that wait for a condition: wait_until SECONDS COMMAND... runs the
# command every half second, quietly, until it succeeds (0) or SECONDS have passed (1).
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.5
  done
}
