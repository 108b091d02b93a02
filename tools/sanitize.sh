#!/usr/bin/env bash
# Builds tessaline with AddressSanitizer and UndefinedBehaviorSanitizer into a venv of its own and
# runs the test suite (or any command) there, with the sanitizer runtimes preloaded into the
# interpreter, which is not built with them.
#
#   tools/sanitize.sh [-v VENV] build              make (or remake) VENV and install the sanitized build
#   tools/sanitize.sh [-v VENV] test [ARGS...]     build, then python -m pytest -q tests ARGS...
#   tools/sanitize.sh [-v VENV] native [ARGS...]   build, then python -m pytest -q over the native tests
#                                                  (what CI runs; see native_tests below) ARGS...
#   tools/sanitize.sh [-v VENV] native-tests [ARGS...]  the same tests against VENV as it was built
#   tools/sanitize.sh list                         print the native tests, one a line
#   tools/sanitize.sh [-v VENV] run CMD [ARGS...]  CMD under the runtimes, VENV's bin first on PATH
#
# VENV defaults to $SANITIZE_VENV, else .venv-sanitize in the clone. The first report of either
# sanitizer ends the process with an error (and so fails the test that started it). Leak
# detection is off: the interpreter keeps much of its memory to the end of the process on
# purpose, and LeakSanitizer cannot tell that from a leak of ours, since every allocation of
# the module is made below interpreter frames. The leak tests measure reference counts and
# process memory instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
venv=${SANITIZE_VENV:-$repo/.venv-sanitize}
if [ "${1:-}" = "-v" ]; then
    venv=$2
    shift 2
fi
cmd=${1:-test}
[ $# -gt 0 ] && shift

python=${PYTHON:-python3}
cxx=${CXX:-c++}

build() {
    echo "=== sanitized build into $venv"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q -U pip
    # debugoptimized: -O2 with line information for the reports; assertions of the C++ code stay
    # on. b_lundef=false: the sanitizer symbols come from the preloaded runtime.
    "$venv/bin/python" -m pip install -q \
        -Csetup-args=-Db_sanitize=address,undefined \
        -Csetup-args=-Db_lundef=false \
        -Csetup-args=-Dbuildtype=debugoptimized \
        -Csetup-args=-Dwerror=true \
        "-Csetup-args=-Dcpp_args=-fno-sanitize-recover=all -fno-omit-frame-pointer" \
        "$repo[test]"
}

# The tests worth the sanitizers' time: a fault they catch is one of native code, and most of the
# suite is Python (the Dask tests, the command, the shard pipeline) that reaches the kernels only
# with inputs the Python layer has already checked, at two and a half times the plain cost. So:
#  - every test file that imports one of the extension modules meson.build makes (read from there,
#    so that a new module is covered too) or one of the fuzz harnesses, which call them in child
#    processes; a new test file of a kernel, or of the native tokeniser, is picked up by its import;
#  - and, by name, the tests that reach the kernels only through the Python layer but with input
#    made to break them, or whose fault only the sanitizers had seen. A name that no longer exists
#    fails the run (pytest: file or test not found), so this list cannot rot quietly.
# The whole suite under the sanitizers is still `tools/sanitize.sh test`.
extra_native_tests=(
    tests/test_matrix_input.py      # malformed sparse matrices at every entry point
    tests/test_model_untrusted.py   # saved models whose arrays do not fit what model.json says
    tests/test_reader_faults.py     # hostile text, JSON lines and row blocks into the tokeniser
    # Dask hands a task arrays at any byte offset (the misaligned loads were a sanitizer report)
    tests/test_distributed.py::test_a_fit_on_one_worker_takes_inputs_that_arrive_misaligned
)

native_tests() {
    local modules
    modules=$(sed -n "s/^ *\['\([A-Za-z_][A-Za-z0-9_]*\)', 'src\/[^']*\.cpp'\],\{0,1\}$/\1/p" "$repo/meson.build" |
        paste -sd'|' -)
    if [ -z "$modules" ]; then
        echo "sanitize.sh: found no extension module in meson.build" >&2
        exit 2
    fi
    (
        cd "$repo"
        # (from) tessaline or any of its packages, so that a module moved into one is still found
        grep -lE "^\s*(from tessaline(\.\w+)* import [^#]*\b($modules)\b|(import|from) tessaline(\.\w+)*\.($modules)\b|import (fuzz_vorbeck|fuzz_layer)\b)" \
            tests/test_*.py
        printf '%s\n' "${extra_native_tests[@]}"
    ) | sort -u
}

run() {
    local asan ubsan
    asan=$("$cxx" -print-file-name=libasan.so)
    ubsan=$("$cxx" -print-file-name=libubsan.so)
    for lib in "$asan" "$ubsan"; do
        if [ ! -e "$lib" ]; then
            echo "sanitize.sh: no $lib; install the compiler's sanitizer runtimes" >&2
            exit 2
        fi
    done
    # PYTHONMALLOC=malloc: objects come from malloc, so that the sanitizer sees their bounds and
    # their frees. allocator_may_return_null: a huge request fails like an ordinary malloc (the
    # module's MemoryError paths) instead of ending the process.
    env LD_PRELOAD="$asan $ubsan${LD_PRELOAD:+ $LD_PRELOAD}" \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
        UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
        TESSALINE_SANITIZED=1 \
        PATH="$venv/bin:$PATH" \
        "$@"
}

case "$cmd" in
    build) build ;;
    test)
        began=$SECONDS
        build
        echo "=== sanitized build: $((SECONDS - began)) s"
        cd "$repo"
        start=$SECONDS
        run python -m pytest -q tests "$@"
        echo "=== sanitized test suite: $((SECONDS - start)) s"
        ;;
    native | native-tests)
        list=$(native_tests)
        mapfile -t selected <<<"$list"
        if [ "$cmd" = native ]; then
            began=$SECONDS
            build
            echo "=== sanitized build: $((SECONDS - began)) s"
        fi
        cd "$repo"
        echo "=== ${#selected[@]} native test files and tests: ${selected[*]}"
        start=$SECONDS
        run python -m pytest -q "${selected[@]}" "$@"
        echo "=== sanitized native tests: $((SECONDS - start)) s"
        ;;
    list) native_tests ;;
    run) run "$@" ;;
    *)
        echo "usage: tools/sanitize.sh [-v VENV] build | test [PYTEST ARGS...] | native [PYTEST ARGS...]" \
            "| native-tests [PYTEST ARGS...] | list | run CMD [ARGS...]" >&2
        exit 2
        ;;
esac
