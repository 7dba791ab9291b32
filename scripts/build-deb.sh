#!/usr/bin/env bash
# Builds the Debian package from this checkout: build-deb/vpn-server_<version>_<arch>.deb (and its
# -dbgsym package). The sources are copied to a scratch folder first, because dpkg-buildpackage
# writes into the source tree and next to it. Run from anywhere; needs the build packages
# (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
out=$PWD/build-deb
work=$(mktemp -d /tmp/vpn-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Tracked and new files, without build trees or anything .gitignore leaves out.
mkdir "$work/vpn-server"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar --null -T - -cf - | tar -xf - -C "$work/vpn-server"

(cd "$work/vpn-server" &&
  DEB_BUILD_OPTIONS="parallel=${DEB_PARALLEL:-2} ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { tail -60 "$work/build.log" >&2; echo "build-deb: dpkg-buildpackage failed" >&2; exit 1; }

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.ddeb
cp "$work"/*.deb "$out"/
ls -1 "$out"/*.deb
