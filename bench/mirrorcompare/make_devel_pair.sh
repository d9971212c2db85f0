#!/usr/bin/env bash
# Builds the development-package set of the mirrorcompare benchmark into OUTDIR once: one
# dominant header package (BIG headers, as kernel-headers or glibc-devel hold hundreds) among
# SMALL small ones (3 headers each), every one its own source package, noarch. Each header
# includes the package's common header and one earlier header (a tree), so a parse reads a few
# files as in a real include tree. The target side bumps every release; every 10th big header
# and every 4th small package gains a structure member and a function. Laid out as a mirror serves it:
#   OUTDIR/served/{origin,target}/x86_64   packages, metadata, comps groups
# Later calls with the same sizes and scripts find the stamp and return at once.
#   make_devel_pair.sh OUTDIR SERVED_LAYOUT [BIG [SMALL]]
set -euo pipefail
. "$(dirname "$0")/pairbuild.sh"
out=${1:?usage: make_devel_pair.sh OUTDIR SERVED_LAYOUT [BIG [SMALL]]}
layout=${2:?usage: make_devel_pair.sh OUTDIR SERVED_LAYOUT [BIG [SMALL]]}
big=${3:-300}
small=${4:-200}
stamp="$(cat "$0" "$layout" "$(dirname "$0")/pairbuild.sh" | sha256sum | cut -c1-16)-$big-$small"
start_fresh "$out" "$stamp"

# spec_of NAME HEADERS CHANGE_EVERY SIDE: CHANGE_EVERY 0 changes nothing.
spec_of() {
  local name=$1 headers=$2 every=$3 side=$4 release=1.ov1 changed=0
  if [ "$side" = target ]; then release=2.ov1; changed=1; fi
  cat <<SPEC
Name:           $name
Version:        1.0
Release:        $release
Summary:        Generated headers $name of the mirrorcompare benchmark
License:        MIT
BuildArch:      noarch
AutoReqProv:    no

%description
Generated headers.

%prep
%build
%install
root=%{buildroot}/usr/include/$name
mkdir -p \$root/sub
awk -v root=\$root -v p=$(echo "$name" | tr -c 'a-z0-9\n' _) -v n=$headers -v every=$every -v changed=$changed -v root_name=$name 'BEGIN {
  c = root "/common.h";
  printf "#ifndef %%s_COMMON_H\\n#define %%s_COMMON_H\\n#include <stddef.h>\\n#include <stdint.h>\\n", p, p > c;
  for (k = 0; k < 24; k++) {
    printf "typedef struct %%s_base%%d { uint32_t id; int64_t when; const char *tag; size_t len; } %%s_base%%d_t;\\n", p, k, p, k > c;
    printf "enum %%s_kind%%d { %%s_K%%d_A, %%s_K%%d_B, %%s_K%%d_C };\\n", p, k, p, k, p, k, p, k > c;
    printf "int %%s_base%%d_init(%%s_base%%d_t *b, size_t n);\\n", p, k, p, k > c;
  }
  printf "#endif\\n" > c;
  close(c);
  for (i = 0; i < n; i++) {
    f = sprintf("%%s/sub/h%%d.h", root, i);
    printf "#ifndef %%s_H%%d\\n#define %%s_H%%d\\n#include <%%s/common.h>\\n", p, i, p, i, root_name > f;
    if (i > 0) printf "#include <%%s/sub/h%%d.h>\\n", root_name, int((i - 1) / 2) > f;
    grow = changed && every > 0 && i %% every == 0;
    for (k = 0; k < 12; k++) {
      printf "struct %%s_s%%d_%%d {\\n  %%s_base%%d_t base;\\n  struct %%s_s%%d_%%d *next;\\n  enum %%s_kind%%d kind;\\n  double ratio;\\n", p, i, k, p, k, p, i, k, p, k > f;
      if (grow && k == 0) printf "  long added;\\n" > f;
      printf "};\\n" > f;
      printf "int %%s_f%%d_%%d(struct %%s_s%%d_%%d *s, %%s_base%%d_t *b, int flags);\\n", p, i, k, p, i, k, p, k > f;
    }
    if (grow) printf "int %%s_added%%d(void);\\n", p, i > f;
    printf "extern int %%s_v%%d;\\n#endif\\n", p, i > f;
    close(f);
  }
}'
%files
/usr/include/$name
SPEC
}

# The names of every package, for the comps group.
package_names() {
  local i
  echo bigapi-devel
  for i in $(seq 1 "$small"); do echo "smallapi$i-devel"; done
}

for side in origin target; do
  mkdir -p "$work/specs/$side" "$work/rpms/$side"
  spec_of bigapi-devel "$big" 10 "$side" >"$work/specs/$side/bigapi-devel.spec"
  for i in $(seq 1 "$small"); do
    every=0
    [ $(( i % 4 )) = 0 ] && every=1
    spec_of "smallapi$i-devel" 3 "$every" "$side" >"$work/specs/$side/smallapi$i-devel.spec"
  done
  package_names | comps_xml benchdevel generated >"$work/specs/$side/comps.xml"
done

build_and_lay_out "$work" "$layout" "$out"
echo "$stamp" >"$out/.stamp"
