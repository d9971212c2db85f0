#!/usr/bin/env bash
# Builds a pair of two real releases for the mirrorcompare benchmark's "real" set into OUTDIR:
# Debian 12 (the origin, from the system's apt) against Debian 13 (the target, from an apt
# configuration of its own below OUTDIR/apt; the system's sources stay untouched). Packages
# present in both releases, amd64: LIBS libraries picked as make_debian_pair.sh picks them, and
# DEVEL development packages lib*-dev (section libdevel) whose debs on both sides ship C headers
# below /usr/include, both taken evenly from the sorted names. Debian 13's t64 renames
# (libfoo1t64 for libfoo1) count as the same package. Each deb becomes an RPM of its payload
# unchanged, named as in Debian 12 (lib*-dev as lib*-devel), versioned as its own release has
# it. No package's two debs together pass PAIR_KB, and the whole download stays within
# BUDGET_KB. Laid out as a mirror serves it:
#   OUTDIR/served/{origin,target}/x86_64    packages, metadata, comps group of every package
#   OUTDIR/pairs                            "origin.rpm target.rpm" lines, below OUTDIR
# The downloads (OUTDIR/debs, Debian 13's lists in OUTDIR/apt) survive a rebuild; later calls
# with the same arguments and scripts find the stamp and return at once.
#   make_real_pair.sh OUTDIR SERVED_LAYOUT [LIBS [DEVEL [JOBS]]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pairbuild.sh"
usage='usage: make_real_pair.sh OUTDIR SERVED_LAYOUT [LIBS [DEVEL [JOBS]]]'
out=${1:?$usage}
layout=${2:?$usage}
libs=${3:-300}
devel=${4:-100}
jobs=${5:-3}
maxkb=20000     # a library's installed size, as the release pair bounds it
pair_kb=16000   # one package's two debs
budget_kb=1000000
stamp="$(cat "$0" "$layout" "$here/pairbuild.sh" | sha256sum | cut -c1-16)-$libs-$devel"
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then exit 0; fi
find "$out" -mindepth 1 -maxdepth 1 ! -name debs ! -name apt -exec rm -rf {} +
mkdir -p "$out/debs/origin" "$out/debs/target" "$out/apt/lists/partial" "$out/apt/cache/archives/partial" \
  "$out/work"
work=$out/work

# Debian 13 from the archive the system's Debian sources name.
echo 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main' \
  >"$out/apt/sources.list"
trixie=(-o "Dir::Etc::sourcelist=$out/apt/sources.list" -o Dir::Etc::sourceparts=/nonexistent
        -o "Dir::State::Lists=$out/apt/lists" -o "Dir::Cache=$out/apt/cache")
apt-get -q "${trixie[@]}" update >/dev/null
apt-cache dumpavail | apt_fields >"$work/old"
apt-cache "${trixie[@]}" dumpavail | apt_fields >"$work/new"

# "old fields… new fields…" (ten) for every Debian 12 package whose successor in Debian 13 bears
# its name, or its name with t64 appended; both debs together within pair_kb.
awk -v pair_kb="$pair_kb" 'NR == FNR { at[$1] = $0; next }
  { n = ($1 in at) ? $1 : (($1 "t64") in at) ? $1 "t64" : ""
    if (n == "") next
    split(at[n], f, " ")
    if (($4 + f[4]) / 1000 <= pair_kb) print $0, at[n] }' "$work/new" "$work/old" >"$work/both"

library_rows "$maxkb" <"$work/both" >"$work/lib-candidates"
evenly "$libs" "$work/lib-candidates" >"$work/libs"

# fetch_both LINES: the debs of both releases for the lines of `both` in file LINES.
fetch_both() {
  cat "$1" >>"$work/fetched"
  awk '{ print $1, $5 }' "$1" | fetch_debs "$out/debs/origin"
  awk '{ print $6, $10 }' "$1" | fetch_debs "$out/debs/target" "${trixie[@]}"
}

# has_headers OLD NEW: both debs ship a C header below /usr/include.
has_headers() {
  local deb
  for deb in "$@"; do
    # grep reads the whole listing: dpkg-deb fails on a pipe closed early.
    [ "$(dpkg-deb -c "$deb" | grep -Ec '^-.* \./usr/include/.+\.h$')" -gt 0 ] || return 1
  done
}

