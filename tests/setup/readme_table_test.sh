#!/usr/bin/env bash
# The README's table of Debian packages is debian-packages.txt's, as tools/debian-packages.sh
# writes it: one list for `make test`, .ci/run and the reader.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
in_readme="$(sed -n '/^<!-- debian-packages.txt: begin -->$/,/^<!-- debian-packages.txt: end -->$/p' "$source_dir/README.md" |
             sed '1d;$d')"
expected="$(bash "$source_dir/tools/debian-packages.sh" table)"
if [ "$in_readme" != "$expected" ]; then
  echo "README.md's package table differs from debian-packages.txt; put this between its markers:" >&2
  echo "$expected" >&2
  diff <(echo "$in_readme") <(echo "$expected") >&2 || true
  exit 1
fi
echo "ok: $(grep -c '^| `' <<<"$expected") packages"
