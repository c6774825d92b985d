# sandbox: none
# The naming check's list of exceptions, on a small tree of its own: each
# entry names the files that declare the name, and an entry that matches
# nothing there fails the check before anything else is looked at.

load helpers

setup() {
  tree=$BATS_TEST_TMPDIR/tree
  mkdir -p "$tree/scripts" "$tree/docs" "$tree/src/net"
  cp "$ZARO_SRC/scripts/check-naming" "$tree/scripts/"
  printf 'struct Rule {\n    std::string SourceCIDR;\n};\n// OldName in a comment\n' >"$tree/src/net/rule.h"
}

check() { run "$tree/scripts/check-naming" "$tree/build"; }

@test "an exception entry that matches nothing fails the naming check" {
  local entry
  while IFS= read -r entry; do
    printf '# names\nSourceCIDR src/net/rule.h\n%s\n' "$entry" >"$tree/docs/naming-exceptions.txt"
    check
    assert_failure 1
    assert_output --partial "docs/naming-exceptions.txt:3: ${entry%% *}"
  done <<'CASES'
OldName src/net/rule.h
SourceCIDR src/net/gone.h
SourceCIDR
Rule src/net/rule.h src/net/rule.cpp
CASES
  # Every entry stands in its files: the check goes on (and wants a build).
  printf 'SourceCIDR src/net/rule.h\n' >"$tree/docs/naming-exceptions.txt"
  check
  assert_failure 2
  assert_output --partial "build first"
}
