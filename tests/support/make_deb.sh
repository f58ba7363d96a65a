#!/usr/bin/env bash
# Makes the product's .deb from a build directory as a release does (`cpack -G DEB`) and leaves
# the main package (not a -dbgsym one) at OUT_DIR/tarnwick.deb, for the container tests.
#   make_deb.sh BUILD_DIR OUT_DIR
set -euo pipefail
[[ $# -eq 2 ]] || {
  echo "usage: make_deb.sh BUILD_DIR OUT_DIR" >&2
  exit 2
}
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out/cpack"
if ! (cd "$build" && cpack -G DEB -B "$out/cpack") >"$out/cpack.log" 2>&1; then
  tail -n 30 "$out/cpack.log" >&2
  exit 1
fi
name=$(sed -n 's/^set(CPACK_PACKAGE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
shopt -s nullglob
debs=("$out/cpack/${name}_"*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
  echo "make_deb.sh: expected one ${name}_*.deb in $out/cpack, found ${#debs[@]}" >&2
  exit 1
fi
mv "${debs[0]}" "$out/tarnwick.deb"
rm -rf "$out/cpack/_CPack_Packages"
echo "make_deb.sh: $(dpkg-deb -f "$out/tarnwick.deb" Package Version | tr '\n' ' ')at $out/tarnwick.deb"
