#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the test suite (or the test files whose names
# match a regular expression) under it. R itself is not instrumented, so the
# ASan runtime is preloaded. Slow: several times a normal build and run.
#
# Usage: tools/sanitize.sh [filter]     e.g. tools/sanitize.sh 'packs|direct-eval'
# Output: the build log, the test output and every sanitizer report land in
# the directory printed at the start (kept after the run); exits non-zero when
# a sanitizer reported anything or a test failed. The instrumented package goes
# to its own library ($SANITIZE_LIB, default /tmp/tsv-lib-sanitize), so single
# test files can be re-run against it by hand (with the same LD_PRELOAD).
# Build and tests run at the lowest priority: the machine is shared.
# SANITIZE_NO_BUILD=1 runs the tests against the library as it is (for
# example a second run on other test files while the first one goes on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-}
out=$(mktemp -d /tmp/tessivorn-sanitize.XXXXXX)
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
# checking would only report those. Each report goes to its own file.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$out/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$out/ubsan"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
# sourceCpp() in the tests compiles with the same flags so it links to the
# preloaded runtime.
export R_MAKEVARS_USER="$out/Makevars"
# as tools/run_tests.R: the tests that skip on CRAN (the client package,
# multisession workers) run here too
export NOT_CRAN=${NOT_CRAN:-true}
# The tests run from the copy that was built, so edits to the tree during
# the run do not mix into it.
status=0
(cd "$src" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" TESSIVORN_TEST_FILTER="$filter" nice -n 19 Rscript -e '
  suppressPackageStartupMessages(library(testthat))
  filter <- Sys.getenv("TESSIVORN_TEST_FILTER")
  res <- as.data.frame(test_dir("tests/testthat", package = "tessivorn",
                                load_package = "installed",
                                filter = if (nzchar(filter)) filter else NULL,
                                reporter = SummaryReporter$new(show_praise = FALSE),
                                stop_on_failure = FALSE))
  cat(sprintf("%d passed, %d failed\n", sum(res$passed), sum(res$failed) + sum(res$error)))
  quit(status = if (sum(res$failed) + sum(res$error) > 0) 1L else 0L)
') >"$out/tests.log" 2>&1 || status=$?
unset LD_PRELOAD

tail -3 "$out/tests.log"
reports=$(ls "$out" | grep -E '^(asan|ubsan)\.' || true)
if [ -n "$reports" ]; then
  echo "sanitize: reports:"
  for f in $reports; do echo "== $f"; head -30 "$out/$f"; done
  status=1
else
  echo "sanitize: no sanitizer reports"
fi
exit $status
