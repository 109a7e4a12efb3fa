#!/usr/bin/env bash
# Checks that the documentation stands on its own in a clone: every repository path that
# README.md, docs/, packaging/INSTALL.md and tools/*/README.md name exists in the checkout
# (as a tracked file or folder), and no document points outside the repository.
#   scripts/check-docs.sh [file.md ...]     the default list when no file is given
set -euo pipefail
cd "$(dirname "$0")/.."

docs=("$@")
if [ ${#docs[@]} -eq 0 ]; then
  docs=(README.md packaging/INSTALL.md)
  for f in docs/*.md tools/*/README.md; do [ -f "$f" ] && docs+=("$f"); done
fi

# What a clone holds: the tracked files and every folder above them (the working tree when
# this is not a git checkout).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tracked=$(git ls-files --cached)
else
  tracked=$(find . -path ./build -prune -o -path ./demo -prune -o -type f -print | sed 's|^\./||')
fi
known=$(printf '%s\n' "$tracked" | awk -F/ '{ p = ""; for (i = 1; i <= NF; i++) { p = p (i > 1 ? "/" : "") $i; print p } }' | sort -u)
exists() { grep -qxF "${1%/}" <<<"$known"; }

# Top-level folders and files whose names, at the start of a word, mean a repository path.
roots='src|tests|tools|scripts|packaging|docs|bench|fuzz|cmake|\.ci|README\.md|CMakeLists\.txt'

bad=0
for doc in "${docs[@]}"; do
  [ -f "$doc" ] || { echo "check-docs: $doc: no such document"; bad=1; continue; }
  # Paths relative to the document in Markdown links.
  while IFS= read -r target; do
    case "$target" in http://* | https://* | mailto:* | \#*) continue ;; esac
    path=$(realpath -m --relative-to=. "$(dirname "$doc")/${target%%#*}")
    case "$path" in ../* | /*) echo "$doc: link '$target' points outside the repository"; bad=1; continue ;; esac
    exists "$path" || { echo "$doc: link '$target' names '$path', which the repository does not hold"; bad=1; }
  done < <(grep -oE '\]\([^) ]+\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/' | sort -u)
  # Paths written in the text: a word that starts with a top-level name, or leaves the tree.
  while IFS= read -r word; do
    case "$word" in ../*) echo "$doc: '$word' points outside the repository"; bad=1; continue ;; esac
    # Placeholders and alternatives (<target>, *, {a,b}, ...) end the checked part.
    path=$(sed -E 's/[<*{…].*$//; s/\.\.\..*$//' <<<"$word")
    [[ "$path" == */* || "$path" =~ ^($roots)$ ]] || continue
    [[ "$word" != "$path" ]] && path=${path%/*}
    exists "$path" || { echo "$doc: names '$word', which the repository does not hold"; bad=1; }
  done < <(grep -oE "(^|[][ \`(\"'|,;])(\.\./|($roots)(/|[ \`),.;:'\"]|$))[^] \`()\"',;|]*" "$doc" |
    sed -E "s/^[][ \`(\"'|,;]//; s/[.:]+$//" | sort -u)
done
[ "$bad" -eq 0 ] && echo "check-docs: every repository path named in ${#docs[@]} documents exists"
exit "$bad"
