#!/usr/bin/env bash
# Builds the packages of the repodata benchmark into OUTDIR once: COUNT generated specs with
# directories, ghost files, links, every dependency kind and epochs. SIZE "small" gives 1 to 120
# files a package, "big" 1,000 to 15,000 (headers of 150 KB to 2 MB), "mix" the blend of a real
# release: mostly small packages, every tenth 120 to 1,000 files, every fiftieth 1,000 to 15,000.
# Later calls with the same COUNT, SIZE and script find the stamp and return at once.
#   make_repodata_rpms.sh OUTDIR [COUNT [SIZE]]
set -euo pipefail
out=${1:?usage: make_repodata_rpms.sh OUTDIR [COUNT [SIZE]]}
count=${2:-300}
size=${3:-small}
case $size in small|big|mix) ;; *) echo "SIZE is small, big or mix" >&2; exit 2 ;; esac
stamp="$(sha256sum "$0" | cut -c1-16)-$count-$size"
mkdir -p "$out"
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then exit 0; fi
find "$out" -mindepth 1 -delete
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/specs" "$out/rpms"

for i in $(seq 1 "$count"); do
  if [ "$size" = big ] || { [ "$size" = mix ] && [ $((i % 50)) -eq 25 ]; }; then
    nfiles=$(( 1000 + (i * 4517) % 14001 ))
    ndirs=$(( nfiles / 100 ))
  elif [ "$size" = mix ] && [ $((i % 10)) -eq 5 ]; then
    nfiles=$(( 120 + (i * 331) % 881 ))
    ndirs=$(( nfiles / 40 + 1 ))
  else
    nfiles=$(( (i * 37) % 120 + 1 ))
    ndirs=$(( i % 7 + 1 ))
  fi
  epoch=""
  [ $((i % 3)) -eq 0 ] && epoch="Epoch: $((i % 5))"
  cat >"$work/specs/bench-$i.spec" <<SPEC
Name: benchrepo-$i
Version: $((i % 9)).$((i % 13)).$i
Release: $((i % 4 + 1)).ov1
$epoch
Summary: generated package $i of the repodata benchmark
License: MIT
URL: https://example.org/benchrepo/$i
BuildArch: noarch
AutoReqProv: no
Requires: benchrepo-$(( (i % count) + 1 )) >= 1.0
Requires: libbench$((i % 11)).so.$((i % 3))()(64bit)
Requires(pre): /bin/sh
Requires(post): coreutils
Provides: benchcap-$i = $i.0-1
Provides: libbench$((i % 11)).so.$((i % 3))()(64bit)
Obsoletes: benchold-$i < 2:$i
Conflicts: benchconflict-$i <= 3.0
Recommends: benchrec-$i
Suggests: benchsug-$i > 1
Supplements: benchsup-$i
Enhances: benchenh-$i = 4.$i
%description
Generated package $i.
%install
root=%{buildroot}/usr/share/benchrepo-$i
for d in \$(seq 1 $ndirs); do mkdir -p \$root/dir\$d/sub; done
for f in \$(seq 1 $nfiles); do echo \$f > \$root/dir\$(( f % $ndirs + 1 ))/file-\$f.txt; done
mkdir -p %{buildroot}/usr/bin %{buildroot}/var/lib/benchrepo-$i
printf '#!/bin/sh\n' > %{buildroot}/usr/bin/benchrepo-$i
ln -s ../share/benchrepo-$i/dir1/file-1.txt %{buildroot}/usr/bin/benchrepo-$i-link
%post
true
%files
/usr/share/benchrepo-$i
/usr/bin/benchrepo-$i
/usr/bin/benchrepo-$i-link
%dir /var/lib/benchrepo-$i
%ghost /var/lib/benchrepo-$i/state
SPEC
done

build() {
  spec=$1; top=$2/top-$(basename "$spec" .spec); out=$3
  rpmbuild -bb --nodeps --define "_topdir $top" --define "_rpmdir $out/rpms" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "debug_package %{nil}" --define "__os_install_post %{nil}" "$spec" >"$top.log" 2>&1 \
    || { cat "$top.log" >&2; exit 1; }
}
export -f build
find "$work/specs" -name '*.spec' | xargs -P "$(nproc)" -I{} bash -c 'build "$@"' _ {} "$work" "$out"
echo "$stamp" >"$out/.stamp"
