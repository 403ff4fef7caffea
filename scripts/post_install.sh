#!/bin/bash
# After `cmake --install`: the folders the daemon expects and the configuration on first install.
set -euo pipefail
ROOT=${1:-}
install -d -m 0775 "$ROOT/etc/opt/quorvan" "$ROOT/var/opt/quorvan" "$ROOT/var/log/quorvan" "$ROOT/opt/quorvan/archives" "$ROOT/opt/quorvan/packages"
if [ ! -e "$ROOT/etc/opt/quorvan/qvsyncd.conf" ]; then
  install -m 0664 "$ROOT/opt/quorvan/etc/qvsyncd.conf.sample" "$ROOT/etc/opt/quorvan/qvsyncd.conf"
fi
install -d "$ROOT/usr/bin"
ln -sfn /opt/quorvan/bin/qvsyncd "$ROOT/usr/bin/qvsyncd"
ln -sfn /opt/quorvan/bin/qvprobe "$ROOT/usr/bin/qvprobe"
if [ -z "$ROOT" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
echo "installed below ${ROOT:-/}"
