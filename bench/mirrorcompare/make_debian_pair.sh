#!/usr/bin/env bash
# Builds a release pair of real packages for the mirrorcompare benchmark's "release" set into
# OUTDIR: COUNT Debian library packages (amd64, section libs, names lib*, at most MAXKB installed,
# taken evenly from the name-sorted candidates) fetched with `apt-get download`, each wrapped as
# an RPM with its payload unchanged (zstd payload, rpm's own soname Provides and Requires). The
# target holds the same payloads under Release + 1; the rebuilt side holds them under Release + 1
# too, with every ELF file's GNU build-id changed (flip_build_ids.py), as a release where every
# package was rebuilt: no object is byte-identical, none differs in its ABI. Laid out as a mirror
# serves it:
#   OUTDIR/served/{origin,target,rebuilt}/x86_64    packages, metadata, comps group
#   OUTDIR/pairs                                    "origin.rpm target.rpm" lines, below OUTDIR
#   OUTDIR/pairs-rebuilt                            "origin.rpm rebuilt.rpm" lines, below OUTDIR
# Later calls with the same arguments and script find the stamp and return at once.
#   make_debian_pair.sh OUTDIR SERVED_LAYOUT [COUNT [JOBS [MAXKB]]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pairbuild.sh"
out=${1:?usage: make_debian_pair.sh OUTDIR SERVED_LAYOUT [COUNT [JOBS [MAXKB]]]}
layout=${2:?usage: make_debian_pair.sh OUTDIR SERVED_LAYOUT [COUNT [JOBS [MAXKB]]]}
count=${3:-1000}
jobs=${4:-3}
maxkb=${5:-20000}
flipper=$here/flip_build_ids.py
stamp="$(cat "$0" "$layout" "$flipper" "$here/pairbuild.sh" | sha256sum | cut -c1-16)-$count-$maxkb"
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then exit 0; fi
# The downloads survive a rebuild; everything else is made anew.
find "$out" -mindepth 1 -maxdepth 1 ! -name debs -exec rm -rf {} +
mkdir -p "$out/debs" "$out/work"
work=$out/work

# The candidates: the apt_fields lines of the libraries, taken evenly from the sorted names.
apt-cache dumpavail | apt_fields | library_rows "$maxkb" >"$work/candidates"
evenly "$count" "$work/candidates" >"$work/picked"
awk '{ print $1, $5 }' "$work/picked" | fetch_debs "$out/debs"
awk '{ print $1 }' "$work/picked" >"$work/names"

# wrap_one DEB SIDE WORK: one RPM of the deb's payload; release 1 (origin) or 2 (target, rebuilt).
wrap_one() {
  local release=1 rebuild=
  [ "$2" != origin ] && release=2
  [ "$2" = rebuilt ] && rebuild="python3 $FLIPPER %{buildroot} >/dev/null"
  wrap_deb "$1" "$(dpkg-deb -f "$1" Package)" "$release" "$2" "$3" "$rebuild"
}
export -f wrap_one wrap_deb
export FLIPPER=$flipper
sides="origin target rebuilt"

for side in $sides; do mkdir -p "$work/rpms/$side" "$work/specs/$side"; done
while read -r name _ _ _ version; do
  for side in $sides; do
    printf '%s\n' "$(deb_file "$out/debs" "$name" "$version") $side"
  done
done <"$work/picked" | xargs -P "$jobs" -L 1 bash -c 'wrap_one "$2" "$3" "$1"' _ "$work" 2>&1 >/dev/null \
  | sed 's/^/wrap: /' >&2 || true
for side in $sides; do
  [ "$(ls "$work/rpms/$side" | wc -l)" -eq "$count" ] || { echo "not every package was wrapped" >&2; exit 1; }
done

for side in $sides; do
  comps_xml debianlibs 'Debian libraries' <"$work/names" >"$work/specs/$side/comps.xml"
  "$layout" "$work/rpms/$side" "$work/specs/$side" "$out/served/$side" x86_64
done
pairs_by_name "$out/served/origin/x86_64/Packages" "$out/served/target/x86_64/Packages" "$out" >"$out/pairs"
pairs_by_name "$out/served/origin/x86_64/Packages" "$out/served/rebuilt/x86_64/Packages" "$out" >"$out/pairs-rebuilt"
rm -rf "$work"
echo "$stamp" >"$out/.stamp"
