#!/usr/bin/env bash
# Installs Debian packages. Idempotent and quiet when everything is already there.
#   install-deps.sh                    what the build, the tests and the demo need
#   install-deps.sh --runtime          what an image needs to run the installed wheels
#                                      (no compiler)
#   install-deps.sh --runtime --tasks  that, and what auto-annotation tasks need besides
set -euo pipefail

# Run time: the interpreter, venv (whose pip installs the wheels) and what the
# package imports.
runtime=(python3 python3-venv python3-grpcio python3-protobuf python3-psutil)
# Auto-annotation tasks: the ffmpeg and ffprobe programs, PyAV and shapely.
tasks=(ffmpeg python3-av python3-shapely)
# The build (the wheels included), the tests and the demo.
build=(
  cmake make g++ pkg-config git
  python3-dev pybind11-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  python3-pip python3-setuptools python3-wheel
  python3-pytest googletest libgtest-dev openssl
)

usage() { echo "usage: $0 [--runtime [--tasks]]" >&2; exit 2; }
mode=all
with_tasks=0
for arg in "$@"; do
  case "$arg" in
    --runtime) mode=runtime ;;
    --tasks) with_tasks=1 ;;
    *) usage ;;
  esac
done
# The full list already holds the tasks' packages: --tasks alone means nothing.
[ "$with_tasks" = 1 ] && [ "$mode" != runtime ] && usage

apt_options=(-y -qq)
if [ "$mode" = runtime ]; then
  packages=("${runtime[@]}")
  [ "$with_tasks" = 1 ] && packages+=("${tasks[@]}")
  # An image takes what the runner needs and nothing that is only suggested.
  apt_options+=(--no-install-recommends)
else
  packages=("${build[@]}" "${runtime[@]}" "${tasks[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install "${apt_options[@]}" "${missing[@]}" >/dev/null
fi
