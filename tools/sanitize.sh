#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the test files under it, each in an R process of
# its own, so a file that aborts (ASan halts at its first error) or hangs
# costs only itself. R itself is not instrumented, so the ASan runtime is
# preloaded. Slow: several times a normal build and run.
#
# Usage: tools/sanitize.sh [filter]          test files whose names match a
#                                             regular expression, or all
#        tools/sanitize.sh test-a.R ...       these test files, in this order
# Output: the build log, one log per test file, summary.tsv (file, exit
# status, passed, failed, seconds) and every sanitizer report (named after its
# test file) land in the directory printed at the start; exits non-zero when a
# sanitizer reported anything or a test failed.
# SANITIZE_OUT=<dir> writes into that directory and skips the files that
# summary.tsv there lists already: a run that was stopped goes on where it
# was, and two runs with one directory and different files share it.
# The instrumented package goes to its own library ($SANITIZE_LIB, default
# /tmp/tsv-lib-sanitize); SANITIZE_NO_BUILD=1 runs the tests against it as it
# is (for example a second run on other test files while the first goes on).
# A test file still running after $SANITIZE_FILE_TIMEOUT seconds (default
# 5400) is stopped and counted as failed (exit status 124). SANITIZE_JOBS=2
# runs two test files at a time.
# Build and tests run at the lowest priority: the machine is shared.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SANITIZE_OUT:-$(mktemp -d /tmp/tessivorn-sanitize.XXXXXX)}
mkdir -p "$out/files"
lib=${SANITIZE_LIB:-/tmp/tsv-lib-sanitize}
echo "sanitize: logs in $out, library $lib"

# A private Makevars: the flags reach every compile and, through the compiler
# driver that R also uses for linking the shared object, the link.
# The machine's compiler wrapper (cxx-slot) keeps at most two compilers
# running across all builds; plain ccache elsewhere. -O0 keeps the objects of
# earlier instrumented builds in ccache valid, so a rebuild compiles only what
# changed (a cold instrumented build takes about two hours on two cores);
# SANITIZE_OPT=-O1 gives faster tests at the price of a cold build.
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=address"
opt=${SANITIZE_OPT:--O0}
wrap=ccache
if command -v cxx-slot >/dev/null 2>&1; then wrap=cxx-slot; fi
cat >"$out/Makevars" <<EOF
CC = $wrap gcc $san
CXX = $wrap g++ $san
CXX11 = $wrap g++ $san
CXX14 = $wrap g++ $san
CXX17 = $wrap g++ $san
CFLAGS = -g $opt
CXXFLAGS = -g $opt
CXX17FLAGS = -g $opt
EOF

src=$(bash "$root/tools/clean_copy.sh")
mkdir -p "$lib"
trap 'rm -rf "$(dirname "$src")"' EXIT
if [ "${SANITIZE_NO_BUILD:-0}" = 1 ]; then
  echo "sanitize: tests only, against the library as built before" >"$out/install.log"
elif ! R_MAKEVARS_USER="$out/Makevars" MAKEFLAGS=${MAKEFLAGS:--j2} \
    nice -n 19 R CMD INSTALL --no-test-load --no-docs --no-html --library="$lib" "$src" >"$out/install.log" 2>&1; then
  tail -40 "$out/install.log"
  echo "sanitize: build failed"
  exit 1
fi

# R leaks by design at exit and OpenMP's runtime keeps its threads: leak
# checking would only report those.
asan_options="detect_leaks=0:halt_on_error=1:abort_on_error=0"
ubsan_options="print_stacktrace=1:halt_on_error=0"
asan=$(gcc -print-file-name=libasan.so)
# sourceCpp() in the tests compiles with the same flags so it links to the
# preloaded runtime.
export R_MAKEVARS_USER="$out/Makevars"
# as tools/run_tests.R: the tests that skip on CRAN (the client package,
# multisession workers) run here too
export NOT_CRAN=${NOT_CRAN:-true}
timeout_s=${SANITIZE_FILE_TIMEOUT:-5400}

