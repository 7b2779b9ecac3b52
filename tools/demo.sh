#!/usr/bin/env bash
# Shows rcpd doing its job: the bundled radio emulator plays the radio, two
# emulated stacks (a Thread stack on NLI 0, a Zigbee stack on NLI 2) attach
# to rcpd's pseudo-terminals and exchange frames with the radio for a few
# seconds, and every frame is printed on its way. Everything runs in a
# private temporary directory, which is kept for a look at the capture, the
# trace and the console file.
#
# Usage: tools/demo.sh [--spi] [--seconds N] [--idle N] [-- RCPD_OPTIONS...]
#   --spi        the radio on the SPI bus of the device emulation layer
#                (interrupt and reset lines on an emulated GPIO chip);
#                the default is a UART
#   --seconds N  length of the exchange (default 4)
#   --idle N     then leave everything connected and quiet for N seconds and
#                print the CPU time rcpd used meanwhile
#   RCPD_BUILD   build directory, absolute or in the tree (default: build);
#                built when anything is missing
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

spi=0
seconds=4
idle=0
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --spi) spi=1 ;;
    --seconds) seconds=$2; shift ;;
    --idle) idle=$2; shift ;;
    --) shift; extra=("$@"); break ;;
    -h | --help) sed -n '2,/^set -euo/{/^set/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "$0: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done

command -v python3 >/dev/null || { echo "$0: the emulated stacks need python3" >&2; exit 1; }

build=${RCPD_BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
rcpd=$build/rcpd
emu=$build/tools/radio_emu/radio_emu
layer=$build/tools/devemu/librcpd_devemu.so
if [ ! -x "$rcpd" ] || [ ! -x "$emu" ] || [ ! -e "$layer" ]; then
  echo "== building in $build"
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target rcpd radio_emu rcpd_devemu >/dev/null
fi

dir=$(mktemp -d -t rcpd-demo.XXXXXX)
emu_pid=
rcpd_pid=
cleanup() {
  [ -n "$rcpd_pid" ] && kill "$rcpd_pid" 2>/dev/null || true
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to 15 s for a test command to succeed.
wait_for() {
  for _ in $(seq 150); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "$0: gave up waiting for: $*" >&2
  return 1
}

emu_args=(-c "$dir/ctl" -p)
rcpd_args=(-t 3:0xffffffff -p "$dir/rcpd.pcap" -o "0:$dir/ttyThread" -o "2:$dir/ttyZigbee")
rcpd_env=(RCPD_OUT=2)  # console log into rcpd.console only
if [ $spi -eq 1 ]; then
  link="SPI (device emulation layer, interrupt line 25, reset line 24)"
  emu_args+=(-s -d "$dir/devemu.sock" -I gpiochip0:25 -R gpiochip0:24)
  rcpd_args=(-s -i "$dir/dev/spidev0.0" -I "25:$dir/dev/gpiochip0" -R "24:$dir/dev/gpiochip0"
             "${rcpd_args[@]}")
  rcpd_env+=("LD_PRELOAD=$(tools/devemu/devemu-preload.sh "$rcpd" "$layer")"
             "RCPD_DEVEMU_ROOT=$dir" "RCPD_DEVEMU_SOCK=$dir/devemu.sock")
else
  link="UART (pseudo-terminal $dir/radio)"
  emu_args+=(-u "$dir/radio")
  rcpd_args=(-i "$dir/radio" "${rcpd_args[@]}")
fi
rcpd_args+=("${extra[@]}")

# -k 0 (the last -k counts) turns the keep-alives off; the banner says so.
stacks_args=()
keepalive_max=
for ((i = 0; i < ${#extra[@]}; i++)); do
  case ${extra[i]} in
    -k) keepalive_max=${extra[i + 1]:-} ;;
    -k*) keepalive_max=${extra[i]#-k} ;;
  esac
done
[ "$keepalive_max" = 0 ] && stacks_args+=(--no-keepalive)

echo "== radio emulator on $link"
"$emu" "${emu_args[@]}" >"$dir/radio_emu.out" 2>&1 &
emu_pid=$!
wait_for grep -q "radio_emu ready" "$dir/radio_emu.out"

echo "== rcpd ${rcpd_args[*]}"
(cd "$dir" && exec env "${rcpd_env[@]}" "$rcpd" "${rcpd_args[@]}") >"$dir/rcpd.out" 2>&1 &
rcpd_pid=$!
wait_for test -L "$dir/ttyZigbee"
wait_for grep -q ">rcpd_app_combined_device_deinit" "$dir/rcpd.console"

status=0
python3 tools/demo_stacks.py --dir "$dir" --seconds "$seconds" --idle "$idle" --pid "$rcpd_pid" \
  "${stacks_args[@]}" || status=$?

echo "== stopping rcpd (SIGTERM)"
kill -TERM "$rcpd_pid"
rc=0
wait "$rcpd_pid" || rc=$?
rcpd_pid=
echo "rcpd exit status: $rc"
kill -TERM "$emu_pid"
wait "$emu_pid" || true
emu_pid=

# The stop rotated the console file: the run's lines are in the newest
# rotated file, and rcpd.console keeps the few lines of the shutdown.
console=$(ls -1v "$dir"/rcpd.console.* 2>/dev/null | tail -n 1)
cat <<EOF
== files of this run (remove with: rm -r $dir)
  capture        $dir/rcpd.pcap   (pcap, link type 147)
  trace          $dir/rcpd.log
  console        ${console:-$dir/rcpd.console}   (rotated at the stop)
  radio emulator $dir/radio_emu.out
== decode the capture with the dissector (plain tcpdump shows only UNSUPPORTED):
  tshark -X lua_script:$root/tools/wireshark/rcpd.lua -r $dir/rcpd.pcap
EOF
[ $rc -eq 0 ] && [ $status -eq 0 ]
