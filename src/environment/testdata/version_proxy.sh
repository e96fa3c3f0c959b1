#!/bin/sh
# Behaves as a toolchain manager's proxy does (rustup's, pyenv's shims, asdf's, mise's):
# the toolchain named by an override variable wins, then a toolchain file found from
# the working directory upward (both the kernel's idea of it and $PWD, as the shell
# shims read), else the default one of the toolchain store, else its own answer. A
# toolchain with a path runs that path's program.
tool=$(basename "$0")
pick() {  # the value of `path = "..."` in a rust-toolchain.toml
  sed -n 's/^[[:space:]]*path[[:space:]]*=[[:space:]]*"\(.*\)"[[:space:]]*$/\1/p' "$1" | head -n 1
}
find_up() {
  d=$1
  while [ -n "$d" ]; do
    if [ -f "$d/rust-toolchain.toml" ]; then pick "$d/rust-toolchain.toml"; return; fi
    [ "$d" = / ] && return
    d=$(dirname "$d")
  done
}
chosen=${RUSTUP_TOOLCHAIN:-}
[ -z "$chosen" ] && chosen=$(find_up "$(pwd -P)")
[ -z "$chosen" ] && [ -n "${PWD:-}" ] && chosen=$(find_up "$PWD")
case $chosen in
  /*) exec "$chosen/bin/$tool" "$@" ;;
esac
if [ -n "${RUSTUP_HOME:-}" ] && [ -x "$RUSTUP_HOME/toolchains/default/bin/$tool" ]; then
  exec "$RUSTUP_HOME/toolchains/default/bin/$tool" "$@"
fi
echo "$tool 1.0.0 (stand-in default)"
