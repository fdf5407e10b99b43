# Sourced by the benchmarks. bench_start SCRIPT PROGRAM [BUILD_DIR]: goes to the project's
# root, sets build and program (the built PROGRAM, which must exist), and as root runs SCRIPT
# again in a private mount namespace with a tmpfs on /Volumes, so that the machine's
# /Volumes is not touched.
bench_start() {
    local script=$1
    cd "$(dirname "$script")/.."
    build=$(realpath "${3:-build}")
    program="$build/$2"
    [ -x "$program" ] || { echo "no $program: build the project first" >&2; exit 2; }
    if [ "$(id -u)" -eq 0 ] && [ -z "${PELTO_BENCH_INSIDE:-}" ]; then
        exec env PELTO_BENCH_INSIDE=1 tests/support/in-mount-namespace.sh "$script" "$build"
    fi
}
