#!/usr/bin/env bash
# The Debian packages of debian-packages.txt, for `make test`, .ci/run, CMake and the README:
#   debian-packages.sh list [ci]     the packages `make test` needs (with "ci": all of them)
#   debian-packages.sh missing [ci]  those of them that are not installed (none off Debian)
#   debian-packages.sh install [ci]  installs the missing ones with apt-get (through sudo when not
#                                    root); MIRTO_NO_INSTALL=1 only names them; exit 1 when they
#                                    cannot be installed, with the one command to run
#   debian-packages.sh table         the README's table, in Markdown
# MIRTO_BUILD_DIR: a build directory configured before, configured again after an install so that
# it finds what came. MIRTO_PACKAGE_LIST: another list than debian-packages.txt (for its tests).
set -euo pipefail
list_file="${MIRTO_PACKAGE_LIST:-$(cd "$(dirname "$0")/.." && pwd)/debian-packages.txt}"

# "package for text" lines, comments and empty lines left out.
entries() { grep -v '^[[:space:]]*\(#\|$\)' "$list_file"; }

packages() {
  local scope="${1:-test}"
  entries | while read -r name used_by _; do
    if [ "$scope" = ci ] || [ "$used_by" = test ]; then echo "$name"; fi
  done
}

missing() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  local wanted installed
  wanted="$(packages "${1:-test}")"
  # One query for all: a package dpkg has never heard of is missing too.
  # shellcheck disable=SC2086
  installed="$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' $wanted 2>/dev/null |
               sed -n 's/^installed //p' | sed 's/:.*//')" || true
  comm -23 <(sort -u <<<"$wanted") <(sort -u <<<"$installed")
}

install() {
  local need
  mapfile -t need < <(missing "${1:-test}")
  [ ${#need[@]} -eq 0 ] && return 0
  echo "Debian packages missing: ${need[*]}"
  local command="apt-get install -y ${need[*]}"
  if [ "${MIRTO_NO_INSTALL:-}" = 1 ]; then
    echo "MIRTO_NO_INSTALL=1: not installing them; the parts that need them are left out."
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Cannot install them without root. Run as root, then again:" >&2
      echo "  $command" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "Installing them: ${sudo[*]} $command"
  if ! { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
         "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive $command; }; then
    echo "Installing failed. Run this, then again:" >&2
    echo "  sudo $command" >&2
    return 1
  fi
  if [ -n "${MIRTO_BUILD_DIR:-}" ] && [ -f "$MIRTO_BUILD_DIR/CMakeCache.txt" ]; then
    cmake "$MIRTO_BUILD_DIR" >/dev/null
  fi
}

table() {
  echo "| package (Debian) | what it is for | needed by |"
  echo "|---|---|---|"
  entries | while read -r name used_by text; do
    if [ "$used_by" = test ]; then used_by='`make test`'; else used_by='CI (`.ci/extra`)'; fi
    echo "| \`$name\` | $text | $used_by |"
  done
}

case "${1:-}" in
  list) packages "${2:-test}" ;;
  missing) missing "${2:-test}" ;;
  install) install "${2:-test}" ;;
  table) table ;;
  *) echo "usage: $0 list|missing|install [ci] | table" >&2; exit 2 ;;
esac
