#!/bin/bash
# `make run`: shows qvsyncd doing its main job without touching this machine's clock.
# A reference NTP server (chronyd, from the unpacked peers) and qvsyncd run in a private network
# namespace; qvsyncd disciplines a simulated kernel clock that starts 2 s wrong and 50 ppm fast.
# The log streams until Ctrl-C (or DEMO_SECONDS, when set).
set -uo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
SRC=$PWD
[ "$(id -u)" = 0 ] || { echo "make run needs root (network namespace): use sudo make run"; exit 1; }
NS=qvdemo$$
WORK=$(mktemp -d /tmp/qvdemo.XXXXXX)
NOCLK="setpriv --bounding-set -sys_time --inh-caps -sys_time --"
cleanup() {
  [ -n "${QPID:-}" ] && kill "$QPID" 2>/dev/null
  [ -n "${CPID:-}" ] && kill "$CPID" 2>/dev/null
  [ -n "${TPID:-}" ] && kill "$TPID" 2>/dev/null
  wait 2>/dev/null
  ip netns del $NS 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "stopping"; exit 0' INT TERM

ip netns add $NS && ip -n $NS link set lo up
# A veth pair inside the namespace gives it a multicast-capable adapter for the PTP and QV2
# groups; nothing sent there leaves the namespace.
ip -n $NS link add qvd0 type veth peer name qvd1
ip -n $NS link set qvd1 up && ip -n $NS link set qvd0 up
ip -n $NS addr add 10.231.250.1/24 dev qvd0
mkdir -p "$WORK/chrony" && chmod 700 "$WORK/chrony"
cat > "$WORK/chrony/chrony.conf" <<CONF
local stratum 8
allow all
bindaddress 127.0.0.1
port 123
pidfile $WORK/chrony/chronyd.pid
bindcmdaddress $WORK/chrony/chronyd.sock
cmdport 0
CONF
ip netns exec $NS $NOCLK "$SRC/build/peers/root/usr/sbin/chronyd" -x -d -u root -f "$WORK/chrony/chrony.conf" \
  >"$WORK/chrony/log" 2>&1 &
CPID=$!

ROOT=$WORK/root
mkdir -p "$ROOT/opt/quorvan/bin" "$ROOT/opt/quorvan/etc" "$ROOT/etc/opt/quorvan" "$ROOT/var/log/quorvan"
cp "$BUILD/qvsyncd" "$BUILD/qvprobe" "$ROOT/opt/quorvan/bin/"
cp packaging/qvsyncd.conf.sample "$ROOT/opt/quorvan/etc/"
cat > "$ROOT/etc/opt/quorvan/qvsyncd.conf" <<CONF
# qvsyncd demo: one local NTP reference, checks every 5 seconds, PTP off.
timesource = 127.0.0.1 protocol ntp samples 8
loop:checkInterval = 5
ptp:enabled = false
log:logLevel = Info
CONF
touch "$ROOT/var/log/quorvan/qvsyncd.log"
echo "qvsyncd demo: reference chronyd on 127.0.0.1 in namespace $NS; simulated clock starts +2.0 s, +50 ppm"
echo "true state of the simulated clock: $ROOT/simclock.status"
echo
tail -n +1 -F "$ROOT/var/log/quorvan/qvsyncd.log" 2>/dev/null &
TPID=$!
sleep 0.5
ip netns exec $NS $NOCLK env QUORVAN_ROOT="$ROOT" \
  QUORVAN_CLOCK="sim:offset=+2.0,freq=+50,status=$ROOT/simclock.status" "$ROOT/opt/quorvan/bin/qvsyncd" &
QPID=$!
end=$(( $(date +%s) + ${DEMO_SECONDS:-1000000000} ))
while kill -0 $QPID 2>/dev/null && [ "$(date +%s)" -lt $end ]; do
  sleep 10
  [ -f "$ROOT/simclock.status" ] && echo "    [simulated clock: $(tr '\n' ' ' < "$ROOT/simclock.status")]"
done
