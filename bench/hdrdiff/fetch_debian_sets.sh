#!/usr/bin/env bash
# Fetches the header sets of hdrdiff_bench's Debian 12 -> 13 run into OUTDIR: for each set the
# .deb of both releases from deb.debian.org, through an apt configuration of its own per release
# below OUTDIR/apt-<suite> (the system's sources stay untouched), unpacked with `dpkg-deb -x`:
#   OUTDIR/trees/<set>/{12,13}        the two unpacked packages
#   OUTDIR/sets                       "<set> OLD=NEW" lines, the bench's PACKAGE arguments
# The sets: libssl-dev, libglib2.0-dev (Debian 13 ships those headers in libgio-2.0-dev) and
# libxml2-dev. Downloads survive a later call; a call finding every tree returns at once.
#   fetch_debian_sets.sh OUTDIR
set -euo pipefail
out=${1:?usage: fetch_debian_sets.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# "<set> <Debian 12 package> <Debian 13 package>"
sets=(
  "libssl-dev libssl-dev libssl-dev"
  "libglib2.0-dev libglib2.0-dev libgio-2.0-dev"
  "libxml2-dev libxml2-dev libxml2-dev"
)

apt_options() {  # SUITE: the options that make apt use OUTDIR/apt-SUITE only
  local dir=$out/apt-$1
  printf '%s\n' -o APT::Sandbox::User=root -o "Dir::Etc::sourcelist=$dir/sources.list" -o Dir::Etc::sourceparts=/nonexistent \
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o "Dir::State::status=$dir/status"
}

prepare_suite() {  # SUITE
  local dir=$out/apt-$1
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$out/debs/$1"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $1 main" \
    >"$dir/sources.list"
  : >>"$dir/status"  # no package counts as installed: the candidate is the release's own
  mapfile -t opts < <(apt_options "$1")
  if [ -z "$(ls "$dir/lists" | grep -v partial || true)" ]; then apt-get -q "${opts[@]}" update >/dev/null; fi
}

fetch() {  # SUITE PACKAGE: the deb's path
  local suite=$1 pkg=$2 deb
  mapfile -t opts < <(apt_options "$suite")
  deb=$(ls "$out/debs/$suite/${pkg}_"*.deb 2>/dev/null | head -1 || true)
  if [ -z "$deb" ]; then
    ( cd "$out/debs/$suite" && apt-get -q "${opts[@]}" download "$pkg" >/dev/null )
    deb=$(ls "$out/debs/$suite/${pkg}_"*.deb | head -1)
  fi
  echo "$deb"
}

: >"$out/sets.new"
prepared=
for row in "${sets[@]}"; do
  read -r name old new <<<"$row"
  tree=$out/trees/$name
  if [ ! -d "$tree/12" ] || [ ! -d "$tree/13" ]; then
    if [ -z "$prepared" ]; then prepare_suite bookworm; prepare_suite trixie; prepared=1; fi
    rm -rf "$tree"
    mkdir -p "$tree.part/12" "$tree.part/13"
    dpkg-deb -x "$(fetch bookworm "$old")" "$tree.part/12"
    dpkg-deb -x "$(fetch trixie "$new")" "$tree.part/13"
    mv "$tree.part" "$tree"
  fi
  echo "$name $tree/12=$tree/13" >>"$out/sets.new"
done
mv "$out/sets.new" "$out/sets"
cat "$out/sets"
