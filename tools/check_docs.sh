#!/usr/bin/env bash
# The documentation's links hold: every relative link of README.md and
# docs/*.md leads to a file of the repository, and every #anchor to a heading
# of its page. Every code fence starts at column 0 and is closed, so that the
# headings after it render as headings.
set -euo pipefail
cd "$(dirname "$0")/.."

# The anchors of a page's headings, one a line, made as GitHub makes them:
# lower case, punctuation dropped, spaces as hyphens, repeats numbered.
anchors() {
  awk '
    /^```/ { fence = !fence; next }
    fence { next }
    /^#+ / {
      h = $0
      sub(/^#+ +/, "", h)
      h = tolower(h)
      gsub(/[^a-z0-9 _-]/, "", h)
      gsub(/ /, "-", h)
      n = seen[h]++
      print (n ? h "-" n : h)
    }' "$1"
}

# "LINE TARGET" for each inline link or picture outside code.
links() {
  awk '
    /^```/ { fence = !fence; next }
    fence { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^) ]+\)/)) {
        print NR " " substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

bad=0
for page in README.md docs/*.md; do
  if grep -n '^[[:space:]]\+```' "$page"; then
    echo "$page: a code fence that does not start at column 0"
    bad=1
  fi
  if (($(grep -c '^```' "$page" || true) % 2)); then
    echo "$page: a code fence is never closed"
    bad=1
  fi
  dir=$(dirname "$page")
  while read -r line target; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    path=${target%%#*}
    anchor=""
    [[ $target == *"#"* ]] && anchor=${target#*#}
    dest=$page
    [[ -n $path ]] && dest=$dir/$path
    if [[ ! -e $dest ]]; then
      echo "$page:$line: $target: no such file"
      bad=1
    elif [[ -n $anchor && $dest == *.md ]] && ! anchors "$dest" | grep -qxF -- "$anchor"; then
      echo "$page:$line: $target: no heading for #$anchor in $dest"
      bad=1
    fi
  done < <(links "$page")
done
if ((bad)); then exit 1; fi
echo "every link of the documentation resolves"
