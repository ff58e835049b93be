#!/bin/sh
# Builds and runs the consumer against an installed copy, taking every flag from pelora.pc.
# Usage: [CXXFLAGS=...] pkg-config-build.sh PREFIX CXX SOURCE OUTPUT [EMULATOR ARG...]
set -eu
prefix=$1 cxx=$2 source=$3 output=$4
shift 4
libdir=$(find "$prefix" -name pelora.pc -path '*pkgconfig*' -exec dirname {} \; | head -n 1)
[ -n "$libdir" ] || { echo "pelora.pc not installed under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH="$libdir"
# The .pc file names the prefix it was configured for; point it at the staged copy.
flags=$(pkg-config --define-variable=prefix="$prefix" --cflags --libs pelora)
# shellcheck disable=SC2086
"$cxx" -std=c++17 ${CXXFLAGS:-} -o "$output" "$source" $flags
LD_LIBRARY_PATH="$(pkg-config --define-variable=prefix="$prefix" --variable=libdir pelora)" "$@" "$output"
