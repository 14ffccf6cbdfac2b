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
# build-and-run command prints the build's own lines first. (No process
# substitution here or elsewhere: it needs /dev/fd, which a chroot without
# /proc lacks.)
ends_with_report() {
  readme_block '# lnko' >"$1.expected"
  tail -n "$(wc -l <"$1.expected")" "$1" | diff -u "$1.expected" -
}

# Installs those of the Debian packages named that are missing, retrying
# transient network failures. Without root it only names them, with the
# command that root should run, and fails.
need() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    echo "ci: missing packages: ${missing[*]}" >&2
    echo "ci: as root, run: apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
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

# Called first by a CI script, with its own path and arguments: runs the
# script again as the leader of a process group of its own, waits for it and
# exits with its status. A SIGTERM, SIGINT or SIGHUP to this first process
# then ends the whole group, and so everything the run started: SIGTERM
# first, which lets each script remove its scratch files, and SIGKILL for
# whatever is left 20 seconds later. Scripts the run starts stay in its group.
own_group() {
  [[ -z ${LNKO_CI_GROUP:-} ]] || return 0
  export LNKO_CI_GROUP=1
  # A background job of this shell is not a group leader, so setsid makes
  # it one without a fork of its own: its pid names the group.
  setsid bash "$@" &
  local group=$! status=0 sig
  for sig in HUP INT TERM; do
    # shellcheck disable=SC2064 # the group is fixed now
    trap "end_group $group; exit $((128 + $(kill -l $sig)))" "$sig"
  done
  wait "$group" || status=$?
  exit "$status"
}

end_group() {
  local i
  kill -TERM -- "-$1" 2>/dev/null || return 0
  for ((i = 0; i < 20; i++)); do
    sleep 1
    kill -0 -- "-$1" 2>/dev/null || return 0
  done
  kill -KILL -- "-$1" 2>/dev/null || :
}

# Copies the work tree at $1 into the new folder $2: its files, tracked or
# not, but none that its .gitignore files ignore (build folders, say). It
# need not be a git checkout: an empty repository beside $2 lists them.
copy_tree() {
  git init -q --bare "$2.index"
  mkdir "$2"
  git -C "$1" --git-dir="$2.index" --work-tree="$1" ls-files -z --others \
    --exclude-standard |
    tar -C "$1" --null -T - -cf - | tar -C "$2" -xf -
}
