#!/usr/bin/env bash
# Fetches the ONNX Runtime 1.30.0 host library once into a cache outside the
# build tree. The Linux x86-64 build ships inside the npm package
# onnxruntime-node; we take only libonnxruntime.so.1 from it (the library needs
# nothing but the C/C++ runtime of the system).
#
#   tools/fetch_host.sh          cache under ${TARNEL_HOST_CACHE:-$HOME/.cache/tarnel}
#
# The tarball must match both the integrity the registry publishes and the one
# pinned here, and the extracted library the pinned sha256. A second run with
# the cache complete does nothing.
set -euo pipefail

version=1.30.0
pinned_integrity="sha512-twhs1C2C/BFkz1yc5OY0KIU2GUq6DURO7hD4bx5Q2Qy3nAMJwRXW8xU3NVczE29VA9lolLOYepoD8fjTGOfIqw=="
pinned_lib_sha256="ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23"
registry=${TARNEL_NPM_REGISTRY:-https://registry.npmjs.org}
python=/usr/bin/python3

cache_root=${TARNEL_HOST_CACHE:-$HOME/.cache/tarnel}
dest="$cache_root/onnxruntime-node-$version"
lib_name=libonnxruntime.so.1
member="package/bin/napi-v6/linux/x64/$lib_name"

if [[ -f "$dest/.complete" && -f "$dest/$lib_name" ]]; then
  exit 0
fi

fail() { echo "fetch_host: $*" >&2; exit 1; }
command -v curl >/dev/null || fail "curl is missing (tools/setup.sh installs it)"
[[ -x $python ]] || fail "$python is missing (tools/setup.sh installs it)"

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

curl_get() { curl --fail --location --silent --show-error --retry 3 --retry-delay 2 -o "$2" "$1"; }

echo "fetch_host: reading the registry entry of onnxruntime-node@$version"
curl_get "$registry/onnxruntime-node/$version" "$work/meta.json"
read -r published_integrity tarball_url < <("$python" -c '
import json, sys
dist = json.load(open(sys.argv[1]))["dist"]
print(dist["integrity"], dist["tarball"])' "$work/meta.json")

[[ $published_integrity == "$pinned_integrity" ]] ||
  fail "the registry publishes integrity $published_integrity, the script pins $pinned_integrity"

echo "fetch_host: downloading $tarball_url"
curl_get "$tarball_url" "$work/package.tgz"
actual_integrity="sha512-$("$python" -c '
import base64, hashlib, sys
h = hashlib.sha512()
with open(sys.argv[1], "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        h.update(block)
print(base64.b64encode(h.digest()).decode())' "$work/package.tgz")"
[[ $actual_integrity == "$pinned_integrity" ]] ||
  fail "the downloaded tarball has integrity $actual_integrity, expected $pinned_integrity"

mkdir "$work/x"
tar -xzf "$work/package.tgz" -C "$work/x" "$member"
lib_sha256=$(sha256sum "$work/x/$member" | cut -d' ' -f1)
[[ $lib_sha256 == "$pinned_lib_sha256" ]] ||
  fail "the extracted $lib_name has sha256 $lib_sha256, expected $pinned_lib_sha256"

# Assemble the finished cache next to its final place and rename it in, so a
# concurrent or interrupted run never leaves a half-filled directory behind.
stage="$work/stage"
mkdir "$stage"
mv "$work/x/$member" "$stage/$lib_name"
chmod 0755 "$stage/$lib_name"
printf '%s\n' "$pinned_integrity" > "$stage/.complete"
chmod 0755 "$stage"
if [[ -f "$dest/.complete" && -f "$dest/$lib_name" ]]; then
  echo "fetch_host: another run filled $dest meanwhile"
  exit 0
fi
rm -rf "$dest"
mv -T "$stage" "$dest" || [[ -f "$dest/.complete" ]] || fail "could not move the cache into $dest"
echo "fetch_host: host library ready at $dest/$lib_name"
