#!/bin/bash
# Installs what the build and the tests need on a Debian 12 machine, when it is missing.
# Time daemons are unpacked into the build tree (build/peers) and never installed as services.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

build_pkgs="cmake ninja-build g++ clang libclang-rt-14-dev libssl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config libcurl4-openssl-dev"
test_pkgs="iproute2 util-linux procps python3 ntpsec-ntpdig linuxptp tshark dnsmasq-base ethtool tmux zip unzip"
# The Debian package, its checks and the manual pages.
package_pkgs="dpkg-dev lintian groff-base man-db init-system-helpers systemd"
missing=""
for p in $build_pkgs $test_pkgs $package_pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  # No service may start while packages are installed (a time daemon would take the clock).
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d; made_policy=1
  fi
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
  if [ $made_policy = 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi

# Peers that are time daemons: unpacked, never installed.
peers=build/peers
if [ ! -x $peers/root/usr/sbin/chronyd ] || [ ! -x $peers/root/usr/bin/ntpq ]; then
  mkdir -p $peers
  (cd $peers && rm -f ./*.deb && apt-get download chrony ntpsec >/dev/null && for d in *.deb; do dpkg-deb -x "$d" root; done)
fi
echo "setup: ready"
