# shellcheck shell=bash
# Sourced by the CI scripts: what they share. Each function fails (returns
# non-zero) on any failure of its own. Those of more than one step rely on
# `set -e` for that: call them as plain commands, not in an `if`, `&&` or
# `||`, where bash would stop `set -e` inside them. to_group, one step that
# fails or succeeds as a test does, is meant for conditions.

# Prints the first fenced block under the README heading $1 as it stands
# ("## Test"), from the file $2 (README.md): CI runs what the README says,
# not a copy of it.
readme_block() {
  local text
  text=$(awk -v h="$1" '
    $0 == h && !under { under = 1; next }
    inside && /^```/ { exit }
    inside { print; next }
    under && /^```/ { inside = 1; next }
    under && /^#/ { exit }' "${2:-README.md}")
  [[ -n $text ]] || { echo "ci: no code block under '$1' in README.md" >&2; return 1; }
  printf '%s\n' "$text"
}

# Runs the shell command $1, a build-and-run command, showing all it prints,
# and fails unless that ends with the report in the file $2: the command
# prints the build's own lines first.
prints_report() {
  bash -c "$1" | tee "$2.run"
  tail -n "$(wc -l <"$2")" "$2.run" >"$2.tail"
  same_report "$2" "$2.tail"
}

# Fails unless the file $2, the program's output, is the README's report
# block, in the file $1, showing how they differ if they do.
same_report() {
  diff -u --label 'the report in README.md' --label "the program's output" \
    "$1" "$2" || {
    echo "ci: the program's output (+) is not the report in README.md (-)" >&2
    return 1
  }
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
  # With the system's usual umask, not the run's own (see keep): what the
  # packages' scripts make is for every user of the system.
  (
    umask 022
    DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=5 update
    DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=5 install -y \
      --no-install-recommends "${missing[@]}"
  )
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
  local log
  log=$(mktemp "${LNKO_CI_SCRATCH:?}/log.XXXXXX")
  "$@" 2>&1 | tee "$log"
  no_skips "$log"
}

# Copies its input to its output with the run's copy of the project, which
# is gone once the run ends, named as the checkout it was copied from
# (LNKO_CI_CHECKOUT), if there is one.
in_checkout() {
  awk -v copy="${LNKO_CI_SCRATCH:?}/tree" -v checkout="${LNKO_CI_CHECKOUT:-}" '
    checkout != "" {
      line = ""
      while ((i = index($0, copy)) > 0) {
        line = line substr($0, 1, i - 1) checkout
        $0 = substr($0, i + length(copy))
      }
      $0 = line $0
    }
    { print }'
}

# Runs the stage named $1, the command that follows, with set -e, in a
# subshell (what it sets stays there), keeping what it prints aside; then
# prints the stage's line, its name with its verdict and its time, the
# figures that it wrote on descriptor 3 (see figures), and, if it failed,
# all it printed. LNKO_CI_VERBOSE=1 shows all it prints as it goes, after
# its name. The keeper (see keep) is told where the run is, to say so if
# the run fails or is stopped.
run_stage() {
  local name=$1 start=$SECONDS log figures status verdict=passed
  shift
  printf 'in the stage "%s", in %s\n' "$name" ".ci/${0##*/}" >"${LNKO_CI_SCRATCH:?}/stage"
  log=$(mktemp "$LNKO_CI_SCRATCH/log.XXXXXX")
  figures=$(mktemp "$LNKO_CI_SCRATCH/figures.XXXXXX")
  set +e
  if [[ ${LNKO_CI_VERBOSE:-0} == 0 ]]; then
    (set -e; "$@") >"$log" 2>&1 3>"$figures"
  else
    echo "== $name"
    (set -e; "$@") 3>"$figures"
  fi
  status=$?
  set -e
  ((status == 0)) || verdict=FAILED
  stage_line "$name" "$verdict ($((SECONDS - start)) s)"
  sed 's/^/   /' "$figures"
  ((status == 0)) || in_checkout <"$log" >&2
  rm -f "$log" "$figures"
  ((status == 0)) || return "$status"
  printf 'after the stage "%s" passed, in %s\n' "$name" ".ci/${0##*/}" >"$LNKO_CI_SCRATCH/stage"
}

# Prints a stage's line: its name $1, dots, and its verdict $2, to column 79
# where the name leaves room.
stage_line() {
  local n=$((77 - ${#1} - ${#2})) dots
  ((n >= 3)) || n=3
  dots=$(printf '%*s' "$n" '')
  printf '%s %s %s\n' "$1" "${dots// /.}" "$2"
}

# In a stage: takes each line of its input as one of the stage's figures,
# shown indented under the stage's line.
figures() {
  cat >&3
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

# Runs the shell command $1 when the script exits, however it exits, and to
# its end. A run being stopped sends its processes SIGTERM more than once,
# and bash, left to itself, dies at once of a second one that comes before
# it has run its exit trap: so the signals that stop a run are caught here,
# end the script with the usual status, and are ignored from then on.
on_exit() {
  on_stop exit_by
  # shellcheck disable=SC2064 # the command is fixed now
  trap "trap '' HUP INT TERM; $1" EXIT
}

# On a signal that stops a run: ignores any further one and exits with the
# status of a process that the signal named $1 ended.
exit_by() {
  trap '' HUP INT TERM
  exit $((128 + $(kill -l "$1")))
}

# Has SIGHUP, SIGINT and SIGTERM, the signals that stop a run, call the
# function $1 with the signal's name.
on_stop() {
  local sig
  for sig in HUP INT TERM; do
    # shellcheck disable=SC2064 # the signal's name is fixed now
    trap "$1 $sig" "$sig"
  done
}

# Called first by each CI script, with its own path and arguments, before it
# starts anything: runs the script again under a keeper, a process of its
# own in a session of its own (see keep), waits for it and exits with its
# status. A SIGTERM, SIGINT or SIGHUP to this first process goes on to the
# keeper; should this process be killed outright (SIGKILL, say, from a CI
# runner's hard time-out, to it alone or to its whole process group, which
# the keeper is not in), the system sends the keeper a SIGTERM. Scripts the
# run starts share its scratch folder and run under the same keeper.
own_group() {
  [[ -z ${LNKO_CI_SCRATCH:-} ]] || return 0
  local status=0
  on_stop stop_keeper
  # A TMPDIR named relative to where the run was started, for its scripts
  # that work elsewhere.
  [[ -z ${TMPDIR:-} || $TMPDIR == /* ]] || export TMPDIR=$PWD/$TMPDIR
  # shellcheck disable=SC2016 # the keeper's shell expands them
  setsid setpriv --pdeathsig TERM bash -c '. "$1" && shift && keep "$@"' keeper \
    "${BASH_SOURCE[0]}" "$$" "$@" &
  wait "$!" || status=$?
  exit "$status"
}

# In the first process, on a signal: has the keeper end the run, waits for
# it, and ends as the signal would have.
stop_keeper() {
  trap '' HUP INT TERM
  if [[ -n $! ]]; then
    kill -TERM "$!" 2>/dev/null || :
    wait "$!" || :
  fi
  exit_by "$1"
}

# The keeper: makes the run's scratch folder, runs the script given (with
# its arguments) as the leader of a session and process group of its own,
# for at most an hour, and then, however the script ended, ends whatever is
# left of that group (SIGTERM, then SIGKILL 20 seconds later), says where a
# run that did not pass stopped, removes the scratch folder and exits with
# the script's status. A signal to it cuts its wait short and is passed on
# to the group at once, whatever the script is doing. All the run makes is
# made with umask 077, so no other user of the system can read any of it.
keep() {
  local top=$1 status=0 scratch where limit=3600
  shift
  signal=''
  on_stop stopped
  umask 077
  # The first process may have ended before the system was asked to tell.
  ((PPID == top)) || exit 1
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/lnko-ci.XXXXXX") || {
    echo "ci: cannot make a scratch folder in ${TMPDIR:-/tmp}" >&2
    exit 1
  }
  echo "before any stage, in .ci/${1##*/}" >"$scratch/stage"
  if [[ -z $signal ]]; then
    LNKO_CI_SCRATCH=$scratch setsid timeout -k 20 "$limit" bash "$@" &
    wait "$!" || status=$?
    end_group "$!"
  fi
  where="somewhere: the scratch folder $scratch was removed during the run"
  [[ ! -e $scratch/stage ]] || where=$(cat "$scratch/stage")
  scrub "$scratch"
  if [[ -n $signal ]]; then
    echo "ci: STOPPED $where" >&2
    exit_by "$signal"
  fi
  if ((status == 124)); then
    echo "ci: FAILED: did not end within $limit seconds; stopped $where" >&2
  elif ((status != 0)); then
    echo "ci: FAILED $where (status $status)" >&2
  fi
  exit "$status"
}

# In the keeper, on a signal: notes it and passes a SIGTERM on to the run's
# group (or its leader, which may not have made it yet), if it has started.
stopped() {
  signal=$1
  [[ -z $! ]] || to_group TERM "$!" || :
}

# Ends the process group $1, whose leader may not have made it yet.
end_group() {
  local i
  to_group TERM "$1" || return 0
  for ((i = 0; i < 200; i++)); do
    sleep 0.1
    to_group 0 "$1" || return 0
  done
  to_group KILL "$1" || :
}

# Prints the first id and the count of this user's first block of 65536 or
# more subordinate ids in the file $1 (/etc/subuid or /etc/subgid), if it
# gives them one.
subid_block() {
  awk -F: -v name="$(id -un)" -v uid="$(id -u)" \
    '($1 == name || $1 == uid) && $3 >= 65536 { print $2, $3; exit }' \
    "$1" 2>/dev/null
}

# Runs a command as root of a user namespace that maps this user to its
# root, and this user's subordinate ids, a release stage's ids, from 1 up
# (the stage's root is 1 there): it can remove, or give away, files of
# either.
as_stage_owner() {
  local uids gids
  uids=$(subid_block /etc/subuid)
  gids=$(subid_block /etc/subgid)
  unshare --map-users="${uids% *},1,${uids#* }" \
    --map-groups="${gids% *},1,${gids#* }" --map-root-user "$@"
}

# Removes the folder $1, even where a release stage left files of its own
# in it, which only as_stage_owner can remove.
scrub() {
  rm -rf --one-file-system "$1" 2>/dev/null || :
  [[ -e $1 ]] || return 0
  as_stage_owner rm -rf --one-file-system "$1"
}

# Closes every descriptor of this shell's but its standard streams, so that
# what it runs next gets none of them. The descriptor on which bash reads
# its script (255), which it closes on exec itself, stays.
close_fds() {
  local fd
  for fd in "/proc/$BASHPID/fd/"*; do
    fd=${fd##*/}
    ((fd <= 2 || fd == 255)) || exec {fd}>&-
  done
}

# Sends the signal $1 to the process group $2, or to its leader alone if it
# has not made the group yet; fails if neither is there.
to_group() {
  kill "-$1" -- "-$2" 2>/dev/null || kill "-$1" "$2" 2>/dev/null
}

# Copies the project at $1 into the new folder $2 as git sees it there. In a
# git checkout: its tracked files that are in the work tree, and the
# untracked ones that its ignore rules (.gitignore files, .git/info/exclude,
# the user's own ignore file) leave in. Elsewhere: its files but those that
# .gitignore files or the user's ignore file leave out, listed through an
# empty repository beside $2.
copy_tree() {
  local git=(git -c "safe.directory=$1" -C "$1") list=$2.list file
  if [[ $("${git[@]}" rev-parse --is-inside-work-tree 2>/dev/null) == true ]]; then
    "${git[@]}" ls-files -z --cached --others --exclude-standard >"$list.all"
  else
    git init -q --bare "$2.index"
    "${git[@]}" --git-dir="$2.index" --work-tree="$1" ls-files -z --others \
      --exclude-standard >"$list.all"
  fi
  : >"$list"
  while IFS= read -r -d '' file; do
    if [[ -e $1/$file || -L $1/$file ]]; then
      printf '%s\0' "$file" >>"$list"
    fi
  done <"$list.all"
  mkdir "$2"
  tar -C "$1" --null -T "$list" -cf - | tar -C "$2" -xf -
}
