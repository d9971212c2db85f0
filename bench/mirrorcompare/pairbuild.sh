# Steps the pair builders share, sourced by them: every spec below WORK/specs/<side>/ built in
# parallel into WORK/rpms/<side>/, then both sides laid out as a mirror serves them; and the
# picking, fetching and wrapping of Debian packages as RPMs.

# start_fresh OUT STAMP: ends the calling script when OUT already holds what STAMP names;
# otherwise OUT is emptied and `work` names a temporary folder removed when the script ends.
start_fresh() {
  mkdir -p "$1"
  if [ -f "$1/.stamp" ] && [ "$(cat "$1/.stamp")" = "$2" ]; then exit 0; fi
  find "$1" -mindepth 1 -delete
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# build_one SPEC WORK: one package, its rpmbuild log shown only when it fails.
build_one() {
  spec=$1; work=$2; side=$(basename "$(dirname "$spec")"); top=$work/top-$side-$(basename "$spec" .spec)
  rpmbuild -bb --nodeps --define "_topdir $top" --define "_rpmdir $work/rpms/$side" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "debug_package %{nil}" --define "__os_install_post %{nil}" "$spec" >"$top.log" 2>&1 \
    || { cat "$top.log" >&2; exit 1; }
}

# build_and_lay_out WORK LAYOUT OUT: builds every spec, then OUT/served/{origin,target}/x86_64.
build_and_lay_out() {
  local work=$1 layout=$2 out=$3 side
  export -f build_one
  find "$work/specs" -name '*.spec' | xargs -P "$(nproc)" -I{} bash -c 'build_one "$@"' _ {} "$work"
  for side in origin target; do
    "$layout" "$work/rpms/$side" "$work/specs/$side" "$out/served/$side" x86_64
  done
}

# ---- Debian packages wrapped as RPMs (the release pairs)

# apt_fields: `apt-cache dumpavail` on stdin; one line per amd64 package, sorted by name:
# "name section installed-kb size version".
apt_fields() {
  awk -v RS= -F'\n' '{
      p = ""; a = ""; s = 0; z = 0; sec = "-"; v = ""
      for (k = 1; k <= NF; k++) {
        if ($k ~ /^Package: /) p = substr($k, 10)
        else if ($k ~ /^Architecture: /) a = substr($k, 15)
        else if ($k ~ /^Installed-Size: /) s = substr($k, 17) + 0
        else if ($k ~ /^Size: /) z = substr($k, 7) + 0
        else if ($k ~ /^Section: /) sec = substr($k, 10)
        else if ($k ~ /^Version: /) v = substr($k, 10)
      }
      if (a == "amd64" && p != "" && v != "") print p, sec, s, z, v
    }' | sort -u -k1,1
}

# library_rows MAXKB: the apt_fields lines on stdin that are libraries of at most MAXKB installed.
library_rows() {
  awk -v maxkb="$1" '$1 ~ /^lib/ && $2 ~ /libs$/ && $3 <= maxkb &&
    $1 !~ /-(dev|dbg|doc|bin|common|data|tools|utils)$/'
}

# evenly N FILE: N lines taken evenly from FILE, or a complaint when it has fewer.
evenly() {
  local n=$1 file=$2 total
  total=$(wc -l <"$file")
  [ "$total" -ge "$n" ] || { echo "only $total candidates for $n packages in $(basename "$file")" >&2; return 1; }
  awk -v step="$(( total / n ))" -v n="$n" '(NR - 1) % step == 0 && k < n { print; k++ }' "$file"
}

# deb_file DIR NAME VERSION: where `apt-get download` puts that version.
deb_file() { printf '%s/%s_%s_amd64.deb\n' "$1" "$2" "${3//:/%3a}"; }

# fetch_debs DIR [APT-OPTION...]: every "name version" line on stdin downloaded into DIR unless
# already there. apt-get download stops a batch at the first name it cannot fetch; the names
# come from its own lists, so that only happens on a network failure.
fetch_debs() {
  local dir=$1 name version want=()
  shift
  while read -r name version; do
    [ -f "$(deb_file "$dir" "$name" "$version")" ] || want+=("$name=$version")
  done
  [ "${#want[@]}" -eq 0 ] && return 0
  ( cd "$dir" && printf '%s\n' "${want[@]}" | xargs -n 100 apt-get -q "$@" download >/dev/null )
}

# wrap_deb DEB NAME RELEASE SIDE WORK [COMMAND]: one RPM named NAME of the deb's payload, unchanged
# but for COMMAND run on the build root, into WORK/rpms/SIDE (zstd payload, rpm's own Provides and
# Requires); the version is the deb's upstream version.
wrap_deb() {
  local deb=$1 name=$2 release=$3 side=$4 work=$5 command=${6:-} version top
  version=$(dpkg-deb -f "$deb" Version)
  version=${version#*:}
  version=${version%-*}
  version=$(printf '%s' "$version" | tr -c 'A-Za-z0-9._+~\n' '.')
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
$command

%files
/*
SPEC
  rpmbuild -bb --nodeps --define "_topdir $top" --define "_rpmdir $work/rpms/$side" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" "$top/$name.spec" >"$top.log" 2>&1 \
    || { cat "$top.log" >&2; exit 1; }
  rm -rf "$top" "$top.log"
}

# comps_xml ID DESCRIPTION: a comps file of one default group holding every package named on stdin.
comps_xml() {
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo "<comps><group><id>$1</id><name>$1</name><description>$2</description>"
  echo '<default>true</default><uservisible>true</uservisible><packagelist>'
  sed 's|.*|<packagereq type="mandatory">&</packagereq>|'
  echo '</packagelist></group></comps>'
}

# pairs_by_name FROM TO [BASE]: "from.rpm to.rpm" for every RPM of folder FROM and the one of TO with
# its name; with BASE, the paths are written below it, so that the list still reads once BASE moves.
pairs_by_name() {
  local from=$1 to=$2 base=${3:-}
  awk -v base="${base:+$base/}" '
    function below(p) { return base != "" && index(p, base) == 1 ? substr(p, length(base) + 1) : p }
    NR == FNR { at[$1] = $2; next } ($1 in at) { print below($2), below(at[$1]) }' \
    <(for rpm in "$to"/*.rpm; do echo "$(rpm -qp --qf '%{NAME}' "$rpm" 2>/dev/null) $rpm"; done) \
    <(for rpm in "$from"/*.rpm; do echo "$(rpm -qp --qf '%{NAME}' "$rpm" 2>/dev/null) $rpm"; done)
}
