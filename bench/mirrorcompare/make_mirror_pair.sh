#!/usr/bin/env bash
# Builds the repository pair of the mirrorcompare benchmark into OUTDIR once: COUNT small C
# libraries per side, each its own source package with a -debuginfo subpackage split as RPM does
# (objcopy --only-keep-debug, then --strip-debug --add-gnu-debuglink) and the soname Provides RPM
# generates, without which abipkgdiff takes a library for private. The target side bumps every
# release; some libraries change: a function removed, a parameter type changed, a structure
# member added or a function added. The result is laid out as a mirror serves it:
#   OUTDIR/served/{origin,target}/x86_64            packages, metadata, comps groups
#   OUTDIR/served/{origin,target}/x86_64/debug      the debug packages as their own repository
#   OUTDIR/pairs                                    "origin.rpm origin-debuginfo.rpm target.rpm target-debuginfo.rpm" lines
# Later calls with the same COUNT and scripts find the stamp and return at once.
#   make_mirror_pair.sh OUTDIR SERVED_LAYOUT [COUNT]
set -euo pipefail
. "$(dirname "$0")/pairbuild.sh"
out=${1:?usage: make_mirror_pair.sh OUTDIR SERVED_LAYOUT [COUNT]}
layout=${2:?usage: make_mirror_pair.sh OUTDIR SERVED_LAYOUT [COUNT]}
count=${3:-300}
stamp="$(cat "$0" "$layout" "$(dirname "$0")/pairbuild.sh" | sha256sum | cut -c1-16)-$count"
start_fresh "$out" "$stamp"

# What changes in library i on the target side: 0 none, 1 removed, 2 parameter, 3 member, 4 added.
change_of() {
  case $(( $1 % 10 )) in
    0) echo 1 ;; 3) echo 2 ;; 6) echo 3 ;; 9) echo 4 ;; *) echo 0 ;;
  esac
}

# The C source of library i on one side (origin or target).
source_of() {
  local i=$1 side=$2 change=0 f
  [ "$side" = target ] && change=$(change_of "$i")
  echo "struct bm${i}_cfg { int level; long size;$([ "$change" = 3 ] && echo ' double ratio;') };"
  echo "struct bm${i}_node { struct bm${i}_node *next; struct bm${i}_cfg cfg; const char *name; };"
  for f in $(seq 1 16); do
    [ "$change" = 1 ] && [ "$f" = 16 ] && continue
    local param="int n"
    [ "$change" = 2 ] && [ "$f" = 1 ] && param="long n"
    echo "long bm${i}_f${f}(struct bm${i}_node *p, $param) { long s = $f; for (; p; p = p->next) s += p->cfg.size * n + p->cfg.level; return s; }"
  done
  echo "int bm${i}_count(const struct bm${i}_node *p) { int c = 0; for (; p; p = p->next) ++c; return c; }"
  echo "struct bm${i}_cfg bm${i}_default = { 1, 2 };"
  [ "$change" = 4 ] && echo "int bm${i}_extra(void) { return $i; }"
  return 0
}

spec_of() {
  local i=$1 side=$2 release=1.ov1
  [ "$side" = target ] && release=2.ov1
  cat <<SPEC
%define _build_id_links none
Name:           benchlib$i
Version:        1.0
Release:        $release
Summary:        Generated library $i of the mirrorcompare benchmark
License:        MIT

%description
Generated library $i.

%package debuginfo
Summary:        Debug information for benchlib$i
AutoReqProv:    no

%description debuginfo
Debug information split out with objcopy.

%prep
%build
cat > lib.c <<'SRC'
$(source_of "$i" "$side")
SRC
gcc -g -O1 -fPIC -shared -Wl,--build-id -Wl,-soname,libbench$i.so.1 -o libbench$i.so.1 lib.c

%install
b=%{buildroot}
mkdir -p \$b/usr/lib64 \$b/usr/lib/debug/usr/lib64
install -m 755 libbench$i.so.1 \$b/usr/lib64/libbench$i.so.1
dbg=libbench$i.so.1-%{version}-%{release}.%{_arch}.debug
objcopy --only-keep-debug \$b/usr/lib64/libbench$i.so.1 \$b/usr/lib/debug/usr/lib64/\$dbg
objcopy --strip-debug --add-gnu-debuglink=\$b/usr/lib/debug/usr/lib64/\$dbg \$b/usr/lib64/libbench$i.so.1
id=\$(readelf -n \$b/usr/lib64/libbench$i.so.1 | sed -n 's/.*Build ID: *//p')
mkdir -p \$b/usr/lib/debug/.build-id/\$(echo \$id | cut -c1-2)
ln -s ../../usr/lib64/\$dbg \$b/usr/lib/debug/.build-id/\$(echo \$id | cut -c1-2)/\$(echo \$id | cut -c3-).debug

%files
/usr/lib64/libbench$i.so.1

%files debuginfo
/usr/lib/debug
SPEC
}

for side in origin target; do
  mkdir -p "$work/specs/$side" "$work/rpms/$side"
  for i in $(seq 1 "$count"); do spec_of "$i" "$side" >"$work/specs/$side/benchlib$i.spec"; done
  for i in $(seq 1 "$count"); do echo "benchlib$i"; done | comps_xml benchlibs generated >"$work/specs/$side/comps.xml"
done

build_and_lay_out "$work" "$layout" "$out"
for i in $(seq 1 "$count"); do
  o=$out/served/origin/x86_64; t=$out/served/target/x86_64
  echo "$o/Packages/benchlib$i-1.0-1.ov1.x86_64.rpm $o/debug/Packages/benchlib$i-debuginfo-1.0-1.ov1.x86_64.rpm" \
       "$t/Packages/benchlib$i-1.0-2.ov1.x86_64.rpm $t/debug/Packages/benchlib$i-debuginfo-1.0-2.ov1.x86_64.rpm"
done >"$out/pairs"
echo "$stamp" >"$out/.stamp"
