#!/usr/bin/env bash
# Two dds_smoke programs on one random domain of the loopback: the echo starts first, the asker sends its ping
# and waits for the answer. A program whose name ends in .exe runs through the runner (Wine).
#   pair.sh [--runner WINE] ASK_NAME ASK_PROGRAM ECHO_NAME ECHO_PROGRAM
#   pair.sh [--runner WINE] --self PROGRAM      the program's one-process test alone
# Each program ends itself after 30 s without its sample; timeout is the last resort for a hang.
# The programs write to files, never to the test's own output: a wineserver that one of them starts keeps
# its output open until the last Wine program of the build's prefix ends, and the test would last as long.
set -uo pipefail

runner=''
if [ "${1:-}" = --runner ]; then
  runner=$2
  shift 2
fi
usage() {
  echo "usage: $0 [--runner WINE] ASK_NAME ASK_PROGRAM ECHO_NAME ECHO_PROGRAM | [--runner WINE] --self PROGRAM" >&2
  exit 2
}

command_of() {
  if [[ "$1" == *.exe ]]; then
    [ -n "$runner" ] || { echo "no runner for $1" >&2; exit 2; }
    echo "$runner $1"
  else
    echo "$1"
  fi
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ "${1:-}" = --self ]; then
  [ $# -eq 2 ] || usage
  # shellcheck disable=SC2046
  timeout -k 5 60 $(command_of "$2") self >"$out/self" 2>&1
  rc=$?
  tr -d '\r' <"$out/self"
  exit $rc
fi
[ $# -eq 4 ] || usage
ask_name=$1 ask_program=$2 echo_name=$3 echo_program=$4

# Apart from any other test running at once: its own domain, and a nonce that the programs check.
domain=$(( ($$ + RANDOM) % 231 ))
nonce=$(( (RANDOM << 15 | RANDOM) & 0x7fffffff ))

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
