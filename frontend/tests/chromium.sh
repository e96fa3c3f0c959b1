#!/bin/bash
# Chromium for browser.mjs: the browser named in KESTRUNE_CHROMIUM, with every
# --disable-features list it is given joined into one. Chromium honours only the last
# such switch, so the runner's own list would otherwise drop playwright's.
features=()
args=()
for a in "$@"; do
  case $a in
    --disable-features=*) features+=("${a#--disable-features=}") ;;
    *) args+=("$a") ;;
  esac
done
IFS=,
exec "${KESTRUNE_CHROMIUM:?the browser to start}" "${args[@]}" ${features[*]:+"--disable-features=${features[*]}"}
