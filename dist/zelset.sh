#!/bin/sh
# zelset.sh AGENT COMMUNITY OID -i VALUE ANSWERFILE
#
# Sets the integer object OID of the SNMP agent at AGENT (empty: 127.0.0.1;
# when 127.0.0.1 does not answer, the IPv6 loopback ::1 is asked) to VALUE
# with COMMUNITY, writes the agent's answer to ANSWERFILE and ends with the
# exit status of snmpset.
#
# COMMUNITY "-" reads the community from the first line of standard input:
# the daemon passes it so, as a command line is open to every local user.
# An empty community (the daemon sets the role before it has looked for one)
# falls back to the first write community of the agent's community file
# ($ZEL_COMMUNITY_FILE, default /etc/netmgt/snmpd.comm).
# snmpset gets it through a private configuration file, not its arguments.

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

# The answer file is made anew at each run and never written through a
# symbolic link: a link that root (or this user) made in a directory no one
# else can write to, as the package links the file into /var/opt, leads to
# its target; any other link is removed, not followed. The new file is
# created exclusively (O_EXCL), so nothing put in its place meanwhile is
# written through either.
trusted_link() {
    self=$(id -u)
    link_owner=$(stat -c %u -- "$1") || return 1
    dir_state=$(stat -L -c '%u %a' -- "$(dirname -- "$1")") || return 1
    case $link_owner in 0 | "$self") ;; *) return 1 ;; esac
    case ${dir_state% *} in 0 | "$self") ;; *) return 1 ;; esac
    [ $((0${dir_state#* } & 022)) -eq 0 ]
}
if [ -L "$answer" ] && trusted_link "$answer"; then
    target=$(readlink -- "$answer")
    case $target in
        /*) answer=$target ;;
        *) answer=$(dirname -- "$answer")/$target ;;
    esac
fi
# Standard input into the answer file, made anew.
write_answer() {
    rm -f -- "$answer" && dd of="$answer" conv=excl status=none
}

write_community() {
    file=${ZEL_COMMUNITY_FILE:-/etc/netmgt/snmpd.comm}
    # A FIFO or a device there would hold the script until it is killed.
    [ -f "$file" ] && [ -r "$file" ] || return 0
    awk '{
             # As the daemon reads the file: the first 99 characters of a
             # line, "#" first is a comment, the access field is the third
             # word once an "ip" prefix is dropped.
             line = substr($0, 1, 99)
             if (substr(line, 1, 1) == "#") next
             if (substr(line, 1, 2) == "ip") line = substr(line, 4)
             words = line
             gsub(/\r/, " ", words)
             split(words, field)
             if (field[3] != "WRITE" && field[3] != "write") next
             n = match(line, /[ \t]/)
             if (n > 1) { print substr(line, 1, n - 1); exit }
         }' "$file"
}
# "-" (what the daemon passes): the community comes on standard input.
if [ "$community" = "-" ]; then
    community=
    IFS= read -r community || :
fi
[ -n "$community" ] || community=$(write_community)

fail() {
    printf 'Error: %s\n' "$1" | write_answer
    exit 1
}

[ -n "$community" ] || fail "no community"
case $community in *'
'*) fail "a community of more than one line" ;; esac

# The community reaches snmpset in a private configuration file, never on
# a command line (which every local user can read): a 0700 directory that
# Net-SNMP reads after the system's configuration, as its persistent
# directory, or as the last entry of SNMPCONFPATH when that is set. Removed
# on the way out.
private=$(mktemp -d) || fail "no private directory"
trap 'rm -rf "$private"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
escaped=$(printf '%s' "$community" | sed 's/[\\"]/\\&/g')
# cert_indexes: made beforehand, or the client says it made it.
(umask 077 && printf 'defCommunity "%s"\n' "$escaped" >"$private/snmp.conf" &&
    mkdir "$private/cert_indexes") ||
    fail "no private configuration"
if [ -n "${SNMPCONFPATH:-}" ]; then
    SNMPCONFPATH=$SNMPCONFPATH:$private
    export SNMPCONFPATH
else
    SNMP_PERSISTENT_DIR=$private
    export SNMP_PERSISTENT_DIR
fi

output=$(snmpset -v2c -t 2 -r 1 "$agent" "$oid" i "$value" 2>&1)
status=$?
# The local agent may listen on the IPv6 loopback alone.
if [ "$status" -ne 0 ] && [ "$agent" = 127.0.0.1 ]; then
    case $output in
        Timeout*)
            output=$(snmpset -v2c -t 2 -r 1 'udp6:[::1]' "$oid" i "$value" 2>&1)
            status=$? ;;
    esac
fi
printf '%s\n' "$output" | write_answer
exit "$status"
