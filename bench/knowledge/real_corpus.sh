#!/usr/bin/env bash
# Runs the knowledge search and import benchmarks on a corpus a user has: this
# machine's manual pages (rendered to text) and the text files of /usr/share/doc,
# 1,500 / 6,000 / 24,000 files, beside the benchmarks' own floors and rivals.
#
#   bench/knowledge/real_corpus.sh [build dir, default build/rel] [corpus dir] [files, default 24000]
#
# The build dir needs knowledge_search_bench and knowledge_capture_bench (a release
# tree configured with -DKESTRUNE_BENCH=ON). The corpus is made once in the corpus dir
# (default a folder under the temporary folder, kept for the next run) and skipped
# with a note when the machine has neither manual pages nor /usr/share/doc. With fewer
# files asked (rendering 24,000 manual pages takes the better part of an hour), only
# the sizes the corpus holds are run.
set -euo pipefail

build=${1:-build/rel}
corpus=${2:-${TMPDIR:-/tmp}/kestrune-kb-corpus}
want=${3:-24000}
search_bench="$build/bench/knowledge/knowledge_search_bench"
import_bench="$build/bench/knowledge/knowledge_capture_bench"
for b in "$search_bench" "$import_bench"; do
  [[ -x $b ]] || { echo "missing $b: build it with -DKESTRUNE_BENCH=ON" >&2; exit 1; }
done

have_files() { find "$corpus" -type f 2>/dev/null | wc -l; }

if (( $(have_files) < want )); then
  mkdir -p "$corpus/man" "$corpus/doc"
  if [[ -d /usr/share/man ]] && command -v man >/dev/null; then
    echo "rendering manual pages into $corpus/man" >&2
    n=0
    while IFS= read -r -d '' page; do
      (( n < want )) || break
      out="$corpus/man/$(printf '%06d' "$n")-$(basename "$page" .gz).txt"
      # A few translated pages send troff into a loop that never ends: each page gets a minute.
      if MANWIDTH=80 timeout 60 man -l "$page" 2>/dev/null | col -bx > "$out" && [[ -s $out ]]; then
        n=$((n + 1))
      else
        rm -f "$out"
      fi
    done < <(find /usr/share/man -path '*/man[1-8]/*' -type f -print0 | sort -z)
  fi
  if [[ -d /usr/share/doc ]]; then
    echo "collecting /usr/share/doc text into $corpus/doc" >&2
    n=0
    while IFS= read -r -d '' f; do
      (( $(have_files) < want )) || break
      out="$corpus/doc/$(printf '%06d' "$n").txt"
      case $f in
        *.gz) zcat -- "$f" 2>/dev/null > "$out" || true ;;
        *) cp -- "$f" "$out" ;;
      esac
      # Text only: a file with NUL bytes or empty is dropped.
      if [[ -s $out ]] && ! grep -qP '\x00' "$out" 2>/dev/null; then n=$((n + 1)); else rm -f "$out"; fi
    done < <(find /usr/share/doc -type f \( -name '*.gz' -o -name 'copyright' -o -name '*.txt' -o -name 'README*' -o -name 'NEWS*' -o -name 'changelog*' \) -print0 | sort -z)
  fi
fi

files=$(have_files)
if (( files == 0 )); then
  echo "no real corpus on this machine (no manual pages, no /usr/share/doc): nothing run" >&2
  exit 0
fi
echo "corpus: $files files, $(du -sh "$corpus" | cut -f1) in $corpus" >&2
export KESTRUNE_KB_CORPUS=$corpus

# One size per process, so that each peak resident size is its own.
for size in 1 16; do
  (( size * 1500 <= files )) || { echo "skipping search size $size: $files files" >&2; continue; }
  "$search_bench" --benchmark_filter="BM_SearchScale/$size/" --benchmark_counters_tabular=true
done
for n in 1500 6000; do
  (( n <= files )) || { echo "skipping import of $n: $files files" >&2; continue; }
  "$import_bench" --benchmark_filter="BM_ImportFiles/$n/" --benchmark_counters_tabular=true
done