# The development packages: the candidates cut into DEVEL equal runs, each run giving its first
# package whose debs ship headers. Round r tries the r-th package of every run still open, so
# the downloads go in batches.
awk '$1 ~ /^lib.*-dev$/ && $2 == "libdevel"' "$work/both" >"$work/devel-candidates"
total=$(wc -l <"$work/devel-candidates")
[ "$total" -ge "$devel" ] || { echo "only $total development candidates for $devel packages" >&2; exit 1; }
step=$(( total / devel ))
mapfile -t candidates <"$work/devel-candidates"
declare -A taken=()
for (( r = 0; r < step && ${#taken[@]} < devel; r++ )); do
  : >"$work/try"
  for (( k = 0; k < devel; k++ )); do
    [ -n "${taken[$k]:-}" ] || echo "${candidates[k * step + r]}" >>"$work/try"
  done
  fetch_both "$work/try"
  for (( k = 0; k < devel; k++ )); do
    [ -z "${taken[$k]:-}" ] || continue
    read -r name _ _ _ version new _ _ _ new_version <<<"${candidates[k * step + r]}"
    if has_headers "$(deb_file "$out/debs/origin" "$name" "$version")" \
                   "$(deb_file "$out/debs/target" "$new" "$new_version")"; then
      taken[$k]=${candidates[k * step + r]}
    fi
  done
done
# A run none of whose packages ships headers (short runs, when DEVEL is large) takes the first
# such package no run took: those past the last run first, then the others in order.
if [ "${#taken[@]}" -lt "$devel" ]; then
  declare -A chosen=()
  for line in "${taken[@]}"; do chosen[$line]=1; done
  spare=()
  for (( i = devel * step; i < total; i++ )); do spare+=("$i"); done
  for (( i = 0; i < devel * step; i++ )); do spare+=("$i"); done
  next=0
  for (( k = 0; k < devel; k++ )); do
    [ -z "${taken[$k]:-}" ] || continue
    while [ "$next" -lt "${#spare[@]}" ]; do
      line=${candidates[${spare[$next]}]}
      next=$(( next + 1 ))
      [ -z "${chosen[$line]:-}" ] || continue
      echo "$line" >"$work/try"
      fetch_both "$work/try"
      read -r name _ _ _ version new _ _ _ new_version <<<"$line"
      if has_headers "$(deb_file "$out/debs/origin" "$name" "$version")" \
                     "$(deb_file "$out/debs/target" "$new" "$new_version")"; then
        taken[$k]=$line
        chosen[$line]=1
        break
      fi
    done
  done
fi
[ "${#taken[@]}" -eq "$devel" ] || { echo "only ${#taken[@]} development packages ship headers" >&2; exit 1; }
for (( k = 0; k < devel; k++ )); do echo "${taken[$k]}"; done >"$work/devel"

# The tried development packages and the libraries.
kb=$(cat "$work/fetched" "$work/libs" | awk '{ s += $4 + $9 } END { printf "%d", s / 1000 }')
[ "$kb" -le "$budget_kb" ] || { echo "the downloads would hold $kb kB, more than $budget_kb" >&2; exit 1; }
fetch_both "$work/libs"

# Origin and target of every package: "deb rpm-name side" lines for wrap_one.
export -f wrap_deb
for side in origin target; do mkdir -p "$work/rpms/$side" "$work/specs/$side"; done
cat "$work/libs" "$work/devel" | while read -r name _ _ _ version new _ _ _ new_version; do
  rpm_name=$name
  case $name in *-dev) rpm_name=${name}el ;; esac
  echo "$(deb_file "$out/debs/origin" "$name" "$version") $rpm_name 1 origin"
  echo "$(deb_file "$out/debs/target" "$new" "$new_version") $rpm_name 2 target"
  echo "$rpm_name" >>"$work/names"
done | xargs -P "$jobs" -L 1 bash -c 'wrap_deb "$1" "$2" "$3" "$4" "$0"' "$work" 2>&1 >/dev/null \
  | sed 's/^/wrap: /' >&2 || true
for side in origin target; do
  [ "$(ls "$work/rpms/$side" | wc -l)" -eq $(( libs + devel )) ] || { echo "not every package was wrapped" >&2; exit 1; }
done

for side in origin target; do
  comps_xml debianpair 'Debian 12 and 13 packages' <"$work/names" >"$work/specs/$side/comps.xml"
  "$layout" "$work/rpms/$side" "$work/specs/$side" "$out/served/$side" x86_64
done
pairs_by_name "$out/served/origin/x86_64/Packages" "$out/served/target/x86_64/Packages" "$out" >"$out/pairs"
[ "$(wc -l <"$out/pairs")" -eq $(( libs + devel )) ] || { echo "not every package has a pair" >&2; exit 1; }
rm -rf "$work"
echo "$stamp" >"$out/.stamp"
