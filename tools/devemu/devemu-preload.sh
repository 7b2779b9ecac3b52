#!/usr/bin/env bash
# Prints the LD_PRELOAD value that runs PROGRAM on the device emulation
# layer: the layer alone, or, when PROGRAM is an AddressSanitizer build, the
# sanitizer runtime first (it refuses to start behind another library).
#
# Usage: devemu-preload.sh PROGRAM [LAYER]
#   LAYER defaults to tools/devemu/librcpd_devemu.so in PROGRAM's build tree.
#
#   LD_PRELOAD=$(tools/devemu/devemu-preload.sh build/rcpd) build/rcpd -s ...
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PROGRAM [LAYER]" >&2
  exit 2
fi
program=$1
layer=${2:-$(dirname "$program")/tools/devemu/librcpd_devemu.so}
if [ ! -e "$layer" ]; then
  echo "$0: no emulation layer at $layer" >&2
  exit 1
fi
layer=$(realpath "$layer")

if readelf -d "$program" 2>/dev/null | grep -q 'NEEDED.*libasan'; then
  runtime=$("${CXX:-g++}" -print-file-name=libasan.so)
  echo "$(realpath "$runtime"):$layer"
else
  echo "$layer"
fi
