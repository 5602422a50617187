#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Runs apt only for
# packages that are missing, so a prepared machine is left alone.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtbb-dev
  python3-onnx python3-numpy libonnx-testdata
  clang-19 libclang-rt-19-dev
  ca-certificates curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    sudo=sudo
  else
    sudo=
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

here=$(cd "$(dirname "$0")" && pwd)
if [[ -x "$here/fetch_host.sh" ]]; then
  "$here/fetch_host.sh"
fi
