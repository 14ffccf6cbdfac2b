# Sourced by the CI scripts: what they share. Each function fails (returns
# non-zero) on any failure of its own; call them as plain commands, not in an
# `if`, `&&` or `||`, where bash would stop `set -e` inside them.

# Prints the first fenced block under the README heading given as it stands
# ("## Test"): CI runs what the README says, not a copy of it.
readme_block() {
  local text
  text=$(awk -v h="$1" '
    $0 == h && !under { under = 1; next }
    inside && /^```/ { exit }
    inside { print; next }
    under && /^```/ { inside = 1; next }
    under && /^#/ { exit }' README.md)
  [[ -n $text ]] || { echo "ci: no code block under '$1' in README.md" >&2; return 1; }
  printf '%s\n' "$text"
}

# Fails unless the file given ends with the report the README shows: the
# build-and-run command prints the build's own lines first.
ends_with_report() {
  local report
  report=$(readme_block '# lnko')
  tail -n "$(printf '%s\n' "$report" | wc -l)" "$1" | diff -u <(printf '%s\n' "$report") -
}

# Installs those of the Debian packages named that are missing, retrying
# transient network failures.
need() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=5 update
  DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=5 install -y \
    --no-install-recommends "${missing[@]}"
}

# Fails, naming them, if the test output in the file given shows a test that
# did not run: ctest's list of tests not run (skipped or disabled), or
# GoogleTest's own SKIPPED lines. A skip tells a user's machine what it
# lacks; on a CI machine, which has everything, it is a check not made.
no_skips() {
  [[ -s $1 ]] || { echo "ci: no test output in $1" >&2; return 1; }
  local skipped
  skipped=$(tr -d '\r' <"$1" | awk '
    /^The following tests did not run:/ { listed = 1; next }
    listed && NF == 0 { listed = 0 }
    listed { sub(/^[ \t]*[0-9]+ - /, ""); print }
    /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print $4 }' | sort -u)
  [[ -z $skipped ]] || {
    printf 'ci: not run, which CI does not accept:\n%s\n' "$skipped" >&2
    return 1
  }
}

# Runs the command given, showing all it prints, and fails if it fails or
# if what it prints shows a test that did not run.
unskipped() {
  local log status=0
  log=$(mktemp)
  { "$@" 2>&1 | tee "$log" && no_skips "$log"; } || status=$?
  rm -f "$log"
  return "$status"
}

# Runs the tests of the build folder given (further arguments go to ctest)
# and fails on any failure or skip.
checked_ctest() {
  local dir=$1
  shift
  unskipped ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@"
}

# Fails unless every compile command of the build folder given asks for
# standard C++17 (-std=c++17: not gnu++17, and not the compiler's default).
asks_for_cxx17() {
  local db=$1/compile_commands.json
  [[ -s $db ]] || { echo "ci: no $db" >&2; return 1; }
  if grep '"command"' "$db" | grep -v -e '-std=c++17 '; then
    echo "ci: the compile commands above do not ask for -std=c++17" >&2
    return 1
  fi
}

# Runs a command in PID and mount namespaces of its own (util-linux), and
# waits for it. Whatever it starts ends with it, and whatever it mounts is
# seen only by it and goes with it, however it ends. It also ends with this
# shell: by a parent-death signal if this shell is killed, SIGKILL included,
# and at once if this shell is sent SIGTERM, SIGINT or SIGHUP, which
# unshare itself would ignore. Returns the command's status.
isolated() {
  setpriv --pdeathsig KILL -- \
    unshare --pid --mount --fork --kill-child --mount-proc -- "$@" &
  local pid=$! status=0 sig
  for sig in HUP INT TERM; do
    # shellcheck disable=SC2064 # the pid is fixed now
    trap "kill -KILL $pid 2>/dev/null; wait $pid || :; exit $((128 + $(kill -l $sig)))" $sig
  done
  wait "$pid" || status=$?
  trap - HUP INT TERM
  return "$status"
}
