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
#   OUTDIR/pairs                                    "origin.rpm target.rpm" lines
#   OUTDIR/pairs-rebuilt                            "origin.rpm rebuilt.rpm" lines
# Later calls with the same arguments and script find the stamp and return at once.
#   make_debian_pair.sh OUTDIR SERVED_LAYOUT [COUNT [JOBS [MAXKB]]]
set -euo pipefail
out=${1:?usage: make_debian_pair.sh OUTDIR SERVED_LAYOUT [COUNT [JOBS [MAXKB]]]}
layout=${2:?usage: make_debian_pair.sh OUTDIR SERVED_LAYOUT [COUNT [JOBS [MAXKB]]]}
count=${3:-1000}
jobs=${4:-3}
maxkb=${5:-20000}
flipper=$(cd "$(dirname "$0")" && pwd)/flip_build_ids.py
stamp="$(cat "$0" "$layout" "$flipper" | sha256sum | cut -c1-16)-$count-$maxkb"
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then exit 0; fi
# The downloads survive a rebuild; everything else is made anew.
find "$out" -mindepth 1 -maxdepth 1 ! -name debs -exec rm -rf {} +
mkdir -p "$out/debs" "$out/work"
work=$out/work

# The candidates: one line per package name, "name installed-kb".
apt-cache dumpavail | awk -v RS= -F'\n' -v maxkb="$maxkb" '{
    p = ""; a = ""; s = 0; sec = ""
    for (k = 1; k <= NF; k++) {
      if ($k ~ /^Package: /) p = substr($k, 10)
      else if ($k ~ /^Architecture: /) a = substr($k, 15)
      else if ($k ~ /^Installed-Size: /) s = substr($k, 17) + 0
      else if ($k ~ /^Section: /) sec = substr($k, 10)
    }
    if (a == "amd64" && p ~ /^lib/ && sec ~ /libs$/ && s <= maxkb &&
        p !~ /-(dev|dbg|doc|bin|common|data|tools|utils)$/) print p
  }' | sort -u >"$work/candidates"
total=$(wc -l <"$work/candidates")
[ "$total" -ge "$count" ] || { echo "only $total candidates for $count packages" >&2; exit 1; }
awk -v step="$(( total / count ))" -v n="$count" 'NR % step == 1 && k < n { print; k++ }' \
  "$work/candidates" >"$work/names"

# apt-get download stops a batch at the first name it cannot fetch; the names come from its own
# lists, so that only happens on a network failure.
( cd "$out/debs"
  missing=()
  while read -r name; do
    compgen -G "${name}_*.deb" >/dev/null || missing+=("$name")
  done <"$work/names"
  if [ "${#missing[@]}" -gt 0 ]; then
    printf '%s\n' "${missing[@]}" | xargs -n 100 apt-get download -q >/dev/null
  fi )

# wrap_one DEB SIDE WORK: one RPM of the deb's payload; release 1 (origin) or 2 (target, rebuilt).
wrap_one() {
  local deb=$1 side=$2 work=$3 name version release top rebuild=
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  version=${version#*:}
  version=${version%-*}
  version=$(printf '%s' "$version" | tr -c 'A-Za-z0-9._+~\n' '.')
  release=1; [ "$side" != origin ] && release=2
  [ "$side" = rebuilt ] && rebuild="python3 $FLIPPER %{buildroot} >/dev/null"
  top=$work/top-$side-$name
  mkdir -p "$top"
  cat >"$top/$name.spec" <<SPEC
%define _build_id_links none
%define debug_package %{nil}
%define __os_install_post %{nil}
%define __arch_install_post %{nil}
%define _binary_payload w3.zstdio
Name:           $name
Version:        $version
Release:        $release
Summary:        $name as Debian ships it
License:        see /usr/share/doc

%description
The payload of $(basename "$deb"), unchanged.

%install
dpkg-deb -x $deb %{buildroot}
$rebuild

%files
/*
SPEC
  rpmbuild -bb --nodeps --define "_topdir $top" --define "_rpmdir $work/rpms/$side" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" "$top/$name.spec" >"$top.log" 2>&1 \
    || { cat "$top.log" >&2; exit 1; }
  rm -rf "$top" "$top.log"
}
export -f wrap_one
export FLIPPER=$flipper
sides="origin target rebuilt"

for side in $sides; do mkdir -p "$work/rpms/$side" "$work/specs/$side"; done
while read -r name; do
  for side in $sides; do
    printf '%s\n' "$(ls "$out/debs/${name}"_*.deb | head -n 1) $side"
  done
done <"$work/names" | xargs -P "$jobs" -L 1 bash -c 'wrap_one "$2" "$3" "$1"' _ "$work" 2>&1 >/dev/null \
  | sed 's/^/wrap: /' >&2 || true
for side in $sides; do
  [ "$(ls "$work/rpms/$side" | wc -l)" -eq "$count" ] || { echo "not every package was wrapped" >&2; exit 1; }
done

for side in $sides; do
  { echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<comps><group><id>debianlibs</id><name>debianlibs</name><description>Debian libraries</description>'
    echo '<default>true</default><uservisible>true</uservisible><packagelist>'
    sed 's|.*|<packagereq type="mandatory">&</packagereq>|' "$work/names"
    echo '</packagelist></group></comps>'; } >"$work/specs/$side/comps.xml"
  "$layout" "$work/rpms/$side" "$work/specs/$side" "$out/served/$side" x86_64
done
o=$out/served/origin/x86_64/Packages
for rpm in "$o"/*.rpm; do
  echo "$rpm $(rpm -qp --qf '%{NAME}-%{VERSION}-2.%{ARCH}.rpm' "$rpm" 2>/dev/null)"
done >"$work/names-2"
while read -r rpm next; do echo "$rpm $out/served/target/x86_64/Packages/$next"; done <"$work/names-2" >"$out/pairs"
while read -r rpm next; do echo "$rpm $out/served/rebuilt/x86_64/Packages/$next"; done <"$work/names-2" \
  >"$out/pairs-rebuilt"
rm -rf "$work"
echo "$stamp" >"$out/.stamp"
