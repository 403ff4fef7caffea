#!/bin/bash
# Builds the Debian package of qvsyncd and qvprobe from a build folder:
#   scripts/build_deb.sh [build folder] [output folder]
# QV_DEB_SUFFIX is appended to the version (a rebuilt package that upgrades this one).
#
# dpkg-deb over a tree staged by `cmake --install --strip` rather than CPack: the package then
# holds exactly what `make install` installs, the maintainer scripts are plain files under
# packaging/debian/, and the control fields, md5sums, owner root and Debian's doc files are
# made in a few visible lines instead of CPack variables. Dependencies come from dpkg-shlibdeps.
set -euo pipefail
BUILD=$(realpath "${1:-build}")
OUT=$(realpath "${2:-.}")
SRC=$(cd "$(dirname "$0")/.." && pwd)

for tool in dpkg-deb dpkg-shlibdeps dpkg; do
  command -v $tool >/dev/null || { echo "build_deb: $tool is missing (dpkg-dev)" >&2; exit 1; }
done

version="$("$BUILD/qvsyncd" -version)${QV_DEB_SUFFIX:-}"
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root

DESTDIR=$root cmake --install "$BUILD" --prefix / --strip >/dev/null

# Debian's own files, which `make install` has no use for.
doc=$root/usr/share/doc/qvsyncd
install -d -m 0755 "$doc" "$root/usr/share/lintian/overrides"
install -m 0644 "$SRC/packaging/debian/copyright" "$doc/copyright"
build_date=$("$BUILD/qvsyncd" -version | sed -E 's/.*\.([0-9]{4})([0-9]{2})([0-9]{2})$/\1-\2-\3/')
{
  echo "qvsyncd ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version of qvsyncd and qvprobe."
  echo
  echo " -- Quorvan packaging <packaging@quorvan.example>  $(LC_ALL=C date -u -d "$build_date" -R)"
} | gzip -9n > "$doc/changelog.gz"
install -m 0644 "$SRC/packaging/debian/lintian-overrides" "$root/usr/share/lintian/overrides/qvsyncd"
# Tells the daemon that a Debian package installed it (a manager's upgrade picks the kind).
: > "$root/opt/quorvan/.deb"
chmod 0644 "$root/opt/quorvan/.deb"

# Dependencies of the two programs; dpkg-shlibdeps wants a debian/control beside it.
mkdir -p "$stage/debian"
printf 'Source: qvsyncd\n\nPackage: qvsyncd\nArchitecture: any\n' > "$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -e root/opt/quorvan/bin/qvsyncd -e root/opt/quorvan/bin/qvprobe \
            2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "build_deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# libcrypto is opened by name on the first digest, so dpkg-shlibdeps cannot see it: name the
# package that ships the soname the daemon opens.
# (No early-exiting reader in these pipes: under pipefail the writer's SIGPIPE would fail them.)
soname=$(grep -ao 'libcrypto\.so\.[0-9][0-9]*' "$root/opt/quorvan/bin/qvsyncd" | sort -u | sed -n 1p)
cryptolib=$(ldconfig -p | awk -v s="$soname" '$1 == s && !found { print $NF; found = 1 }')
cryptopkg=$([ -n "$cryptolib" ] && dpkg -S "$(readlink -f "$cryptolib")" 2>/dev/null | sed -n '1s/:.*//p')
[ -n "$cryptopkg" ] || { echo "build_deb: no installed package ships ${soname:-libcrypto}" >&2; exit 1; }
depends="$depends, $cryptopkg"

install -d -m 0755 "$root/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: qvsyncd
Version: $version
Architecture: $arch
Maintainer: Quorvan packaging <packaging@quorvan.example>
Installed-Size: $size
Depends: $depends
Conflicts: time-daemon
Provides: time-daemon
Replaces: time-daemon
Section: net
Priority: optional
Description: time synchronisation daemon (NTP, PTP and QV2) and its query tool
 qvsyncd keeps the system clock synchronised to network time sources over
 NTP, the QV2 protocol, a Hyper-V clock device or its own PTP (IEEE 1588)
 slave engine, and serves NTP, NTPQ and QV2 to other machines. qvprobe
 queries and administers a local or remote qvsyncd.
CONTROL
for script in postinst prerm postrm; do
  install -m 0755 "$SRC/packaging/debian/$script" "$root/DEBIAN/$script"
done
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

# Folders 0755 and files without group or other write, whatever the umask was; every time
# stamp the release date, so that two builds of one source give the same package.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -perm /022 -exec chmod go-w {} +
find "$root" -exec touch -h -d "$build_date 00:00:00 UTC" {} +

deb="$OUT/qvsyncd_${version}_${arch}.deb"
SOURCE_DATE_EPOCH=$(date -u -d "$build_date 00:00:00 UTC" +%s) \
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
