# Steps both pair builders share, sourced by them: every spec below WORK/specs/<side>/ built in
# parallel into WORK/rpms/<side>/, then both sides laid out as a mirror serves them.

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
