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

# Forms a line-by-line search missed: each fixture file is refused at the
# line where its print starts. Columns: file under src, the line expected,
# the file's text (printf's escapes).
@test "prints around the layer are refused however they are spelt or split" {
  local file line body
  while IFS='|' read -r file line body; do
    rm -rf "$tree/src/cmd"
    mkdir -p "$tree/src/cmd"
    # shellcheck disable=SC2059
    printf "$body" >"$tree/src/$file"
    check
    assert_failure
    assert_output --partial "src/$file:$line: direct output"
  done <<'CASES'
cmd/a.cpp|2|void f() {\n    write(STDOUT_FILENO, d, n);\n}\n
cmd/a.cpp|2|void f() {\n    (void)write(1, d, n);\n}\n
cmd/a.cpp|2|void f() {\n    (void)::write(2, d, n);\n}\n
cmd/a.cpp|2|void f() {\n    ::write(\n        STDOUT_FILENO, d, n);\n}\n
cmd/a.cpp|2|void f() {\n    ::write   (\n  1,\n d, n);\n}\n
cmd/a.cpp|2|void f() {\n    std::cout\n        << name;\n}\n
cmd/a.cpp|2|void f() {\n    std::print("{}", name);\n}\n
cmd/a.cpp|2|void f() {\n    std::println("{}", name);\n}\n
cmd/a.cpp|2|void f() {\n    fmt::println(\n        "{}", name);\n}\n
cmd/a.cpp|1|#define OUT(x) ::write(1, x, 1)\nvoid f() { OUT("a"); }\n
cmd/a.cpp|2|#define OUT(x) ::write(1, x, 1)\nvoid f() { OUT("a"); }\n
cmd/a.cpp|3|#define SAY printf\n#define TELL SAY\nvoid f() { TELL("%%s", n); }\n
cmd/a.hpp|1|inline void f() { std::cout << name; }\n
cmd/a.inc|1|std::cerr << name;\n
cmd/a.ipp|1|inline void f() { puts(name); }\n
cmd/logs.cpp|2|void f() {\n    exec::WriteAllToPipe(STDOUT_FILENO, *out, "standard output");\n}\n
cmd/a.cpp|1|void f() { std::fflush(stdout); }\n
CASES
}

@test "prints through the layer, and formatting into a buffer, pass" {
  cat >"$tree/src/cmd/view.cpp" <<'CPP'
void f() {
    cli::print("{}\n", name);
    cli::out() << name;
    cli::writeData(value);
    std::snprintf(buf, sizeof buf, "%d", n);
    // std::cout in a comment is no print
    /* nor ::write(1, d, n) in a block */
    log.write(1, d);
    ::write(fd, d, n);
    std::fprintf(file, "%s", "printf(stdout) in a string");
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

# An entry allows its own line, whole, in its own file: not a new line that
# holds its text, nor the same line in another file.
@test "an allow-list entry matches by file and exact line" {
  echo 'src/cmd/view.cpp | std::cout << name; | hands the name on as it is' >"$tree/docs/raw-output.txt"
  printf '    std::cout << name;\n    std::cout << name; std::cout << secret;\n' >"$tree/src/cmd/view.cpp"
  check
  assert_failure
  assert_output --partial "src/cmd/view.cpp:2: direct output"
  refute_output --partial "src/cmd/view.cpp:1:"
  printf '    std::cout << name;\n' >"$tree/src/cmd/view.cpp"
  cp "$tree/src/cmd/view.cpp" "$tree/src/cmd/other.cpp"
  check
  assert_failure
  assert_output --partial "src/cmd/other.cpp:1: direct output"
  refute_output --partial "src/cmd/view.cpp:1:"
}

@test "the repository itself passes" {
  run "$ZARO_SRC/scripts/check-output" "$ZARO_SRC"
  assert_success
}
