#!/bin/sh
# zelget.sh AGENT COMMUNITY OID ANSWERFILE
#
# Reads one object from the SNMP agent at AGENT (empty: 127.0.0.1) with
# COMMUNITY and writes the answer file the daemon reads: a line
# "Value: <value>" (a string without its quotes, a number in decimal).
# Exit status 0 on success; otherwise non-zero, and the answer file holds an
# error text without any value line.
#
# An empty COMMUNITY falls back to the first write community of the agent's
# community file ($ZEL_COMMUNITY_FILE, default /etc/netmgt/snmpd.comm).
# Note: the community is passed to snmpget on its command line, as it is to
# this script by the daemon.

PATH=${PATH:-/usr/bin:/bin}
me=zelget.sh

usage() {
    echo "Use: $me AGENT COMMUNITY OID ANSWERFILE" >&2
    exit 2
}

[ "$#" -eq 4 ] || usage
agent=$1
community=$2
oid=$3
answer=$4
if [ -z "$oid" ] || [ -z "$answer" ]; then usage; fi
[ -n "$agent" ] || agent=127.0.0.1
case $agent in -*) usage ;; esac
case $oid in -*) usage ;; esac

# First word of the first non-comment line granting write access.
write_community() {
    file=${ZEL_COMMUNITY_FILE:-/etc/netmgt/snmpd.comm}
    [ -r "$file" ] || return 0
    awk 'substr($0, 1, 1) != "#" && /WRITE|write/ {
             line = $0
             if (substr(line, 1, 2) == "ip") line = substr(line, 4)
             n = match(line, /[ \t]/)
             if (n > 1) { print substr(line, 1, n - 1); exit }
         }' "$file"
}
[ -n "$community" ] || community=$(write_community)

fail() {
    # The error text must never look like a value to the daemon.
    printf 'Error: %s\n' "$1" | sed 's/Value:/Value -/g' >"$answer"
    exit "${2:-1}"
}

[ -n "$community" ] || fail "no community"

output=$(snmpget -v2c -c "$community" -t 2 -r 1 -Oqvet "$agent" "$oid" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "snmpget exit $status: $output" "$status"

case $output in
    "No Such Object"* | "No Such Instance"* | "No more variables"*)
        fail "$output" 3 ;;
    "")
        fail "empty answer" 3 ;;
esac

# A string comes quoted, with \" and \\ inside: give back the plain text.
value=$(printf '%s\n' "$output" | awk '
    { text = (NR == 1) ? $0 : text "\n" $0 }
    END {
        n = length(text)
        if (n >= 2 && substr(text, 1, 1) == "\"" && substr(text, n, 1) == "\"") {
            inner = substr(text, 2, n - 2); out = ""
            for (i = 1; i <= length(inner); i++) {
                c = substr(inner, i, 1)
                if (c == "\\" && i < length(inner)) { i++; c = substr(inner, i, 1) }
                out = out c
            }
            text = out
        }
        printf "%s", text
    }')

# No line end after the value: the daemon keeps whatever follows the blank up
# to the end of the line, and a line end would become part of the system name
# every trap carries.
printf 'Value: %s' "$value" >"$answer" || exit 1
exit 0
