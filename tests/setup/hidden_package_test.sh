#!/usr/bin/env bash
# A machine without toml++ (hidden here with -DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON): the
# configure goes through and says what mirtod needs; nothing of mirtod or of its tests is left in
# the build, so nothing fails to compile; the suite holds one failing test named after the
# package, which says how to install it. With MIRTO_NO_INSTALL=1 the set-up names what is missing
# and installs nothing.
#   hidden_package_test.sh CMAKE GENERATOR WORK_DIR
set -euo pipefail
cmake_command="$1" generator="$2" work="$3"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
build="$work/build"
"$cmake_command" -S "$source_dir" -B "$build" -G "$generator" -DMIRTO_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the configure stopped"; }
grep -q "mirtod is left out; it needs the Debian packages: libtomlplusplus-dev" "$work/configure.log" ||
  { cat "$work/configure.log"; fail "the configure does not say what mirtod needs"; }

# Nothing built from apps/mirtod or tests/mirtod, nor a test that would run mirtod.
if [ "$generator" = Ninja ]; then
  commands="$(cd "$build" && ninja -t commands all)"
  if grep -E 'apps/mirtod/|tests/mirtod/' <<<"$commands" | head -3 | grep .; then
    fail "a skipped part is still compiled"
  fi
  (cd "$build" && ninja -n all >/dev/null) || fail "the build graph is not whole"
fi
tests="$(cd "$build" && ctest -N)"
if grep -E 'Test +#[0-9]+: mirtod_' <<<"$tests" | grep .; then fail "mirtod's service tests are still listed"; fi

missing="$(grep -Eo 'missing_packages_install_[^ ]+' <<<"$tests" || true)"
[ "$(grep -c . <<<"$missing")" -eq 1 ] || { echo "$tests"; fail "not one test named after what to install"; }
[[ "$missing" == *_libtomlplusplus-dev* || "$missing" == *install_libtomlplusplus-dev* ]] ||
  fail "the failing test does not name libtomlplusplus-dev: $missing"
if (cd "$build" && ctest -R "^$missing\$" --output-on-failure >"$work/ctest.log" 2>&1); then
  fail "$missing passed"
fi
grep -q "sudo apt-get install .*libtomlplusplus-dev" "$work/ctest.log" ||
  { cat "$work/ctest.log"; fail "the failing test does not say what to run"; }

# The set-up's part: MIRTO_NO_INSTALL=1 names a missing package and installs nothing.
printf 'cmake test the build\nmirto-no-such-package test a package no machine has\n' >"$work/packages.txt"
out="$(MIRTO_NO_INSTALL=1 MIRTO_PACKAGE_LIST="$work/packages.txt" bash "$source_dir/tools/debian-packages.sh" install)" ||
  fail "MIRTO_NO_INSTALL=1 stopped the set-up"
if command -v dpkg-query >/dev/null; then
  grep -q "missing: mirto-no-such-package" <<<"$out" || fail "the set-up does not name the missing package: $out"
  grep -q "MIRTO_NO_INSTALL=1: not installing" <<<"$out" || fail "the set-up does not say it skips: $out"
fi
rm -rf "$work"
echo "ok: $missing"
