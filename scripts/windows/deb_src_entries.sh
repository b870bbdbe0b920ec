#!/bin/sh
# Prints deb-src entries (deb822) for the binary entries of the machine's apt
# sources whose suite is SUITE or one of its updates (SUITE-updates,
# SUITE-security, ...): the same mirrors, suites, components and keys, so
# `apt-get source` fetches the sources of what the machine installs.
#   deb_src_entries.sh SUITE
set -eu
SUITE=$1
{
  # One-line style: deb [options] URI SUITE COMPONENT...
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' "$f" | awk -v suite="$SUITE" '
      $1 != "deb" { next }
      {
        i = 2; opts = ""
        if ($i ~ /^\[/) {
          while ($i !~ /\]$/) { opts = opts " " $i; i++ }
          opts = opts " " $i; i++
        }
        uri = $i; s = $(i + 1)
        if (s != suite && index(s, suite "-") != 1) next
        comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps " " $j
        signed = ""
        if (match(opts, /signed-by=[^] ]*/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        print "Types: deb-src"; print "URIs: " uri; print "Suites: " s; print "Components:" comps
        if (signed != "") print "Signed-By: " signed
        print ""
      }'
  done
  # deb822 style: paragraphs of Field: value.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in */azure-discovery-deb-src.sources) continue ;; esac
    grep -v '^[[:space:]]*#' "$f" | awk -v suite="$SUITE" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; suites = ""; enabled = "yes"; keep = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          else if ($i ~ /^Suites:/) suites = $i
          else if ($i ~ /^Enabled:/) enabled = $i
          else keep = keep $i "\n"
        }
        if (types !~ /[: ]deb( |$)/ || enabled ~ /no/) next
        n = split(suites, s, /[ \t]+/); mine = ""
        for (j = 2; j <= n; j++)
          if (s[j] == suite || index(s[j], suite "-") == 1) mine = mine " " s[j]
        if (mine == "") next
        printf "Types: deb-src\nSuites:%s\n%s\n", mine, keep
      }'
  done
}
