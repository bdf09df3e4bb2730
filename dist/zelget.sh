#!/bin/sh
# zelget.sh AGENT COMMUNITY OID ANSWERFILE
#
# Reads one object from the SNMP agent at AGENT (empty: 127.0.0.1; when
# 127.0.0.1 does not answer, the IPv6 loopback ::1 is asked) with
# COMMUNITY and writes the answer file the daemon reads: a line
# "Value: <value>" (a string without its quotes, a number in decimal).
# Exit status 0 on success; otherwise non-zero, and the answer file holds an
# error text without any value line.
#
# COMMUNITY "-" reads the community from the first line of standard input:
# the daemon passes it so, as a command line is open to every local user.
# An empty community falls back to the first write community of the agent's
# community file ($ZEL_COMMUNITY_FILE, default /etc/netmgt/snmpd.comm).
# snmpget gets it through a private configuration file, not its arguments.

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

# First word of the first non-comment line whose access field is WRITE.
write_community() {
    file=${ZEL_COMMUNITY_FILE:-/etc/netmgt/snmpd.comm}
    [ -r "$file" ] || return 0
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
    # The error text must never look like a value to the daemon.
    printf 'Error: %s\n' "$1" | sed 's/Value:/Value -/g' | write_answer
    exit "${2:-1}"
}

[ -n "$community" ] || fail "no community"
case $community in *'
'*) fail "a community of more than one line" ;; esac

# The community reaches snmpget in a private configuration file, never on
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

# Only standard output is the value; what the client says on standard
# error goes into a failure's text.
ask() { snmpget -v2c -t 2 -r 1 -Oqvet "$1" "$oid" 2>"$private/errors"; }
output=$(ask "$agent")
status=$?
# The local agent may listen on the IPv6 loopback alone.
if [ "$status" -ne 0 ] && [ "$agent" = 127.0.0.1 ] && grep -q '^Timeout' "$private/errors"; then
    output=$(ask 'udp6:[::1]')
    status=$?
fi
[ "$status" -eq 0 ] || fail "snmpget exit $status: $(cat "$private/errors") $output" "$status"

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
printf 'Value: %s' "$value" | write_answer || exit 1
exit 0
