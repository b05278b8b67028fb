#!/usr/bin/env bash
# Copies the source tree, without git data and build products, to a new
# temporary directory and prints its path. Installing from the copy never
# links object files left over from an earlier build against other headers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
copy=$(mktemp -d)/tessivorn
mkdir -p "$copy"
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$copy"
echo "$copy"
