#!/bin/sh
# zelset.sh AGENT COMMUNITY OID -i VALUE ANSWERFILE
#
# Sets the integer object OID of the SNMP agent at AGENT (empty: 127.0.0.1)
# to VALUE with COMMUNITY, writes the agent's answer to ANSWERFILE and ends
# with the exit status of snmpset.
#
# An empty COMMUNITY (the daemon sets the role before it has looked for one)
# falls back to the first write community of the agent's community file
# ($ZEL_COMMUNITY_FILE, default /etc/netmgt/snmpd.comm).
# Note: the community is passed to snmpset on its command line, as it is to
# this script by the daemon.

PATH=${PATH:-/usr/bin:/bin}
me=zelset.sh

usage() {
    echo "Use: $me AGENT COMMUNITY OID -i VALUE ANSWERFILE" >&2
    exit 2
}

[ "$#" -eq 6 ] || usage
agent=$1
community=$2
oid=$3
type=$4
value=$5
answer=$6
[ "$type" = "-i" ] || usage
if [ -z "$oid" ] || [ -z "$answer" ]; then usage; fi
[ -n "$agent" ] || agent=127.0.0.1
case $agent in -*) usage ;; esac
case $oid in -*) usage ;; esac
case $value in
    '' | - | *[!0-9-]* | ?*-*) usage ;;
esac

write_community() {
    file=${ZEL_COMMUNITY_FILE:-/etc/netmgt/snmpd.comm}
    # A FIFO or a device there would hold the script until it is killed.
    [ -f "$file" ] && [ -r "$file" ] || return 0
    awk 'substr($0, 1, 1) != "#" && /WRITE|write/ {
             line = $0
             if (substr(line, 1, 2) == "ip") line = substr(line, 4)
             n = match(line, /[ \t]/)
             if (n > 1) { print substr(line, 1, n - 1); exit }
         }' "$file"
}
[ -n "$community" ] || community=$(write_community)

if [ -z "$community" ]; then
    echo "Error: no community" >"$answer"
    exit 1
fi

snmpset -v2c -c "$community" -t 2 -r 1 "$agent" "$oid" i "$value" >"$answer" 2>&1
