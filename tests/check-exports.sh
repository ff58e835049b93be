#!/bin/sh
# Fails if libpelora exports anything but the members of its public classes (and their vtables
# and type information): everything else must stay hidden.
set -eu
lib=$1
unexpected=$(nm -DC --defined-only "$lib" | cut -d' ' -f3- |
  grep -Ev '^((vtable|typeinfo|typeinfo name) for )?(CBufferManager|CPlrEvent|CriticalSection|CPeloraTime|CLinkedList|CListElement)(::|$)' || true)
if [ -n "$unexpected" ]; then
  printf 'unexpected exports:\n%s\n' "$unexpected" >&2
  exit 1
fi
count=$(nm -DC --defined-only "$lib" | wc -l)
[ "$count" -gt 0 ] || { echo "no exports at all in $lib" >&2; exit 1; }
echo "$count exports, all of the public classes"
