# Sourced by the benchmarks: `bench_build TARGET…` builds what a benchmark runs and sets
# $build to the build folder. KV_BENCH_BUILD names an existing, configured build folder
# to use (only the targets are brought up to date there); without it the release preset
# is configured and built in build/release.
bench_build() {
  if [ -n "${KV_BENCH_BUILD:-}" ]; then
    build=$(cd "$KV_BENCH_BUILD" && pwd)
    cmake --build "$build" --target "$@" >/dev/null
  else
    cmake --preset release >/dev/null
    cmake --build --preset release --target "$@" >/dev/null
    build=$(pwd)/build/release
  fi
}
