# Shared by the scripts: configure and build one build folder.
#   build_tree DIR [cmake options...]    (set BUILD_TARGET to build one target only)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# TOLVEKOS_JOBS caps the parallel jobs (several builds sharing one machine).
jobs=${TOLVEKOS_JOBS:-$(nproc)}

build_tree() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" --parallel "$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
}
