# Sourced by the CI scripts: the README's own commands and report, so that CI
# runs what the README says, not a copy of it.

# Prints the first fenced block under the README heading given as it stands
# ("## Test").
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
