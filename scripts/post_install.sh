#!/bin/bash
# After the files are in place (`make install`, and the Debian package's postinst runs the copy
# installed as /opt/quorvan/lib/post_install.sh): the folders the daemon expects and the
# configuration on first install. An existing qvsyncd.conf, keys and state are never touched.
set -euo pipefail
ROOT=${1:-}
install -d -m 0775 "$ROOT/etc/opt/quorvan" "$ROOT/var/opt/quorvan" "$ROOT/var/log/quorvan" "$ROOT/opt/quorvan/archives" "$ROOT/opt/quorvan/packages"
if [ ! -e "$ROOT/etc/opt/quorvan/qvsyncd.conf" ] && [ ! -L "$ROOT/etc/opt/quorvan/qvsyncd.conf" ]; then
  install -m 0664 "$ROOT/opt/quorvan/etc/qvsyncd.conf.sample" "$ROOT/etc/opt/quorvan/qvsyncd.conf"
fi
if [ -z "$ROOT" ]; then
  # /tmp/quorvan, as at every boot.
  if command -v systemd-tmpfiles >/dev/null 2>&1; then systemd-tmpfiles --create qvsyncd.conf || true; fi
  if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
fi
echo "installed below ${ROOT:-/}"
