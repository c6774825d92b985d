# sandbox: none
# The output check run on a small tree of its own: a command that prints
# around the output layer is refused, the same print through the layer or
# listed with a reason passes, and a listed line that is gone is refused.

load helpers

setup() {
  tree=$BATS_TEST_TMPDIR/tree
  mkdir -p "$tree/src/cmd" "$tree/src/cli" "$tree/docs"
  : >"$tree/docs/raw-output.txt"
  # The layer itself prints directly.
  echo 'void out() { std::cout << "x"; }' >"$tree/src/cli/output.cpp"
}

check() { run "$ZARO_SRC/scripts/check-output" "$tree"; }

@test "a direct print in a command is refused, each form by name and line" {
  local raw
  for raw in 'fmt::print("{}\n", name);' 'std::cout << name;' 'std::cerr << name;' 'printf("%s", n);' \
    'std::fprintf(stderr, "%s", n);' 'puts(n);' 'std::fwrite(d, 1, n, stdout);' '::write(STDOUT_FILENO, d, n);' \
    'exec::RunCommandWithOutput("ip", {"link"});'; do
    printf 'void f() {\n    %s\n}\n' "$raw" >"$tree/src/cmd/view.cpp"
    check
    assert_failure
    assert_output --partial "src/cmd/view.cpp:2: direct output"
  done
}

@test "prints through the layer, and formatting into a buffer, pass" {
  cat >"$tree/src/cmd/view.cpp" <<'CPP'
void f() {
    cli::print("{}\n", name);
    cli::out() << name;
    cli::writeData(value);
    std::snprintf(buf, sizeof buf, "%d", n);
    // std::cout in a comment is no print
}
CPP
  check
  assert_success
  assert_output ""
}

@test "an allow-list entry needs its reason, and one matching nothing is refused" {
  echo '    std::cout << name;' >"$tree/src/cmd/view.cpp"
  echo 'src/cmd/view.cpp | std::cout << name; | hands the name on as it is' >"$tree/docs/raw-output.txt"
  check
  assert_success
  echo 'src/cmd/view.cpp | std::cout << name; |' >"$tree/docs/raw-output.txt"
  check
  assert_failure
  assert_output --partial "needs a file, the text on its line and a reason"
  echo '    cli::out() << name;' >"$tree/src/cmd/view.cpp"
  echo 'src/cmd/view.cpp | std::cout << name; | hands the name on as it is' >"$tree/docs/raw-output.txt"
  check
  assert_failure
  assert_output --partial "matches no line"
}

@test "the repository itself passes" {
  run "$ZARO_SRC/scripts/check-output" "$ZARO_SRC"
  assert_success
}
