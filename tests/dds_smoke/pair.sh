#!/usr/bin/env bash
# Two dds_smoke programs on one random domain of the loopback: the echo starts first, the asker sends its ping
# and waits for the answer. A program whose name ends in .exe runs through the runner (Wine).
#   pair.sh [--runner WINE] ASK_NAME ASK_PROGRAM ECHO_NAME ECHO_PROGRAM
# Each program ends itself after 30 s without its sample; timeout is the last resort for a hang.
set -uo pipefail

runner=''
if [ "${1:-}" = --runner ]; then
  runner=$2
  shift 2
fi
if [ $# -ne 4 ]; then
  echo "usage: $0 [--runner WINE] ASK_NAME ASK_PROGRAM ECHO_NAME ECHO_PROGRAM" >&2
  exit 2
fi
ask_name=$1 ask_program=$2 echo_name=$3 echo_program=$4

command_of() {
  if [[ "$1" == *.exe ]]; then
    [ -n "$runner" ] || { echo "no runner for $1" >&2; exit 2; }
    echo "$runner $1"
  else
    echo "$1"
  fi
}

# Apart from any other test running at once: its own domain, and a nonce that the programs check.
domain=$(( ($$ + RANDOM) % 231 ))
nonce=$(( (RANDOM << 15 | RANDOM) & 0x7fffffff ))
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# shellcheck disable=SC2046
timeout -k 5 60 $(command_of "$echo_program") echo "$domain" "$nonce" "$echo_name" >"$out/echo" 2>&1 &
echo_pid=$!
# shellcheck disable=SC2046
timeout -k 5 60 $(command_of "$ask_program") ask "$domain" "$nonce" "$ask_name" >"$out/ask" 2>&1
ask_rc=$?
wait "$echo_pid"
echo_rc=$?

tr -d '\r' <"$out/ask" | sed "s/^/$ask_name (ask): /"
tr -d '\r' <"$out/echo" | sed "s/^/$echo_name (echo): /"
if [ "$ask_rc" -ne 0 ] || [ "$echo_rc" -ne 0 ]; then
  echo "FAILED on domain $domain: $ask_name asked (exit $ask_rc), $echo_name answered (exit $echo_rc)" >&2
  exit 1
fi
grep -q "$echo_name answered $ask_name" "$out/ask" || { echo "FAILED: $ask_name has no answer of $echo_name" >&2; exit 1; }