# The files to run: named ones, else those matching the filter (or all).
files=()
if [ $# -gt 0 ] && [[ "$1" == *.R ]]; then
  for f in "$@"; do files+=("$(basename "$f")"); done
else
  filter=${1:-}
  for f in "$src"/tests/testthat/test-*.R; do
    f=$(basename "$f")
    if [ -z "$filter" ] || [[ "$f" =~ $filter ]]; then files+=("$f"); fi
  done
fi
summary="$out/summary.tsv"
touch "$summary"

# One test file in its own R process, from the copy that was built (edits
# to the tree during the run do not mix into it); its line goes to the summary.
run_file() {
  local f=$1 name=${1%.R} started rc=0 counts
  started=$(date +%s)
  (cd "$src" && ASAN_OPTIONS="$asan_options:log_path=$out/asan.$name" \
     UBSAN_OPTIONS="$ubsan_options:log_path=$out/ubsan.$name" LD_PRELOAD="$asan" \
     R_LIBS="$lib${R_LIBS:+:$R_LIBS}" nice -n 19 timeout --kill-after=60 "$timeout_s" \
     Rscript -e '
  suppressPackageStartupMessages(library(testthat))
  res <- as.data.frame(test_file(file.path("tests/testthat", commandArgs(TRUE)[1]),
                                 package = "tessivorn", load_package = "installed",
                                 reporter = SummaryReporter$new(show_praise = FALSE),
                                 stop_on_failure = FALSE))
  cat(sprintf("%d passed, %d failed\n", sum(res$passed), sum(res$failed) + sum(res$error)))
' "$f") >"$out/files/$name.log" 2>&1 || rc=$?
  counts=$(tail -1 "$out/files/$name.log" | sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1\t\2/p')
  # a process that died before its counts failed as a whole
  [ -n "$counts" ] || counts=$(printf '0\t1')
  printf '%s\t%d\t%s\t%d\n' "$f" "$rc" "$counts" $(($(date +%s) - started)) >>"$summary"
}

# SANITIZE_JOBS runners take the files in turn: each claims the next file
# that no runner has claimed and the summary does not list yet.
claims=$(mktemp -d "$out/claims.XXXXXX")
runner() {
  local f
  for f in "${files[@]}"; do
    mkdir "$claims/$f" 2>/dev/null || continue
    if awk -F'\t' -v f="$f" '$1 == f {found = 1} END {exit !found}' "$summary"; then continue; fi
    if [ ! -f "$src/tests/testthat/$f" ]; then
      printf '%s\tmissing\t0\t1\t0\n' "$f" >>"$summary"
      continue
    fi
    run_file "$f"
  done
}
for _ in $(seq 1 "${SANITIZE_JOBS:-1}"); do runner & done
wait
rm -rf "$claims"

# Totals over every file in the summary, this run's and earlier ones' (a
# file that two runs on one directory both ran counts once, by its last line).
read -r n passed failed bad <<<"$(awk -F'\t' '{line[$1] = $0}
  END {for (f in line) {split(line[f], c, "\t"); n++; p += c[3]; x += c[4]; if (c[2] != 0) b++}
       print n + 0, p + 0, x + 0, b + 0}' "$summary")"
echo "sanitize: $n test files, $bad exited non-zero (see $summary)"
echo "$passed passed, $failed failed"
status=0
if [ "$failed" -gt 0 ] || [ "$bad" -gt 0 ]; then status=1; fi
reports=$(ls "$out" | grep -E '^(asan|ubsan)\.' || true)
if [ -n "$reports" ]; then
  echo "sanitize: reports:"
  for f in $reports; do echo "== $f"; head -30 "$out/$f"; done
  status=1
else
  echo "sanitize: no sanitizer reports"
fi
exit $status
