#!/usr/bin/env bash
# Checks scripts/install-deps.sh as a clean machine meets it: a copy of the script in a
# folder of its own, on a PATH where no Debian package is installed, no node is found,
# and apt-get, sudo and npm only write down what they were asked. `run` (what `make
# run` installs) must ask for the program's list and nothing of the tests' list, and
# no npm package but the front end's own; the full install must ask for both lists
# and the test servers. The two lists must not share a package.
set -euo pipefail

script="$(cd "$(dirname "$0")" && pwd)/install-deps.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
complain() {
  echo "check-install-deps: $*" >&2
  fail=1
}

mapfile -t run_list < <(bash "$script" --list run)
mapfile -t test_list < <(bash "$script" --list test)
[ ${#run_list[@]} -gt 0 ] || complain "the run list is empty"
[ ${#test_list[@]} -gt 0 ] || complain "the test list is empty"
dups="$(printf '%s\n' "${run_list[@]}" "${test_list[@]}" | sort | uniq -d)"
[ -z "$dups" ] || complain "in both lists, or twice in one: $dups"

# The tools the script itself runs, and stubs for what would change the machine.
bin="$work/bin"
mkdir -p "$bin"
for tool in bash cat grep cmp cp mkdir id dirname env; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
exit 1
EOF
cat >"$bin/sudo" <<'EOF'
#!/bin/bash
exec "$@"
EOF
cat >"$bin/apt-get" <<'EOF'
#!/bin/bash
[ "$1" = install ] && printf '%s\n' "$@" | grep -v '^-' | grep -v '^install$' >>"$RECORD/apt"
exit 0
EOF
cat >"$bin/npm" <<'EOF'
#!/bin/bash
echo "$*" >>"$RECORD/npm"
exit 0
EOF
chmod +x "$bin"/dpkg-query "$bin"/sudo "$bin"/apt-get "$bin"/npm

# Runs a copy of the script for the scope in a tree of its own; what it asked for
# goes to $work/<scope>.
install_as() {
  local scope=$1 tree="$work/tree-$1"
  mkdir -p "$tree/scripts" "$tree/frontend" "$work/$scope"
  cp "$script" "$tree/scripts/install-deps.sh"
  echo '{}' >"$tree/frontend/package-lock.json"
  : >"$work/$scope/apt"
  : >"$work/$scope/npm"
  # The copy's own node_modules appears only when npm ci runs; the stub makes none.
  mkdir -p "$tree/frontend/node_modules"
  env -i PATH="$bin" HOME="$work" RECORD="$work/$scope" bash "$tree/scripts/install-deps.sh" \
    ${scope/test/} 2>"$work/$scope/log" || complain "install-deps.sh $scope failed: $(cat "$work/$scope/log")"
}
install_as run
install_as test

asked_run="$(sort -u "$work/run/apt")"
want_run="$(printf '%s\n' "${run_list[@]}" nodejs npm | sort -u)"
[ "$asked_run" = "$want_run" ] ||
  complain "make run asked for other packages than its list:
$(diff <(echo "$want_run") <(echo "$asked_run") || true)"
for p in "${test_list[@]}"; do
  grep -qx "$p" "$work/run/apt" && complain "make run installs the test-only package $p"
done
grep -v '^ci ' "$work/run/npm" | grep -q . && complain "make run installs npm packages beyond the front end's: $(cat "$work/run/npm")"
grep -q '^ci ' "$work/run/npm" || complain "make run does not install the front end's npm packages"

asked_test="$(sort -u "$work/test/apt")"
want_test="$(printf '%s\n' "${run_list[@]}" "${test_list[@]}" nodejs npm | sort -u)"
[ "$asked_test" = "$want_test" ] ||
  complain "make test asked for other packages than both lists:
$(diff <(echo "$want_test") <(echo "$asked_test") || true)"
for server in @modelcontextprotocol/server-everything @modelcontextprotocol/conformance typescript-language-server pyright; do
  grep -q "install .*$server@" "$work/test/npm" || complain "make test does not install $server"
done

[ "$fail" = 0 ] && echo "check-install-deps: ${#run_list[@]} packages to run, ${#test_list[@]} more to test"
exit "$fail"
