#!/usr/bin/env bash
# completion_test.sh COMPLETION: sources iphelper-stat's bash completion and
# checks what it offers for command lines given as COMP_WORDS, as bash
# splits them (COMP_WORDBREAKS has "=").
set -uo pipefail
export LC_ALL=C
# shellcheck source=/dev/null
source "$1"
failures=0

# check "WORD..." "EXPECTED REPLIES" -- the last word is the one completed.
check() {
  local line=$1 expected=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _iphelper_stat iphelper-stat "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  if [[ $got != "$expected" ]]; then
    echo "FAIL '$line': got '$got', want '$expected'"
    failures=$((failures + 1))
  else
    echo "ok   '$line'"
  fi
}

# Every state name and group, sorted.
check_all() {
  printf '%s\n' LISTEN ESTABLISHED SYN_SENT SYN_RCVD FIN_WAIT1 FIN_WAIT2 CLOSE_WAIT CLOSING \
    LAST_ACK TIME_WAIT CLOSED DELETE_TCB listening established syn-sent syn-recv fin-wait-1 \
    fin-wait-2 close-wait closing last-ack time-wait closed all connected synchronized bucket \
    big | sort | tr '\n' ' ' | sed 's/ $//'
}

[[ $(complete -p iphelper-stat) == "complete -F _iphelper_stat iphelper-stat" ]] ||
  { echo "FAIL: not registered for iphelper-stat"; failures=$((failures + 1)); }
check "iphelper-stat --st" "--state"
check "iphelper-stat --s" "--sort --sport --state --summary"
check "iphelper-stat --ex" "--exclude-state --extended"
check "iphelper-stat -H" "-H"
check "iphelper-stat --by" "--by-process"
check "iphelper-stat -t --state T" "TIME_WAIT"
check "iphelper-stat --state time" "time-wait"
check "iphelper-stat --state syn" "syn-recv syn-sent synchronized"
check "iphelper-stat --state !est" "!established"
check "iphelper-stat --exclude-state b" "big bucket"
check "iphelper-stat --state =" "$(check_all)"
check "iphelper-stat --state = CLOSE" "CLOSED CLOSE_WAIT"
check "iphelper-stat --exclude-state = " "$(check_all)"
check "iphelper-stat --pid " ""
check "iphelper-stat --watch --co" "--collect-statistics --color --count"
check "iphelper-stat --watch --color " "always auto never"
check "iphelper-stat --watch --color = a" "always auto"
check "iphelper-stat --watch --count " ""
check "iphelper-stat --sort p" "path peer pid process proto"
check "iphelper-stat --sort -a" "-age"
check "iphelper-stat --sort -r" "-rate -recv-q -retrans"
check "iphelper-stat --watch --keep " ""
check "iphelper-stat --local 10" ""
check "iphelper-stat stray" ""
check "iphelper-stat --us" "--user"
check "iphelper-stat --cm" "--cmdline"
check "iphelper-stat -t st" "state"
check "iphelper-stat -t state est" "established"
check "iphelper-stat exclude time" "time-wait"
check "iphelper-stat s" "sport src state"
check "iphelper-stat -ano -p t" "tcp tcpv6"
check "iphelper-stat -anp u" "udp udpv6"
check "iphelper-stat -p " ""
check "iphelper-stat --user roo" "root"
check "iphelper-stat --prom" "--prometheus --prometheus-file"
check "iphelper-stat --lis" "--listen --listening"
check "iphelper-stat --listen " ""
check "iphelper-stat --max-series " ""
# A path beside the completion itself.
check "iphelper-stat --prometheus-file ${1%/*}/iphelper-st" "${1%/*}/iphelper-stat"

[[ $failures == 0 ]] || { echo "$failures failed"; exit 1; }
